// The six processors of the filter kinds other than noise suppression, and the factory.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_filters.h"
#include "audio/noise_suppression.h"

namespace quarnelo::audio {
namespace {

std::uint32_t ChannelsOrOne(std::uint32_t channels) { return channels == 0 ? 1 : channels; }

// The detector shared by the channels of a frame: its largest magnitude.
float FramePeak(const float* frame, std::uint32_t channels) {
  float peak = 0.0f;
  for (std::uint32_t c = 0; c < channels; ++c) peak = std::max(peak, std::fabs(frame[c]));
  return peak;
}

void ScaleFrame(float* frame, std::uint32_t channels, float gain) {
  for (std::uint32_t c = 0; c < channels; ++c) frame[c] *= gain;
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
        hold_frames_(static_cast<std::int64_t>(s.hold_ms * 0.001f * fs)) {}

  void Process(float* samples, std::size_t frames) override {
    for (std::size_t f = 0; f < frames; ++f) {
      float* frame = samples + f * channels_;
      const float peak = FramePeak(frame, channels_);
      if (peak >= open_) {
        hold_counter_ = hold_frames_;
        open_flag_ = true;
      } else if (peak < close_) {
        if (hold_counter_ > 0) {
          --hold_counter_;
        } else {
          open_flag_ = false;
        }
      }
      const float target = open_flag_ ? 1.0f : 0.0f;
      const float coefficient = target > gain_ ? attack_ : release_;
      gain_ = (gain_ - target) * coefficient + target;
      ScaleFrame(frame, channels_, gain_);
    }
  }

 private:
  std::uint32_t channels_;
  float open_;
  float close_;
  float attack_;
  float release_;
  std::int64_t hold_frames_;
  float gain_ = 0.0f;
  std::int64_t hold_counter_ = 0;
  bool open_flag_ = false;
};

class CompressorProcessor final : public AudioProcessor {
 public:
  CompressorProcessor(std::uint32_t channels, const CompressorSettings& s, float fs)
      : channels_(channels),
        threshold_db_(s.threshold_db),
        slope_(1.0f - 1.0f / std::max(1.0f, s.ratio)),
        attack_(OnePoleCoefficient(s.attack_ms, fs)),
        release_(OnePoleCoefficient(s.release_ms, fs)),
        makeup_(DbToLinear(s.makeup_db)) {}

  void Process(float* samples, std::size_t frames) override {
    for (std::size_t f = 0; f < frames; ++f) {
      float* frame = samples + f * channels_;
      const float over = LinearToDb(FramePeak(frame, channels_)) - threshold_db_;
      const float target = over > 0.0f ? -over * slope_ : 0.0f;
      const float coefficient = envelope_db_ > target ? attack_ : release_;
      envelope_db_ = (envelope_db_ - target) * coefficient + target;
      ScaleFrame(frame, channels_, DbToLinear(envelope_db_) * makeup_);
    }
  }

 private:
  std::uint32_t channels_;
  float threshold_db_;
  float slope_;
  float attack_;
  float release_;
  float makeup_;
  float envelope_db_ = 0.0f;
};

class LimiterProcessor final : public AudioProcessor {
 public:
  LimiterProcessor(std::uint32_t channels, const LimiterSettings& s, float fs)
      : channels_(channels),
        threshold_(DbToLinear(s.threshold_db)),
        release_(OnePoleCoefficient(s.release_ms, fs)) {}

  void Process(float* samples, std::size_t frames) override {
    for (std::size_t f = 0; f < frames; ++f) {
      float* frame = samples + f * channels_;
      const float peak = FramePeak(frame, channels_);
      const float target = peak > threshold_ ? threshold_ / peak : 1.0f;
      if (gain_ > target) {
        gain_ = target;
      } else {
        gain_ = (gain_ - target) * release_ + target;
      }
      ScaleFrame(frame, channels_, gain_);
    }
  }

 private:
  std::uint32_t channels_;
  float threshold_;
  float release_;
  float gain_ = 1.0f;
};

class EqualiserProcessor final : public AudioProcessor {
 public:
  EqualiserProcessor(std::uint32_t channels, const EqualiserSettings& s, float fs)
      : channels_(channels),
        bands_{LowShelfBiquad(s.low_db, fs), PeakBiquad(s.mid_db, fs),
               HighShelfBiquad(s.high_db, fs)},
        state_(6 * static_cast<std::size_t>(channels), 0.0f) {}

  void Process(float* samples, std::size_t frames) override {
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint32_t c = 0; c < channels_; ++c) {
        float x = samples[f * channels_ + c];
        float* s = &state_[6 * static_cast<std::size_t>(c)];
        for (int band = 0; band < 3; ++band) x = Run(bands_[band], x, s[2 * band], s[2 * band + 1]);
        samples[f * channels_ + c] = x;
      }
    }
  }

 private:
  // Transposed direct form II.
  static float Run(const Biquad& q, float x, float& s1, float& s2) {
    const float y = q.b0 * x + s1;
    s1 = q.b1 * x - q.a1 * y + s2;
    s2 = q.b2 * x - q.a2 * y;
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

  void Process(float* samples, std::size_t frames) override {
    if (bypass_) return;
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint32_t c = 0; c < channels_; ++c) {
        std::swap(samples[f * channels_ + c], ring_[position_ * channels_ + c]);
      }
      position_ = (position_ + 1) % length_;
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
