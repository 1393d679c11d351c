#include "audio/noise_suppression.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quarnelo::audio {
namespace {

constexpr std::size_t kFrame = 512;
constexpr std::size_t kHop = 256;
constexpr std::size_t kBins = 257;
constexpr std::size_t kHalf = kFrame / 2;  // length of the packed complex transform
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
  // Bins 0 to 256 of the frame's spectrum, real and imaginary parts apart (the rest mirrors them).
  std::vector<float> spectrum_re = std::vector<float>(kBins, 0.0f);
  std::vector<float> spectrum_im = std::vector<float>(kBins, 0.0f);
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
        plan_(kHalf),
        unpack_cos_(kBins),
        unpack_sin_(kBins),
        packed_re_(kHalf),
        packed_im_(kHalf),
        states_(channels_) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const double angle = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(kFrame);
      unpack_cos_[k] = static_cast<float>(std::cos(angle));
      unpack_sin_[k] = static_cast<float>(std::sin(angle));
    }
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
    // Analysis: the windowed frame, sample 2m into the real part of slot m, 2m + 1 into the
    // imaginary part.
    float* zr = packed_re_.data();
    float* zi = packed_im_.data();
    for (std::size_t m = 0; m < kHalf; ++m) {
      zr[plan_.Slot(m)] = window_[2 * m] * Sample(s, 2 * m);
      zi[plan_.Slot(m)] = window_[2 * m + 1] * Sample(s, 2 * m + 1);
    }
    plan_.Run(zr, zi, false);
    Unpack(s);
    for (std::size_t k = 0; k < kBins; ++k) UpdateBin(s, k);
    if (++s.hop_count == kHopsPerNoiseUpdate) {
      s.hop_count = 0;
      s.noise = s.minimum_old;
      s.minimum_old = s.minimum_new;
      s.minimum_new = s.smoothed;
    }
    s.primed = true;
    Pack(s);
    plan_.Run(zr, zi, true);
    // Synthesis: sample 2m is the real part of z[m], 2m + 1 its imaginary part.
    for (std::size_t n = 0; n < kHop; ++n) {
      s.output[n] = window_[n] * Resynthesised(n) + s.overlap[n];
      s.overlap[n] = window_[kHop + n] * Resynthesised(kHop + n);
    }
    std::copy(s.input.begin(), s.input.end(), s.previous_input.begin());
  }

  static float Sample(const SuppressionChannelState& s, std::size_t i) {
    return i < kHop ? s.previous_input[i] : s.input[i - kHop];
  }
  float Resynthesised(std::size_t i) const {
    return (i & 1) ? packed_im_[i / 2] : packed_re_[i / 2];
  }

  // X[k] = E + W^k O with E = (Z[k] + conj Z[256 - k]) / 2, O = (Z[k] - conj Z[256 - k]) / 2j.
  void Unpack(SuppressionChannelState& s) const {
    const float* zr = packed_re_.data();
    const float* zi = packed_im_.data();
    s.spectrum_re[0] = zr[0] + zi[0];
    s.spectrum_im[0] = 0.0f;
    s.spectrum_re[kHalf] = zr[0] - zi[0];
    s.spectrum_im[kHalf] = 0.0f;
    for (std::size_t k = 1; k < kHalf; ++k) {
      const float br = zr[kHalf - k];
      const float bi = -zi[kHalf - k];
      const float er = 0.5f * (zr[k] + br);
      const float ei = 0.5f * (zi[k] + bi);
      const float o_r = 0.5f * (zi[k] - bi);
      const float o_i = -0.5f * (zr[k] - br);
      const float c = unpack_cos_[k];
      const float sn = unpack_sin_[k];
      s.spectrum_re[k] = er + (c * o_r + sn * o_i);
      s.spectrum_im[k] = ei + (c * o_i - sn * o_r);
    }
  }

  // Z[k] = E + jO with E = (X[k] + conj X[256 - k]) / 2, O = (X[k] - conj X[256 - k]) / 2 W^-k,
  // stored in bit-reversed order for the inverse transform.
  void Pack(const SuppressionChannelState& s) {
    for (std::size_t k = 0; k < kHalf; ++k) {
      const float xr = s.spectrum_re[k];
      const float xi = s.spectrum_im[k];
      const float cr = s.spectrum_re[kHalf - k];
      const float ci = -s.spectrum_im[kHalf - k];
      const float er = 0.5f * (xr + cr);
      const float ei = 0.5f * (xi + ci);
      const float dr = 0.5f * (xr - cr);
      const float di = 0.5f * (xi - ci);
      const float c = unpack_cos_[k];
      const float sn = unpack_sin_[k];
      const float o_r = dr * c - di * sn;
      const float o_i = dr * sn + di * c;
      packed_re_[plan_.Slot(k)] = er - o_i;
      packed_im_[plan_.Slot(k)] = ei + o_r;
    }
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
  }

  std::uint32_t channels_;
  float amount_;
  std::vector<float> window_;
  // The frame is real, so its 512-point transform runs as a 256-point complex one on the even
  // samples (real parts) and odd samples (imaginary parts), unpacked with e^(-j 2 pi k / 512);
  // the inverse packs the same way. Only rounding differs from a full complex transform.
  FftPlan plan_;
  std::vector<float> unpack_cos_;
  std::vector<float> unpack_sin_;
  std::vector<float> packed_re_;
  std::vector<float> packed_im_;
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
