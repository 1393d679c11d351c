// The six processors of the filter kinds other than noise suppression, and the factory.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_filters.h"
#include "audio/float_vectors.h"
#include "audio/noise_suppression.h"

namespace quarnelo::audio {
namespace {

std::uint32_t ChannelsOrOne(std::uint32_t channels) { return channels == 0 ? 1 : channels; }

// Gate, compressor and limiter take a block in runs of this many frames: the work without a
// dependency from one frame to the next (peaks, decibels, gains, scaling) runs over whole arrays,
// which the compiler vectorises, and only the processor's own recursion is a serial loop. That
// loop bounds the processor, so each one-pole step is written x c + t (1 - c), with 1 - c kept
// and t (1 - c) known ahead: the next frame waits for one product and one addition, instead of the
// subtraction, product and addition of (x - t) c + t.
constexpr std::size_t kRunFrames = 128;
using RunBuffer = std::array<float, kRunFrames>;

// The detector shared by the channels of each frame: its largest magnitude.
void FramePeaks(const float* samples, std::size_t frames, std::uint32_t channels, float* peaks) {
  if (channels == 2) {
    for (std::size_t f = 0; f < frames; ++f) {
      peaks[f] = std::max(std::fabs(samples[2 * f]), std::fabs(samples[2 * f + 1]));
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    float peak = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) {
      peak = std::max(peak, std::fabs(samples[f * channels + c]));
    }
    peaks[f] = peak;
  }
}

// Every channel of frame f is multiplied by gains[f].
void ScaleFrames(float* samples, std::size_t frames, std::uint32_t channels, const float* gains) {
  if (channels == 2) {
    for (std::size_t f = 0; f < frames; ++f) {
      samples[2 * f] *= gains[f];
      samples[2 * f + 1] *= gains[f];
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) samples[f * channels + c] *= gains[f];
  }
}

// Runs the block through `to_gains` in runs of kRunFrames: it receives each run's frame peaks and
// turns them into the frames' gains in place; every channel of each frame is then multiplied by
// its gain.
template <typename ToGains>
void ApplyFrameGains(float* samples, std::size_t frames, std::uint32_t channels,
                     RunBuffer& values, ToGains&& to_gains) {
  for (std::size_t at = 0; at < frames; at += kRunFrames) {
    const std::size_t n = std::min(kRunFrames, frames - at);
    float* run = samples + at * channels;
    FramePeaks(run, n, channels, values.data());
    to_gains(values.data(), n);
    ScaleFrames(run, n, channels, values.data());
  }
}

// LinearToDb of a magnitude (x >= 0) without a library call, so that a loop of them vectorises:
// x = 2^e m with m in [sqrt(1/2), sqrt(2)), and ln m = 2 atanh(s), s = (m - 1) / (m + 1), by its
// series up to s^9 (|s| < 0.172, so the first term left out is below 1e-9). Agrees with a double
// precision 20 log10 within 2e-5 dB from -140 dB up, as closely as LinearToDb itself.
float MagnitudeToDb(float x) {
  x = std::max(x, 1e-7f);
  const auto bits = std::bit_cast<std::uint32_t>(x);
  constexpr std::uint32_t kSqrtHalf = 0x3f3504f3;  // the bits of sqrt(1/2)
  const std::int32_t e = static_cast<std::int32_t>(bits - kSqrtHalf) >> 23;
  const float m = std::bit_cast<float>(bits - (static_cast<std::uint32_t>(e) << 23));
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  const float later_terms = 2.0f / 5.0f + s2 * (2.0f / 7.0f + s2 * (2.0f / 9.0f));
  const float ln_m = s * (2.0f + s2 * (2.0f / 3.0f + s2 * later_terms));
  return static_cast<float>(e) * 6.02059991f + ln_m * 8.68588964f;  // 20 log10 2, 20 / ln 10
}

// DbToLinear without a library call, for the same reason: 10^(d/20) = 2^y = 2^n e^(z), with n the
// integer nearest to y and z = (y - n) ln 2 in [-0.35, 0.35], e^z by its series up to z^7. Results
// below 2^-126 (about -759 dB) are not needed and end there. Agrees with a double precision
// 10^(d/20) within a relative 2e-6 from -200 to +60 dB (DbToLinear: 1e-6).
float DbToMagnitude(float db) {
  const float y = std::clamp(db * 0.166096404f, -126.0f, 126.0f);  // log2(10) / 20
  const float n = (y + 12582912.0f) - 12582912.0f;  // 1.5 x 2^23: rounds to the nearest integer
  const float z = (y - n) * 0.693147181f;
  const float later_terms = 1.0f / 120.0f + z * (1.0f / 720.0f + z * (1.0f / 5040.0f));
  const float e_z =
      1.0f + z * (1.0f + z * (0.5f + z * (1.0f / 6.0f + z * (1.0f / 24.0f + z * later_terms))));
  const auto exponent = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
  return e_z * std::bit_cast<float>(exponent);
}

class GainProcessor final : public AudioProcessor {
 public:
  GainProcessor(std::uint32_t channels, float gain) : channels_(channels), gain_(gain) {}
  void Process(float* samples, std::size_t frames) override {
    const std::size_t count = frames * channels_;
    for (std::size_t i = 0; i < count; ++i) samples[i] *= gain_;
  }

