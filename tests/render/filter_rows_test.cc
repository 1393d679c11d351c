#include "render/filter_rows.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

namespace quarnelo::render::rows {
namespace {

FilterConstants Constants(std::initializer_list<float> p0, std::initializer_list<float> p1 = {}) {
  FilterConstants k;
  std::copy(p0.begin(), p0.end(), k.p0);
  std::copy(p1.begin(), p1.end(), k.p1);
  return k;
}

// Rows whose alpha bytes mix 0, 255 and values between, in runs and alone, so vectors of every
// width see blocks of only 0 and 255 as well as mixed ones.
std::vector<std::uint8_t> RandomRows(std::uint32_t width, std::uint32_t rows, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> texels(std::size_t{width} * rows * 4);
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(random());
  for (std::size_t t = 0; t < texels.size() / 4; ++t) {
    const std::size_t run = t / 24 % 4;
    std::uint8_t& alpha = texels[4 * t + 3];
    if (run == 0) alpha = 255;
    if (run == 1) alpha = t % 7 == 0 ? 0 : 255;
    if (run == 2 && t % 5 != 0) alpha = 255;
  }
  return texels;
}

// The vector paths of every instruction set this processor runs, and the plain path, give the
// same bytes for every program on each alpha mode, at widths around the vector sizes.
TEST(FilterRowsTest, VectorAndPlainPathsGiveTheSameBytes) {
  const double kPi = 3.14159265358979;
  struct Case {
    const char* name;
    std::int32_t kind;
    FilterConstants k;
  };
  const Case cases[] = {
      {"copy", kProgramCopy, {}},
      {"chroma key defaults", kProgramChromaKey, Constants({0, 1, 0, 0.4f}, {0.08f, 0.5f})},
      {"chroma key narrowest band", kProgramChromaKey, Constants({0.2f, 0.5f, 0.9f, 0.3f}, {0, 1})},
      // Most texels keyed out or kept whole: the plain path writes those from the texel alone,
      // vectors only where a whole vector is, so the formula checks it everywhere else.
      {"chroma key of grey keying out most", kProgramChromaKey, Constants({0.5f, 0.5f, 0.5f, 0.9f}, {0.1f, 0.3f})},
      {"colour key", kProgramColorKey, Constants({0.1f, 0.2f, 0.3f, 0.2f}, {0.05f})},
      {"luma key", kProgramLumaKey, Constants({0.2f, 0.8f, 0.1f})},
      {"colour correction of gamma alone", kProgramColorCorrection, Constants({1.2f, 0, 0, 1}, {0, 1})},
      {"colour correction of gamma and contrast", kProgramColorCorrection, Constants({1.2f, 0.1f, 0, 1}, {0, 0.8f})},
      {"colour correction mixed", kProgramColorCorrection,
       Constants({2.2f, 0.3f, -0.1f, 1.5f}, {float(40 * kPi / 180), 0.6f})},
      {"sharpen", kProgramSharpen, Constants({0.7f})},
      {"sharpen default", kProgramSharpen, Constants({0.5f})},
      {"sharpen at 4", kProgramSharpen, Constants({4})},
  };
  constexpr std::uint32_t kRows = 3;
  const std::uint32_t widths[] = {1, 7, 15, 16, 17, 33, 67};
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  std::int64_t supported = 0;
  for (const std::int64_t target : targets) supported |= target;
  for (const std::int64_t target : targets) {
    // This target and the lesser ones (higher bits): kernels elsewhere that this target was not
    // built for still find one of theirs.
    hwy::SetSupportedTargetsForTest(supported & ~(target - 1));
    for (const Case& c : cases) {
      for (std::uint32_t mode : {0u, 1u, 2u}) {
        const RowProgram program = MakeRowProgram(c.kind, c.k, mode);
        for (const std::uint32_t width : widths) {
          SCOPED_TRACE(std::string(hwy::TargetName(target)) + ", " + c.name + ", alpha mode " + std::to_string(mode) +
                       ", width " + std::to_string(width));
          const std::vector<std::uint8_t> in = RandomRows(width, kRows, width * 31 + mode);
          std::vector<std::uint8_t> vector_out(std::size_t{width} * 4), plain_out(vector_out.size());
          RowPlanes vector_planes, plain_planes;
          const std::uint8_t* up = in.data();
          const std::uint8_t* centre = up + std::size_t{width} * 4;
          const std::uint8_t* down = centre + std::size_t{width} * 4;
          const std::uint8_t* right = centre + (std::size_t{width} - 1) * 4;
          RunRow(program, centre, up, right, up, down, width, vector_planes, vector_out.data());
          RunRowPlain(program, centre, up, right, up, down, width, plain_planes, plain_out.data());
          for (std::uint32_t i = 0; i < width * 4; ++i) {
            ASSERT_EQ(vector_out[i], plain_out[i]) << "texel " << i / 4 << " channel " << i % 4;
          }
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Colour corrections whose per-pass numbers and tables differ: each kind of correction (the power
// alone, each channel on its own, every step), the gammas at the settings' bounds, one beyond the
// power tables, and opacities between 0 and 1.
struct Correction {
  const char* name;
  FilterConstants k;
};
std::vector<Correction> Corrections() {
  const double kPi = 3.14159265358979;
  return {
      {"gamma alone", Constants({1.2f, 0, 0, 1}, {0, 1})},
      {"gamma, contrast and brightness", Constants({1.2f, 0.1f, -0.2f, 1}, {0, 0.8f})},
      {"the least gamma", Constants({0.25f, -0.5f, 0.1f, 1}, {0, 1})},
      {"the greatest gamma", Constants({4, 0.7f, 0, 1}, {0, 0.5f})},
      {"no opacity", Constants({1.2f, 0.1f, 0, 1}, {0, 0})},
      {"every step", Constants({2.2f, 0.3f, -0.1f, 1.5f}, {float(40 * kPi / 180), 0.6f})},
      {"gamma beyond the power tables", Constants({0.1f, 0, 0, 1}, {0, 1})},
  };
}

// Colour correction of texels gives the plain path's bytes on every instruction set this processor
// runs, whose byte table of the per-channel corrections is read by shuffles, permutes or gathers of
// powers: every byte value in each channel, in blocks whose alphas are all 255, 0 and 255, all 0,
// 255 but one, and assorted, on each alpha mode, with a last part shorter than any vector.
TEST(FilterRowsTest, ColourCorrectionOfEveryByteGivesThePlainBytes) {
  // Blocks of 8 texels cycle through five kinds of alpha; 1280 texels = 160 blocks, and each byte
  // value of a channel comes back every 256 texels = 32 blocks, two kinds on, so it meets all five.
  constexpr std::uint32_t kWidth = 1283;
  std::vector<std::uint8_t> row(4 * kWidth);
  for (std::uint32_t j = 0; j < kWidth; ++j) {
    std::uint8_t* t = &row[4 * j];
    t[0] = static_cast<std::uint8_t>(j), t[1] = static_cast<std::uint8_t>(j * 7 + 85);
    t[2] = static_cast<std::uint8_t>(255 - j);
    switch (j / 8 % 5) {
      case 0: t[3] = 255; break;
      case 1: t[3] = j % 3 == 0 ? 0 : 255; break;
      case 2: t[3] = 0; break;
      case 3: t[3] = j % 8 == 5 ? 128 : 255; break;
      default: t[3] = static_cast<std::uint8_t>(j * 37); break;
    }
  }
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  std::int64_t supported = 0;
  for (const std::int64_t target : targets) supported |= target;
  for (const Correction& c : Corrections()) {
    for (std::uint32_t mode : {0u, 1u, 2u}) {
      const RowProgram program = MakeRowProgram(kProgramColorCorrection, c.k, mode);
      std::vector<std::uint8_t> plain(row.size());
      RowPlanes plain_planes;
      const std::uint8_t* last = &row[4 * (kWidth - 1)];
      RunRowPlain(program, row.data(), row.data(), last, row.data(), row.data(), kWidth, plain_planes, plain.data());
      for (const std::int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(supported & ~(target - 1));
        SCOPED_TRACE(std::string(hwy::TargetName(target)) + ", " + c.name + ", alpha mode " + std::to_string(mode));
        std::vector<std::uint8_t> out(row.size());
        RowPlanes planes;
        RunRow(program, row.data(), row.data(), last, row.data(), row.data(), kWidth, planes, out.data());
        for (std::uint32_t j = 0; j < kWidth; ++j) {
          ASSERT_EQ(std::memcmp(&out[4 * j], &plain[4 * j], 4), 0)
              << "texel " << j << ": " << +row[4 * j] << ", " << +row[4 * j + 1] << ", " << +row[4 * j + 2] << " alpha "
              << +row[4 * j + 3] << " gives " << +out[4 * j] << ", " << +out[4 * j + 1] << ", " << +out[4 * j + 2]
              << ", " << +out[4 * j + 3] << " for " << +plain[4 * j] << ", " << +plain[4 * j + 1] << ", "
              << +plain[4 * j + 2] << ", " << +plain[4 * j + 3];
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Colour values for the power tables of the plane rows: every byte's value over 255, and in each
// binade below 1 the start, an inner point and the end of every sixteenth of the mantissa (every
// octave, step and segment the tables index), then 0 and 1.
std::vector<float> PowerInputs() {
  std::vector<float> values;
  for (int byte = 0; byte < 256; ++byte) values.push_back(static_cast<float>(byte) / 255.0f);
  for (std::uint32_t exponent = 0; exponent < 127; ++exponent) {
    for (std::uint32_t segment = 0; segment < 16; ++segment) {
      for (const std::uint32_t low : {0x0u, 0x2D2D5u, 0x7FFFFu}) {
        values.push_back(std::bit_cast<float>(exponent << 23 | segment << 19 | low));
      }
    }
  }
  values.push_back(0.0f);
  values.push_back(1.0f);
  return values;
}

// Colour correction of planes (sampled pictures) gives the same bytes on every instruction set this
// processor runs, whose power tables are read by permutes on some and by gathers or plain loads on
// others: over PowerInputs in each channel, at widths around the vector sizes, with planes that
// promise colour within [0, 1] and alpha 1 (YUV) and planes that do not, whose colour also goes
// beyond [0, 1] (and is not a number) and whose alphas lie between 0 and 1.
TEST(FilterRowsTest, PlaneRowsGiveTheSameBytesOnEveryInstructionSet) {
  const std::vector<float> values = PowerInputs();
  const std::size_t count = values.size();
  const float odd[] = {-0.25f, 1.5f, 1e30f, -0.0f, std::numeric_limits<float>::quiet_NaN()};
  const float alphas[] = {1, 0, 0.5f, 0.003f, 0.999f};
  const std::uint32_t widths[] = {1, 7, 8, 15, 16, 17, 33, 67};
  const std::vector<std::int64_t> targets = hwy::SupportedAndGeneratedTargets();
  std::int64_t supported = 0;
  for (const std::int64_t target : targets) supported |= target;
  for (const Correction& c : Corrections()) {
    const RowProgram program = MakeRowProgram(kProgramColorCorrection, c.k, 0);
    for (const bool unit : {true, false}) {
      // Each channel reads the values from another start; room past the end for whole vectors.
      std::vector<float> planes[4];
      for (std::vector<float>& plane : planes) plane.assign(count + 64, 0.0f);
      for (std::size_t i = 0; i < count; ++i) {
        planes[0][i] = values[i], planes[1][i] = values[(i + count / 3) % count];
        planes[2][i] = values[(i + 2 * count / 3) % count];
        planes[3][i] = unit ? 1.0f : alphas[i % 5];
        if (!unit && i % 7 == 3) planes[1 + i % 2][i] = odd[i / 7 % 5];
      }
      std::vector<std::uint8_t> first(count * 4);
      for (const std::int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(supported & ~(target - 1));
        SCOPED_TRACE(std::string(hwy::TargetName(target)) + ", " + c.name + (unit ? ", unit planes" : ", any planes"));
        // PowRow takes the powers in place: every target starts from the same planes.
        std::vector<float> own[4] = {planes[0], planes[1], planes[2], planes[3]};
        std::vector<std::uint8_t> out(count * 4);
        for (std::size_t at = 0, row = 0; at < count; ++row) {
          const auto width = static_cast<std::uint32_t>(std::min<std::size_t>(widths[row % 8], count - at));
          const ColourPlanes from{own[0].data() + at, own[1].data() + at, own[2].data() + at, own[3].data() + at};
          RunPlaneRow(program, from, unit, width, out.data() + 4 * at);
          at += width;
        }
        if (target == targets.front()) first = out;
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(std::memcmp(&out[4 * i], &first[4 * i], 4), 0)
              << "value " << i << ": " << planes[0][i] << ", " << planes[1][i] << ", " << planes[2][i] << " alpha "
              << planes[3][i];
        }
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Sharpen of an amount in halves: where the straight colour of a texel's five taps is their bytes
// (opaque input, taps of alpha 0 or 255 on premultiplied input, the texel's own alpha 0 or 255 on
// straight input), the formula in bytes is a multiple of 0.5 and the result is it exactly, rounded
// half up; elsewhere the float arithmetic within one step. Rows mix alphas 0 and 255 with others,
// next to each other and at the rows' ends.
TEST(FilterRowsTest, SharpenInHalvesIsTheFormulaRoundedHalfUp) {
  constexpr std::uint32_t kRows = 3;
  const std::uint32_t widths[] = {1, 2, 17, 67};
  for (const float amount : {0.5f, 1.5f, 4.0f, 0.7f}) {
    for (std::uint32_t mode : {0u, 1u, 2u}) {
      const RowProgram program = MakeRowProgram(kProgramSharpen, Constants({amount}), mode);
      for (const std::uint32_t width : widths) {
        SCOPED_TRACE("amount " + std::to_string(amount) + ", alpha mode " + std::to_string(mode) + ", width " +
                     std::to_string(width));
        std::vector<std::uint8_t> in = RandomRows(width, kRows, width * 7 + mode);
        const std::vector<std::uint8_t> ends = RandomRows(2, 1, width);  // the texels beside the row
        const std::uint8_t* up = in.data();
        const std::uint8_t* centre = up + std::size_t{width} * 4;
        const std::uint8_t* down = centre + std::size_t{width} * 4;
        std::vector<std::uint8_t> vector_out(std::size_t{width} * 4), plain_out(vector_out.size());
        RowPlanes vector_planes, plain_planes;
        RunRow(program, centre, ends.data(), ends.data() + 4, up, down, width, vector_planes, vector_out.data());
        RunRowPlain(program, centre, ends.data(), ends.data() + 4, up, down, width, plain_planes, plain_out.data());
        ASSERT_EQ(vector_out, plain_out);
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::uint8_t* taps[5] = {centre + 4 * x, x == 0 ? ends.data() : centre + 4 * (x - 1),
                                         x + 1 == width ? ends.data() + 4 : centre + 4 * (x + 1), up + 4 * x,
                                         down + 4 * x};
          const auto usual = [](const std::uint8_t* t) { return t[3] == 0 || t[3] == 255; };
          bool exact = mode == 0 || usual(taps[0]);
          for (const std::uint8_t* t : taps) exact = exact && (mode != 1 || usual(t));
          const double alpha = mode == 0 ? 255 : taps[0][3];
          for (int channel = 0; channel < 3; ++channel) {
            // The straight colour in bytes.
            const auto colour = [&](const std::uint8_t* t) -> double {
              if (mode != 1) return t[channel];
              return t[3] == 0 ? 0 : t[channel] * 255.0 / t[3];
            };
            const double v = colour(taps[0]) * (1 + 4.0 * amount) -
                             (colour(taps[1]) + colour(taps[2]) + colour(taps[3]) + colour(taps[4])) * amount;
            const double want = std::floor(std::clamp(v, 0.0, 255.0) * alpha / 255 + 0.5);
            const int got = plain_out[4 * x + channel];
            if (exact && amount != 0.7f) {
              ASSERT_EQ(got, want) << "texel " << x << " channel " << channel << ", " << v << " x " << alpha;
            } else {
              ASSERT_LE(std::fabs(got - want), 1) << "texel " << x << " channel " << channel;
            }
          }
          ASSERT_EQ(plain_out[4 * x + 3], alpha) << "texel " << x;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnelo::render::rows
