/*
 * Checks the FFT and the noise suppressor by their output alone. Tone and Noise make repeatable
 * input, Suppress runs it through a processor in blocks, and the tests compare the result with the
 * input, with a second run or with a computed level. Output lags input by 512 frames, so
 * comparisons with the input read index i - 512.
 */
#include "audio/noise_suppression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace quarnelo::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> Tone(double frequency, double amplitude, std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * kPi * frequency * static_cast<double>(i) / 48000.0));
  }
  return out;
}

std::vector<float> Noise(std::size_t count, float amplitude, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> out(count);
  for (float& x : out) x = uniform(generator);
  return out;
}

// Takes the samples by value because Process overwrites them in place; the caller's input stays
// intact for comparison. Each call creates its own processor, so no noise estimate carries over
// between runs.
std::vector<float> Suppress(float amount, std::uint32_t channels, std::vector<float> samples,
                            std::size_t block_frames) {
  auto processor = CreateNoiseSuppressionProcessor(amount, channels);
  const std::size_t frames = samples.size() / channels;
  for (std::size_t at = 0; at < frames; at += block_frames) {
    // The pointer advances in samples, the count is in frames. The last block is cut to what
    // remains: 20000 frames in blocks of 257 end with one of 211.
    processor->Process(samples.data() + at * channels, std::min(block_frames, frames - at));
  }
  return samples;
}

TEST(FftTest, MatchesANaiveDftBothWays) {
  for (std::size_t n = 2; n <= 512; n *= 2) {
    for (const bool inverse : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (inverse ? " inverse" : " forward"));
      // Interleaved real and imaginary parts, hence 2 * n floats. Seeding with n gives both
      // directions the same input.
      const std::vector<float> input = Noise(2 * n, 1.0f, static_cast<unsigned>(n));
      std::vector<float> data = input;
      FftInPlace(data.data(), n, inverse);
      const double sign = inverse ? 1.0 : -1.0;
      double worst = 0;
      for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t t = 0; t < n; ++t) {
          // Reducing k * t modulo n keeps the angle within one turn, so the reference stays
          // accurate: for n = 512, k = t = 511 gives 261121, which reduces to 1.
          sum += std::complex<double>(input[2 * t], input[2 * t + 1]) *
                 std::polar(1.0, sign * 2 * kPi * static_cast<double>(k * t % n) / static_cast<double>(n));
        }
        // The inverse is expected to include the 1/n factor; the forward transform is unscaled.
        if (inverse) sum /= static_cast<double>(n);
        worst = std::max(worst, std::abs(sum - std::complex<double>(data[2 * k], data[2 * k + 1])));
      }
      // Float rounding grows with the number of stages; the values themselves reach about sqrt(n).
      EXPECT_LT(worst, 1e-6 * std::sqrt(static_cast<double>(n)) * std::log2(static_cast<double>(n)) * 4);
    }
  }
}

TEST(NoiseSuppressionTest, AmountZeroIsADelayOf512Frames) {
  const std::vector<float> input = Noise(48000, 0.5f, 1);
  const std::vector<float> out = Suppress(0.0f, 1, input, 480);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  // The first resynthesised hop rebuilds the silence before the input: zero up to rounding.
  for (std::size_t i = 256; i < 512; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-6) << i;
  // With amount 0 every gain is 1, so only rounding separates the output from the delayed input.
  for (std::size_t i = 512; i < out.size(); ++i) {
    ASSERT_NEAR(out[i], input[i - 512], 2e-6) << i;
  }
}

TEST(NoiseSuppressionTest, SilenceStaysSilent) {
  const std::vector<float> out = Suppress(1.0f, 2, std::vector<float>(2 * 48000, 0.0f), 480);
  // Exact comparison also catches a NaN, which equals nothing, should silence lead to a division
  // of zero by zero.
  for (float x : out) ASSERT_EQ(x, 0.0f);
}

// A steady tone centred on bin 10 becomes, once the tracker has seen it for four updates, its own
// noise estimate: every gain is max(0.06, 1 - 2.7 x amount).
TEST(NoiseSuppressionTest, SteadyToneIsScaledByTheSubtractionGain) {
  struct Case {
    float amount;
    double expected_db;
  };
  // Amount 0.3 gives 1 - 0.81 = 0.19, or -14.42 dB. Amounts 0.7 and 1.0 both fall to the 0.06
  // floor, hence the same -24.44 dB.
  const Case cases[] = {{0.0f, 0.0}, {0.1f, -2.73}, {0.3f, -14.42}, {0.7f, -24.44}, {1.0f, -24.44}};
  const std::size_t frames = 256 * 300;  // the fourth noise update comes at hop 240
  const std::vector<float> input = Tone(937.5, 0.5, frames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    const std::vector<float> out = Suppress(c.amount, 1, input, 480);
    double in_energy = 0, out_energy = 0;
    for (std::size_t i = 256 * 250; i < 256 * 290; ++i) {  // hops analysed after the update
      in_energy += static_cast<double>(input[i - 512]) * input[i - 512];
      out_energy += static_cast<double>(out[i]) * out[i];
    }
    EXPECT_NEAR(10 * std::log10(out_energy / in_energy), c.expected_db, 0.05);
  }
}

TEST(NoiseSuppressionTest, ChannelsAreSuppressedIndependently) {
  const std::size_t frames = 48000;
  const std::vector<float> left = Noise(frames, 0.3f, 7);
  const std::vector<float> right = Tone(440.0, 0.4, frames);
  std::vector<float> stereo(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    stereo[2 * i] = left[i];
    stereo[2 * i + 1] = right[i];
  }
  const std::vector<float> stereo_out = Suppress(0.7f, 2, stereo, 480);
  const std::vector<float> mono_out = Suppress(0.7f, 1, right, 480);
  // Exact equality: noise on the left must not alter even the rounding on the right.
  for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(stereo_out[2 * i + 1], mono_out[i]) << i;
}

TEST(NoiseSuppressionTest, BlockSizeDoesNotChangeTheResult) {
  const std::vector<float> input = Noise(2 * 20000, 0.5f, 3);
  const std::vector<float> whole = Suppress(0.7f, 2, input, 20000);
  // Sizes just below and above the 256-frame hop, single frames, and blocks spanning several hops.
  for (const std::size_t block : {1, 255, 257, 1000}) {
    SCOPED_TRACE(block);
    EXPECT_EQ(Suppress(0.7f, 2, input, block), whole);
  }
}

}  // namespace
}  // namespace quarnelo::audio