 private:
  std::uint32_t channels_;
  float gain_;
};

class NoiseGateProcessor final : public AudioProcessor {
 public:
  NoiseGateProcessor(std::uint32_t channels, const NoiseGateSettings& s, float fs)
      : channels_(channels),
        open_(DbToLinear(s.open_db)),
        close_(DbToLinear(s.close_db)),
        attack_(OnePoleCoefficient(s.attack_ms, fs)),
        release_(OnePoleCoefficient(s.release_ms, fs)),
        attack_rest_(1.0f - attack_),
        hold_frames_(static_cast<std::int64_t>(s.hold_ms * 0.001f * fs)) {}

  void Process(float* samples, std::size_t frames) override {
    ApplyFrameGains(samples, frames, channels_, scratch_,
                    [this](float* values, std::size_t n) { Follow(values, n); });
  }

 private:
  // Turns each frame's peak into the gate's gain for that frame. The state lives in locals here:
  // the compiler cannot tell members from the float array it writes.
  void Follow(float* values, std::size_t n) {
    float gain = gain_;
    std::int64_t hold = hold_counter_;
    bool open = open_flag_;
    for (std::size_t f = 0; f < n; ++f) {
      const float peak = values[f];
      if (peak >= open_) {
        hold = hold_frames_;
        open = true;
      } else if (peak < close_) {
        if (hold > 0) {
          --hold;
        } else {
          open = false;
        }
      }
      // Towards 1 with the attack while open, towards 0 with the release while closed (the
      // gain never leaves [0, 1]).
      gain = open ? gain * attack_ + attack_rest_ : gain * release_;
      values[f] = gain;
    }
    gain_ = gain;
    hold_counter_ = hold;
    open_flag_ = open;
  }

  std::uint32_t channels_;
  float open_;
  float close_;
  float attack_;
  float release_;
  float attack_rest_;  // 1 - attack_
  std::int64_t hold_frames_;
  float gain_ = 0.0f;
  std::int64_t hold_counter_ = 0;
  bool open_flag_ = false;
  RunBuffer scratch_{};
};

class CompressorProcessor final : public AudioProcessor {
 public:
  CompressorProcessor(std::uint32_t channels, const CompressorSettings& s, float fs)
      : channels_(channels),
        threshold_db_(s.threshold_db),
        slope_(1.0f - 1.0f / std::max(1.0f, s.ratio)),
        attack_(OnePoleCoefficient(s.attack_ms, fs)),
        release_(OnePoleCoefficient(s.release_ms, fs)),
        attack_rest_(1.0f - attack_),
        release_rest_(1.0f - release_),
        makeup_(DbToLinear(s.makeup_db)) {}

