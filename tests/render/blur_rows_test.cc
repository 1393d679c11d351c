#include "render/blur_rows.h"

#include <algorithm>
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

// A premultiplied row widens byte by byte, and a texel with colour at alpha 0 is found wherever
// it sits: in a whole vector of texels or among the few after the last one.
TEST(BlurRowsTest, PremultipliedRowsWidenAndFindColourWithoutAlpha) {
  struct Case {
    std::size_t texels;
    std::ptrdiff_t bad;  // the texel with colour at alpha 0; -1: none
  };
  const Case cases[] = {{3, -1}, {3, 2}, {16, -1}, {16, 0}, {16, 15}, {19, -1}, {19, 9}, {19, 18}, {64, 63}};
  std::mt19937 random(17);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.texels) + " texels, colour without alpha at " + std::to_string(c.bad));
    std::vector<std::uint8_t> row(c.texels * 4);
    for (std::size_t t = 0; t < c.texels; ++t) {
      const auto alpha = static_cast<std::uint8_t>(t % 5 == 1 ? 0 : 1 + random() % 255);  // some clear, all empty
      for (int j = 0; j < 3; ++j) row[4 * t + j] = static_cast<std::uint8_t>(alpha == 0 ? 0 : random() % (alpha + 1));
      row[4 * t + 3] = alpha;
    }
    if (c.bad >= 0) row[4 * c.bad + 3] = 0, row[4 * c.bad + 1] = 1;
    std::vector<std::uint16_t> widened(row.size());
    EXPECT_EQ(WidenPremultipliedRow(row.data(), row.size(), widened.data()), c.bad < 0);
    for (std::size_t i = 0; i < row.size(); ++i) ASSERT_EQ(widened[i], row[i] << 7) << i;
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

// Opaque planes of red, green and blue give the bytes of the texel kernel on the same values as
// BGRA texels with alpha 255, on every kernel the processor has; straight colour becomes the
// nearest byte (clamped), whatever part of a row the vector loop or its remainder makes.
TEST(BlurRowsTest, OpaquePlanesGiveTheTexelKernelsBytes) {
  std::mt19937 random(13);
  for (double step : {1.0, 2.5}) {
    const auto taps = TapsForStep(step);
    ASSERT_TRUE(taps.has_value());
    const Multipliers multipliers = MultipliersOf(*taps);
    const std::size_t count = taps->distances.size();
    for (std::uint32_t pixels : {1u, 15u, 16u, 31u, 32u, 33u, 70u}) {
      SCOPED_TRACE("step " + std::to_string(step) + ", " + std::to_string(pixels) + " pixels");
      // Per channel, then per pointer (centre, then a minus and a plus per distance): widened bytes.
      std::vector<std::vector<std::uint16_t>> values(3 * (1 + 2 * count), std::vector<std::uint16_t>(pixels));
      for (auto& row : values) {
        for (auto& v : row) v = static_cast<std::uint16_t>((random() % 256) << 7);
      }
      OpaquePlane planes[3];
      std::vector<std::vector<std::uint16_t>> texels(1 + 2 * count, std::vector<std::uint16_t>(std::size_t{pixels} * 4, 255 << 7));
      for (std::size_t c = 0; c < 3; ++c) {
        const auto at = [&](std::size_t pointer) { return values[c * (1 + 2 * count) + pointer].data(); };
        planes[c].centre = at(0);
        for (std::size_t k = 0; k < count; ++k) planes[c].minus[k] = at(1 + 2 * k), planes[c].plus[k] = at(2 + 2 * k);
        for (std::size_t pointer = 0; pointer < texels.size(); ++pointer) {
          for (std::size_t x = 0; x < pixels; ++x) texels[pointer][4 * x + 2 - c] = at(pointer)[x];  // red is byte 2
        }
      }
      std::vector<const std::uint16_t*> minus, plus;
      for (std::size_t k = 0; k < count; ++k) minus.push_back(texels[1 + 2 * k].data()), plus.push_back(texels[2 + 2 * k].data());
      std::vector<std::uint8_t> want(std::size_t{pixels} * 4);
      ConvolveRowWith(Kernel::kPlain, multipliers, texels[0].data(), minus.data(), plus.data(), pixels, want.data());
      for (Kernel kernel : {Kernel::kPlain, Kernel::kAvx2, Kernel::kAvx512}) {
        if (!HasKernel(kernel)) continue;
        std::vector<std::uint8_t> got(want.size());
        ConvolveOpaquePlanesWith(kernel, multipliers, planes, pixels, got.data());
        EXPECT_EQ(got, want) << "kernel " << static_cast<int>(kernel);
      }
    }
  }
  std::vector<float> straight = {-0.5f, 0.0f, 1.0f, 1.5f, 0.5f / 255, 1.5f / 255, 127.49f / 255, 0.999f};
  // Enough values for whole blocks of the widest vector, a narrower one's and single values after.
  for (int i = 0; straight.size() < 85; ++i) straight.push_back(static_cast<float>(random() % 10001) / 10000);
  std::vector<std::uint16_t> widened(straight.size());
  WidenUnitValues(straight.data(), straight.size(), widened.data());
  for (std::size_t i = 0; i < straight.size(); ++i) {
    SCOPED_TRACE(straight[i]);
    ASSERT_EQ(widened[i] % 128, 0);
    const float exact = std::clamp(straight[i], 0.0f, 1.0f) * 255.0f;
    EXPECT_LE(std::fabs(widened[i] / 128 - exact), 0.5f);
    EXPECT_EQ(widened[i], std::lrint(exact) << 7);  // every path rounds ties alike
  }
}

}  // namespace
}  // namespace quarnelo::render::blur
