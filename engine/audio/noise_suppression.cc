#include "audio/noise_suppression.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quarnelo::audio {
namespace {

constexpr std::size_t kFrame = 512;
constexpr std::size_t kHop = 256;
constexpr std::size_t kBins = 257;
constexpr float kSmoothing = 0.9f;
constexpr float kGainFloor = 0.06f;
constexpr float kSilence = 1e-7f;
constexpr std::uint64_t kHopsPerNoiseUpdate = 60;

// cos and sin of 2 pi k / n for k below n / 2, computed in double once per table.
struct Twiddles {
  std::vector<float> cos;
  std::vector<float> sin;

  explicit Twiddles(std::size_t n) : cos(n / 2), sin(n / 2) {
    for (std::size_t k = 0; k < n / 2; ++k) {
      const double angle = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
      cos[k] = static_cast<float>(std::cos(angle));
      sin[k] = static_cast<float>(std::sin(angle));
    }
  }
};

void BitReverse(float* x, std::size_t n) {
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(x[2 * i], x[2 * j]);
      std::swap(x[2 * i + 1], x[2 * j + 1]);
    }
  }
}

void Transform(float* x, std::size_t n, const Twiddles& w, bool inverse) {
  BitReverse(x, n);
  const float sign = inverse ? 1.0f : -1.0f;
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const std::size_t half = length / 2;
    const std::size_t stride = n / length;
    for (std::size_t start = 0; start < n; start += length) {
      for (std::size_t k = 0; k < half; ++k) {
        const float wr = w.cos[k * stride];
        const float wi = sign * w.sin[k * stride];
        float* u = x + 2 * (start + k);
        float* v = x + 2 * (start + k + half);
        const float vr = v[0] * wr - v[1] * wi;
        const float vi = v[0] * wi + v[1] * wr;
        v[0] = u[0] - vr;
        v[1] = u[1] - vi;
        u[0] += vr;
        u[1] += vi;
      }
    }
  }
  if (inverse) {
    const float scale = 1.0f / static_cast<float>(n);
    for (std::size_t i = 0; i < 2 * n; ++i) x[i] *= scale;
  }
}

struct SuppressionChannelState {
  std::vector<float> input = std::vector<float>(kHop, 0.0f);
  std::vector<float> previous_input = std::vector<float>(kHop, 0.0f);
  std::vector<float> overlap = std::vector<float>(kHop, 0.0f);
  std::vector<float> output = std::vector<float>(kHop, 0.0f);
  std::vector<float> noise = std::vector<float>(kBins, 0.0f);
  std::vector<float> smoothed = std::vector<float>(kBins, 0.0f);
  std::vector<float> minimum_old = std::vector<float>(kBins, 0.0f);
  std::vector<float> minimum_new = std::vector<float>(kBins, 0.0f);
  std::vector<float> spectrum = std::vector<float>(2 * kFrame, 0.0f);
  std::uint64_t position = 0;
  std::uint64_t hop_count = 0;
  bool primed = false;
};

class NoiseSuppressionProcessor final : public AudioProcessor {
 public:
  NoiseSuppressionProcessor(float amount, std::uint32_t channels)
      : channels_(channels == 0 ? 1 : channels),
        amount_(amount),
        window_(kFrame),
        twiddles_(kFrame),
        states_(channels_) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      window_[i] = std::sqrt((1.0f - std::cos(static_cast<float>(i) * 2.0f *
                                              static_cast<float>(M_PI) / 512.0f)) *
                             0.5f);
    }
  }

  void Process(float* samples, std::size_t frames) override {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint32_t c = 0; c < channels_; ++c) {
        SuppressionChannelState& s = states_[c];
        float& sample = samples[f * channels_ + c];
        s.input[s.position] = sample;
        sample = s.output[s.position];
        if (++s.position == kHop) {
          ProcessFrame(s);
          s.position = 0;
        }
      }
    }
  }

 private:
  void ProcessFrame(SuppressionChannelState& s) {
    float* spectrum = s.spectrum.data();
    for (std::size_t i = 0; i < kHop; ++i) {
      spectrum[2 * i] = window_[i] * s.previous_input[i];
      spectrum[2 * i + 1] = 0.0f;
      spectrum[2 * (i + kHop)] = window_[i + kHop] * s.input[i];
      spectrum[2 * (i + kHop) + 1] = 0.0f;
    }
    Transform(spectrum, kFrame, twiddles_, false);
    for (std::size_t k = 0; k < kBins; ++k) UpdateBin(s, k);
    if (++s.hop_count == kHopsPerNoiseUpdate) {
      s.hop_count = 0;
      s.noise = s.minimum_old;
      s.minimum_old = s.minimum_new;
      s.minimum_new = s.smoothed;
    }
    s.primed = true;
    Transform(spectrum, kFrame, twiddles_, true);
    for (std::size_t n = 0; n < kHop; ++n) {
      s.output[n] = window_[n] * spectrum[2 * n] + s.overlap[n];
      s.overlap[n] = window_[kHop + n] * spectrum[2 * (kHop + n)];
    }
    std::copy(s.input.begin(), s.input.end(), s.previous_input.begin());
  }

  void UpdateBin(SuppressionChannelState& s, std::size_t k) {
    float* bin = &s.spectrum[2 * k];
    const float a = std::sqrt(bin[0] * bin[0] + bin[1] * bin[1]);
    s.smoothed[k] = kSmoothing * s.smoothed[k] + (1.0f - kSmoothing) * a;
    if (!s.primed) {
      s.smoothed[k] = s.minimum_old[k] = s.minimum_new[k] = s.noise[k] = a;
    } else {
      s.minimum_old[k] = std::min(s.minimum_old[k], s.smoothed[k]);
      s.minimum_new[k] = std::min(s.minimum_new[k], s.smoothed[k]);
    }
    float g = 1.0f;
    if (a > kSilence) g = (a - s.noise[k] * 1.8f * amount_ * 1.5f) / a;
    g = std::clamp(g, kGainFloor, 1.0f);
    bin[0] *= g;
    bin[1] *= g;
    if (k >= 1 && k <= 255) {
      float* mirror = &s.spectrum[2 * (kFrame - k)];
      mirror[0] = bin[0];
      mirror[1] = -bin[1];
    }
  }

  std::uint32_t channels_;
  float amount_;
  std::vector<float> window_;
  Twiddles twiddles_;
  std::vector<SuppressionChannelState> states_;
};

}  // namespace

std::unique_ptr<AudioProcessor> CreateNoiseSuppressionProcessor(float amount,
                                                                std::uint32_t channels) {
  return std::make_unique<NoiseSuppressionProcessor>(amount, channels);
}

void FftInPlace(float* complex_values, std::size_t n, bool inverse) {
  if (complex_values == nullptr || n < 2) return;
  Transform(complex_values, n, Twiddles(n), inverse);
}

}  // namespace quarnelo::audio