  void Process(float* samples, std::size_t frames) override {
    ApplyFrameGains(samples, frames, channels_, scratch_, [this](float* values, std::size_t n) {
      // The gain reduction each frame asks for, in dB (never positive).
      for (std::size_t f = 0; f < n; ++f) {
        values[f] = 0.0f - std::max(MagnitudeToDb(values[f]) - threshold_db_, 0.0f) * slope_;
      }
      Follow(values, n);
      for (std::size_t f = 0; f < n; ++f) values[f] = DbToMagnitude(values[f]) * makeup_;
    });
  }

 private:
  // Turns each frame's target into the smoothed envelope in dB.
  void Follow(float* values, std::size_t n) {
    float envelope = envelope_db_;
    // Above the target the attack applies, else the release. Both steps end between the
    // envelope and the target, the one with the smaller coefficient nearer the target: with
    // attack <= release the attack step is the lower of the two above the target and the release
    // step the lower below it, so the step taken is always the lower (with attack > release, the
    // higher). A choice by the envelope's side would be a branch that a noisy signal mispredicts.
    if (attack_ <= release_) {
      for (std::size_t f = 0; f < n; ++f) {
        const float target = values[f];
        envelope = std::min(envelope * attack_ + target * attack_rest_,
                            envelope * release_ + target * release_rest_);
        values[f] = envelope;
      }
    } else {
      for (std::size_t f = 0; f < n; ++f) {
        const float target = values[f];
        envelope = std::max(envelope * attack_ + target * attack_rest_,
                            envelope * release_ + target * release_rest_);
        values[f] = envelope;
      }
    }
    envelope_db_ = envelope;
  }

  std::uint32_t channels_;
  float threshold_db_;
  float slope_;
  float attack_;
  float release_;
  float attack_rest_;   // 1 - attack_
  float release_rest_;  // 1 - release_
  float makeup_;
  float envelope_db_ = 0.0f;
  RunBuffer scratch_{};
};

class LimiterProcessor final : public AudioProcessor {
 public:
  LimiterProcessor(std::uint32_t channels, const LimiterSettings& s, float fs)
      : channels_(channels),
        threshold_(DbToLinear(s.threshold_db)),
        release_(OnePoleCoefficient(s.release_ms, fs)),
        release_rest_(1.0f - release_) {}

  void Process(float* samples, std::size_t frames) override {
    ApplyFrameGains(samples, frames, channels_, scratch_, [this](float* values, std::size_t n) {
      // threshold / peak above the threshold, else exactly 1 (the threshold over itself).
      for (std::size_t f = 0; f < n; ++f) values[f] = threshold_ / std::max(values[f], threshold_);
      Follow(values, n);
    });
  }

 private:
  // Turns each frame's target into the limiter's gain: down at once, up with the release.
  void Follow(float* values, std::size_t n) {
    float gain = gain_;
    for (std::size_t f = 0; f < n; ++f) {
      const float target = values[f];
      gain = gain > target ? target : gain * release_ + target * release_rest_;
      values[f] = gain;
    }
    gain_ = gain;
  }

  std::uint32_t channels_;
  float threshold_;
  float release_;
  float release_rest_;  // 1 - release_
  float gain_ = 1.0f;
  RunBuffer scratch_{};
};

class EqualiserProcessor final : public AudioProcessor {
 public:
  EqualiserProcessor(std::uint32_t channels, const EqualiserSettings& s, float fs)
      : channels_(channels),
        bands_{LowShelfBiquad(s.low_db, fs), PeakBiquad(s.mid_db, fs),
               HighShelfBiquad(s.high_db, fs)},
        state_(6 * static_cast<std::size_t>(channels), 0.0f) {}

  void Process(float* samples, std::size_t frames) override {
    if (channels_ == 2) {
      RunStereo(samples, frames);
      return;
    }
    for (std::uint32_t c = 0; c < channels_; ++c) RunChannel(samples, frames, c);
  }

 private:
  // The coefficients of one band, as single values or repeated in every lane: b0, a1 and a2 of
  // the band, and c1 = b1 - a1 b0, c2 = b2 - a2 b0 (see Step).
  template <typename T>
  struct Coefficients {
    T b0, c1, c2, a1, a2;
  };

