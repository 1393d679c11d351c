#include "render/blur_rows.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarnelo::render::blur {
namespace {

// Pass taps: weights that sum to exactly 2^15 and fit the kernel's multipliers, or nothing.
TEST(BlurRowsTest, TapsSumToOneOrAreRefused) {
  struct Case {
    double step;
    bool usable;
    bool integral;
  };
  const Case cases[] = {
      {1.0, true, true},       {-1.0, true, true},  {2.5, true, false},
      {0.3, true, false},      {8.0, true, true},   {0.0, false, false},  // everything on the centre
      {1e-9, false, false},    {std::numeric_limits<double>::infinity(), false, false},
      {std::nan(""), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.step));
    bool integral = !c.integral;
    const auto taps = TapsForStep(c.step, &integral);
    ASSERT_EQ(taps.has_value(), c.usable);
    if (!taps) continue;
    EXPECT_EQ(integral, c.integral);
    std::int64_t sum = taps->centre;
    for (std::size_t k = 0; k < taps->weights.size(); ++k) {
      EXPECT_GT(taps->weights[k], 0);
      EXPECT_LT(taps->weights[k], 1 << 14);
      if (k > 0) {
        EXPECT_GT(taps->distances[k], taps->distances[k - 1]);
      }
      sum += 2 * taps->weights[k];
    }
    EXPECT_EQ(sum, 1 << kWeightBits);
  }
}

// Every kernel the processor has gives the plain kernel's bytes, at widths around its vector
// steps; a flat picture stays exactly flat.
TEST(BlurRowsTest, KernelsAgreeAndKeepFlatPicturesFlat) {
  std::mt19937 random(7);
  for (double step : {1.0, 2.5, 0.3, 8.0}) {
    const auto taps = TapsForStep(step);
    ASSERT_TRUE(taps.has_value());
    const Multipliers multipliers = MultipliersOf(*taps);
    for (std::uint32_t pixels : {1u, 15u, 16u, 17u, 33u, 47u, 64u, 100u}) {
      for (bool flat : {false, true}) {
        SCOPED_TRACE("step " + std::to_string(step) + ", " + std::to_string(pixels) + " pixels" + (flat ? ", flat" : ""));
        const std::uint8_t flat_texel[4] = {10, 200, 77, 200};
        // Centre row, then a minus and a plus row per distance, premultiplied (colour <= alpha).
        std::vector<std::vector<std::uint16_t>> rows(1 + 2 * taps->distances.size());
        for (auto& row : rows) {
          std::vector<std::uint8_t> bytes(std::size_t{pixels} * 4);
          for (std::size_t i = 0; i < bytes.size(); i += 4) {
            bytes[i + 3] = flat ? flat_texel[3] : static_cast<std::uint8_t>(random());
            for (int c = 0; c < 3; ++c) {
              bytes[i + c] = flat ? flat_texel[c] : static_cast<std::uint8_t>(random() % (bytes[i + 3] + 1u));
            }
          }
          row.resize(bytes.size());
          WidenRow(bytes.data(), bytes.size(), row.data());
        }
        std::vector<const std::uint16_t*> minus, plus;
        for (std::size_t k = 0; k < taps->distances.size(); ++k) {
          minus.push_back(rows[1 + 2 * k].data());
          plus.push_back(rows[2 + 2 * k].data());
        }
        std::vector<std::uint8_t> want(std::size_t{pixels} * 4);
        ConvolveRowWith(Kernel::kPlain, multipliers, rows[0].data(), minus.data(), plus.data(), pixels, want.data());
        for (std::size_t i = 0; i < want.size(); i += 4) {
          if (flat) {
            for (int c = 0; c < 4; ++c) ASSERT_EQ(want[i + c], flat_texel[c]) << i / 4;
          }
          for (int c = 0; c < 3; ++c) ASSERT_LE(want[i + c], want[i + 3]) << i / 4;
        }
        for (Kernel kernel : {Kernel::kAvx2, Kernel::kAvx512}) {
          if (!HasKernel(kernel)) continue;
          std::vector<std::uint8_t> got(want.size());
          ConvolveRowWith(kernel, multipliers, rows[0].data(), minus.data(), plus.data(), pixels, got.data());
          EXPECT_EQ(got, want) << "kernel " << static_cast<int>(kernel);
        }
      }
    }
  }
}

// Two rows at once give each row's bytes, for consecutive distances (shared rows) and gapped ones.
TEST(BlurRowsTest, RowPairsGiveTheBytesOfSingleRows) {
  std::mt19937 random(11);
  for (double step : {1.0, 2.5, 0.5}) {
    const auto taps = TapsForStep(step);
    ASSERT_TRUE(taps.has_value());
    const Multipliers multipliers = MultipliersOf(*taps);
    const std::size_t reach = taps->reach();
    for (std::uint32_t pixels : {5u, 16u, 40u, 77u}) {
      SCOPED_TRACE("step " + std::to_string(step) + ", " + std::to_string(pixels) + " pixels");
      std::vector<std::vector<std::uint16_t>> window(2 * reach + 2);
      for (auto& row : window) {
        std::vector<std::uint8_t> bytes(std::size_t{pixels} * 4);
        for (std::size_t i = 0; i < bytes.size(); i += 4) {
          bytes[i + 3] = static_cast<std::uint8_t>(random());
          for (int c = 0; c < 3; ++c) bytes[i + c] = static_cast<std::uint8_t>(random() % (bytes[i + 3] + 1u));
        }
        row.resize(bytes.size());
        WidenRow(bytes.data(), bytes.size(), row.data());
      }
      std::vector<const std::uint16_t*> rows;
      for (const auto& row : window) rows.push_back(row.data());
      std::vector<std::uint8_t> got[2] = {std::vector<std::uint8_t>(std::size_t{pixels} * 4),
                                          std::vector<std::uint8_t>(std::size_t{pixels} * 4)};
      ConvolveRowPair(multipliers, rows.data(), pixels, got[0].data(), got[1].data());
      for (std::size_t row = 0; row < 2; ++row) {
        std::vector<const std::uint16_t*> minus, plus;
        for (std::uint32_t d : taps->distances) {
          minus.push_back(rows[reach + row - d]);
          plus.push_back(rows[reach + row + d]);
        }
        std::vector<std::uint8_t> want(got[row].size());
        ConvolveRowWith(Kernel::kPlain, multipliers, rows[reach + row], minus.data(), plus.data(), pixels, want.data());
        EXPECT_EQ(got[row], want) << "row " << row;
      }
    }
  }
}

}  // namespace
}  // namespace quarnelo::render::blur
