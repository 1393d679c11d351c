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

// A transform of one power-of-two length: the bit-reversal order and, per stage of length L, the
// twiddles cos and sin of 2 pi k / L for k below L / 2 (stage L's table starts at L / 2 - 1),
// computed in double once. The stages run on separate real and imaginary arrays, so that the
// butterflies of a group are contiguous and the compiler can vectorise them.
class FftPlan {
 public:
  explicit FftPlan(std::size_t n) : n_(n), bit_reversed_(n), cos_(n > 1 ? n - 1 : 0), sin_(cos_.size()) {
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < n) ++bits;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t r = 0;
      for (std::size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      bit_reversed_[i] = static_cast<std::uint32_t>(r);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
      for (std::size_t k = 0; k < length / 2; ++k) {
        const double angle = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(length);
        cos_[length / 2 - 1 + k] = static_cast<float>(std::cos(angle));
        sin_[length / 2 - 1 + k] = static_cast<float>(std::sin(angle));
      }
    }
  }

  std::size_t size() const { return n_; }
  // Where input i goes before the stages run.
  std::uint32_t Slot(std::size_t i) const { return bit_reversed_[i]; }

  // The stages on bit-reversed input; the inverse scales by 1/n.
  void Run(float* re, float* im, bool inverse) const {
    const float sign = inverse ? 1.0f : -1.0f;
    for (std::size_t length = 2; length <= n_; length <<= 1) {
      const std::size_t half = length / 2;
      const float* c = cos_.data() + half - 1;
      const float* s = sin_.data() + half - 1;
      for (std::size_t start = 0; start < n_; start += length) {
        Butterflies(re + start, im + start, re + start + half, im + start + half, c, s, sign, half);
      }
    }
    if (inverse) {
      const float scale = 1.0f / static_cast<float>(n_);
      for (std::size_t i = 0; i < n_; ++i) {
        re[i] *= scale;
        im[i] *= scale;
      }
    }
  }

 private:
  static void Butterflies(float* __restrict ur, float* __restrict ui, float* __restrict vr,
                          float* __restrict vi, const float* __restrict c,
                          const float* __restrict s, float sign, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      const float wr = c[k];
      const float wi = sign * s[k];
      const float tr = vr[k] * wr - vi[k] * wi;
      const float ti = vr[k] * wi + vi[k] * wr;
      vr[k] = ur[k] - tr;
      vi[k] = ui[k] - ti;
      ur[k] += tr;
      ui[k] += ti;
    }
  }

  std::size_t n_;
  std::vector<std::uint32_t> bit_reversed_;
  std::vector<float> cos_;
  std::vector<float> sin_;
};

struct SuppressionChannelState {
  std::vector<float> input = std::vector<float>(kHop, 0.0f);
  std::vector<float> previous_input = std::vector<float>(kHop, 0.0f);
  std::vector<float> overlap = std::vector<float>(kHop, 0.0f);
  std::vector<float> output = std::vector<float>(kHop, 0.0f);
  std::vector<float> noise = std::vector<float>(kBins, 0.0f);
  std::vector<float> smoothed = std::vector<float>(kBins, 0.0f);
  std::vector<float> minimum_old = std::vector<float>(kBins, 0.0f);
  std::vector<float> minimum_new = std::vector<float>(kBins, 0.0f);
  // The working spectrum, real and imaginary parts apart.
  std::vector<float> spectrum_re = std::vector<float>(kFrame, 0.0f);
  std::vector<float> spectrum_im = std::vector<float>(kFrame, 0.0f);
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
        plan_(kFrame),
        scratch_re_(kFrame),
        scratch_im_(kFrame),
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
    float* re = s.spectrum_re.data();
    float* im = s.spectrum_im.data();
    for (std::size_t i = 0; i < kHop; ++i) {
      re[plan_.Slot(i)] = window_[i] * s.previous_input[i];
      re[plan_.Slot(i + kHop)] = window_[i + kHop] * s.input[i];
    }
    std::fill(s.spectrum_im.begin(), s.spectrum_im.end(), 0.0f);
    plan_.Run(re, im, false);
    for (std::size_t k = 0; k < kBins; ++k) UpdateBin(s, k);
    if (++s.hop_count == kHopsPerNoiseUpdate) {
      s.hop_count = 0;
      s.noise = s.minimum_old;
      s.minimum_old = s.minimum_new;
      s.minimum_new = s.smoothed;
    }
    s.primed = true;
    for (std::size_t i = 0; i < kFrame; ++i) {
      scratch_re_[plan_.Slot(i)] = re[i];
      scratch_im_[plan_.Slot(i)] = im[i];
    }
    plan_.Run(scratch_re_.data(), scratch_im_.data(), true);
    for (std::size_t n = 0; n < kHop; ++n) {
      s.output[n] = window_[n] * scratch_re_[n] + s.overlap[n];
      s.overlap[n] = window_[kHop + n] * scratch_re_[kHop + n];
    }
    std::copy(s.input.begin(), s.input.end(), s.previous_input.begin());
  }

  void UpdateBin(SuppressionChannelState& s, std::size_t k) {
    float& re = s.spectrum_re[k];
    float& im = s.spectrum_im[k];
    const float a = std::sqrt(re * re + im * im);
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
    re *= g;
    im *= g;
    if (k >= 1 && k <= 255) {
      s.spectrum_re[kFrame - k] = re;
      s.spectrum_im[kFrame - k] = -im;
    }
  }

  std::uint32_t channels_;
  float amount_;
  std::vector<float> window_;
  FftPlan plan_;
  std::vector<float> scratch_re_;  // the inverse transform's bit-reversed input
  std::vector<float> scratch_im_;
  std::vector<SuppressionChannelState> states_;
};

}  // namespace

std::unique_ptr<AudioProcessor> CreateNoiseSuppressionProcessor(float amount,
                                                                std::uint32_t channels) {
  return std::make_unique<NoiseSuppressionProcessor>(amount, channels);
}

void FftInPlace(float* complex_values, std::size_t n, bool inverse) {
  if (complex_values == nullptr || n < 2) return;
  const FftPlan plan(n);
  std::vector<float> re(n), im(n);
  for (std::size_t i = 0; i < n; ++i) {
    re[plan.Slot(i)] = complex_values[2 * i];
    im[plan.Slot(i)] = complex_values[2 * i + 1];
  }
  plan.Run(re.data(), im.data(), inverse);
  for (std::size_t i = 0; i < n; ++i) {
    complex_values[2 * i] = re[i];
    complex_values[2 * i + 1] = im[i];
  }
}

}  // namespace quarnelo::audio