  // Both channels of a frame side by side in a pair of lanes, and the low and mid bands side by
  // side in one vector, the mid band two frames behind: each step takes frame f through the low
  // band and frame f - 2 (through the low band two steps ago) through the mid band, whose output
  // the high band then finishes. One frame behind, the mid band's input would come from the step
  // just before and hold up the whole vector's recursion. Every lane computes what its band would
  // on its own, so the result is the same as band after band; a block starts with the low band of
  // its first two frames alone and ends with the mid band of its last two. The coefficients and
  // filter memories stay in registers for the whole block.
  void RunStereo(float* samples, std::size_t frames) {
    const Coefficients<Floats2> low = Spread<Floats2>(bands_[0]);
    const Coefficients<Floats2> mid = Spread<Floats2>(bands_[1]);
    const Coefficients<Floats2> high = Spread<Floats2>(bands_[2]);
    // state_ holds per channel: low s1 s2, mid s1 s2, high s1 s2.
    Floats2 s[6];
    for (int i = 0; i < 6; ++i) s[i] = Floats2{state_[i], state_[6 + i]};
    const auto finish = [&](float* frame, Floats2 low_out) {
      StoreFloats(frame, Step(high, Step(mid, low_out, s[2], s[3]), s[4], s[5]));
    };
    if (frames < 3) {
      for (std::size_t f = 0; f < frames; ++f) {
        finish(samples + 2 * f, Step(low, LoadFloats<Floats2>(samples + 2 * f), s[0], s[1]));
      }
    } else {
      const Coefficients<Floats4> low_mid{Join(low.b0, mid.b0), Join(low.c1, mid.c1),
                                          Join(low.c2, mid.c2), Join(low.a1, mid.a1),
                                          Join(low.a2, mid.a2)};
      Floats2 behind2 = Step(low, LoadFloats<Floats2>(samples), s[0], s[1]);  // frame f - 2
      Floats2 behind1 = Step(low, LoadFloats<Floats2>(samples + 2), s[0], s[1]);
      Floats4 s1 = Join(s[0], s[2]);  // (low left, low right, mid left, mid right)
      Floats4 s2 = Join(s[1], s[3]);
      for (std::size_t f = 2; f < frames; ++f) {
        const Floats4 out = Step(low_mid, Join(LoadFloats<Floats2>(samples + 2 * f), behind2),
                                 s1, s2);
        behind2 = behind1;
        behind1 = __builtin_shufflevector(out, out, 0, 1);
        const Floats2 mid_out = __builtin_shufflevector(out, out, 2, 3);
        StoreFloats(samples + 2 * (f - 2), Step(high, mid_out, s[4], s[5]));
      }
      s[0] = __builtin_shufflevector(s1, s1, 0, 1);
      s[1] = __builtin_shufflevector(s2, s2, 0, 1);
      s[2] = __builtin_shufflevector(s1, s1, 2, 3);
      s[3] = __builtin_shufflevector(s2, s2, 2, 3);
      finish(samples + 2 * (frames - 2), behind2);
      finish(samples + 2 * (frames - 1), behind1);
    }
    for (int i = 0; i < 6; ++i) {
      state_[i] = s[i][0];
      state_[6 + i] = s[i][1];
    }
  }

  static Floats4 Join(Floats2 a, Floats2 b) { return __builtin_shufflevector(a, b, 0, 1, 2, 3); }

  void RunChannel(float* samples, std::size_t frames, std::uint32_t c) {
    Coefficients<float> q[3];
    float s[6];
    for (int band = 0; band < 3; ++band) q[band] = Spread<float>(bands_[band]);
    std::copy_n(&state_[6 * static_cast<std::size_t>(c)], 6, s);
    for (std::size_t f = 0; f < frames; ++f) {
      float& sample = samples[f * channels_ + c];
      float x = sample;
      for (int band = 0; band < 3; ++band) x = Step(q[band], x, s[2 * band], s[2 * band + 1]);
      sample = x;
    }
    std::copy_n(s, 6, &state_[6 * static_cast<std::size_t>(c)]);
  }

  // c1 and c2 from the products in double, which are exact, so each is rounded once.
  template <typename T>
  static Coefficients<T> Spread(const Biquad& b) {
    const auto c1 = static_cast<float>(double{b.b1} - double{b.a1} * double{b.b0});
    const auto c2 = static_cast<float>(double{b.b2} - double{b.a2} * double{b.b0});
    return {T{} + b.b0, T{} + c1, T{} + c2, T{} + b.a1, T{} + b.a2};
  }

  // Transposed direct form II with the output substituted into the state updates:
  //   y = b0 x + s1,  s1' = b1 x - a1 y + s2 = c1 x + s2 - a1 s1,  s2' = b2 x - a2 y = c2 x - a2 s1.
  // The states then depend on the previous ones through one product and one subtraction each,
  // instead of waiting for y: the recursion that bounds the loop is half as long. A flat band
  // (b0 1, the rest 0) stays an exact copy.
  template <typename T>
  static T Step(const Coefficients<T>& q, T x, T& s1, T& s2) {
    const T y = q.b0 * x + s1;
    const T s1_next = (q.c1 * x + s2) - q.a1 * s1;
    s2 = q.c2 * x - q.a2 * s1;
    s1 = s1_next;
    return y;
  }

  std::uint32_t channels_;
  Biquad bands_[3];
  std::vector<float> state_;  // per channel: low s1 s2, mid s1 s2, high s1 s2
};

class DelayProcessor final : public AudioProcessor {
 public:
  DelayProcessor(std::uint32_t channels, float ms, float fs)
      : channels_(channels),
        length_(static_cast<std::uint64_t>(std::max(ms * 0.001f * fs, 1.0f))),
        ring_(length_ * channels, 0.0f),
        bypass_(ms <= 0.0f) {}

  // Exchanges the block with the ring in runs up to the ring's end.
  void Process(float* samples, std::size_t frames) override {
    if (bypass_) return;
    for (std::size_t f = 0; f < frames;) {
      const std::size_t n = std::min<std::uint64_t>(frames - f, length_ - position_);
      std::swap_ranges(samples + f * channels_, samples + (f + n) * channels_,
                       ring_.begin() + static_cast<std::ptrdiff_t>(position_ * channels_));
      position_ += n;
      if (position_ == length_) position_ = 0;
      f += n;
    }
  }

 private:
  std::uint32_t channels_;
  std::uint64_t length_;
  std::vector<float> ring_;
  std::uint64_t position_ = 0;
  bool bypass_;
};

}  // namespace

std::unique_ptr<AudioProcessor> CreateAudioProcessor(const AudioFilterSpec& spec,
                                                     std::uint32_t sample_rate,
                                                     std::uint32_t channels) {
  const std::uint32_t ch = ChannelsOrOne(channels);
  const auto fs = static_cast<float>(sample_rate);
  switch (spec.kind) {
    case AudioFilterKind::kGain:
      return std::make_unique<GainProcessor>(ch, DbToLinear(ParseGainDb(spec.params)));
    case AudioFilterKind::kNoiseGate:
      return std::make_unique<NoiseGateProcessor>(ch, ParseNoiseGateSettings(spec.params), fs);
    case AudioFilterKind::kNoiseSuppression:
      return CreateNoiseSuppressionProcessor(ParseNoiseSuppressionAmount(spec.params), ch);
    case AudioFilterKind::kCompressor:
      return std::make_unique<CompressorProcessor>(ch, ParseCompressorSettings(spec.params), fs);
    case AudioFilterKind::kLimiter:
      return std::make_unique<LimiterProcessor>(ch, ParseLimiterSettings(spec.params), fs);
    case AudioFilterKind::kEqualiser:
      return std::make_unique<EqualiserProcessor>(ch, ParseEqualiserSettings(spec.params), fs);
    case AudioFilterKind::kDelay:
      return std::make_unique<DelayProcessor>(ch, ParseDelayMs(spec.params), fs);
    default:
      return nullptr;
  }
}

}  // namespace quarnelo::audio
