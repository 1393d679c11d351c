// Audio filters of a mixer track: the filter vocabulary (kinds, names, parameter text and its
// defaults), the admission test of a track's filter list, the processors built from the entries,
// and the per-track chain that the mix thread runs on every block.
//
// Thread-safety: the free functions are pure and callable from any thread (the mixer runs the
// admission test before it takes its own lock). A processor and a chain belong to one thread (the
// mix thread); they take no locks.
//
// Numbers: all processing is single precision, in place, on interleaved samples. Settings never
// fail: a missing, malformed or out-of-range value falls back to its default or is clamped.
// `Process` allocates nothing; every buffer is sized when the processor is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo::audio {

// The same numbers as the control schema's filter kinds.
enum class AudioFilterKind : std::int32_t {
  kNone = 0,
  kNoiseGate = 1,
  kNoiseSuppression = 2,
  kCompressor = 3,
  kLimiter = 4,
  kEqualiser = 5,
  kDelay = 6,
  kGain = 7,
};

// One filter entry of a mixer track.
struct AudioFilterSpec {
  std::string filter_id;  // the mixer gives an empty one a new UUID
  AudioFilterKind kind = AudioFilterKind::kNone;
  std::string params;     // key=value pairs joined by "&"
  bool enabled = false;
};

// Limits of a track's filter list.
inline constexpr std::size_t kMaxAudioFilters = 8;
inline constexpr std::size_t kMaxAudioFilterParamsBytes = 512;
// The engine's own filter ids are 36-byte UUIDs; a client's may be longer, not unbounded.
inline constexpr std::size_t kMaxAudioFilterIdBytes = 64;

// "noise_gate", "noise_suppression", "compressor", "limiter", "equaliser", "delay", "gain"
// (exact, case-sensitive) to kinds 1 to 7; any other text gives kNone.
[[nodiscard]] AudioFilterKind ParseAudioFilterKind(std::string_view text);
// The name text of kinds 1 to 7; "" for any other value.
[[nodiscard]] std::string AudioFilterKindName(AudioFilterKind kind);
[[nodiscard]] bool IsKnownAudioFilterKind(AudioFilterKind kind);
// The kind's default parameter text, every key in its order ("db=0", "amount=0.7", ...); "" for
// any other value.
[[nodiscard]] std::string DefaultAudioFilterParams(AudioFilterKind kind);

// Admission test of a whole list, first failure wins: more than 8 entries
// "audio.too_many_filters" ("A track can carry at most 8 filters"); then entry by entry, the kind
// before the lengths: kind outside 1..7 "audio.unknown_filter", params over 512 bytes
// "audio.filter_params_too_long", a filter_id over 64 bytes "audio.filter_id_too_long" ("A filter
// identifier can be at most 64 bytes long"). Parameter values are not looked at. Windows code 0.
[[nodiscard]] Status ValidateAudioFilters(const std::vector<AudioFilterSpec>& filters);

// Shared arithmetic. DbToLinear: 10^(d/20). LinearToDb: 20 log10(max(|x|, 1e-7)), never below
// -140. OnePoleCoefficient: 0 for ms <= 0, else exp(-1 / (ms * 0.001 * sample_rate)).
[[nodiscard]] float DbToLinear(float db);
[[nodiscard]] float LinearToDb(float x);
[[nodiscard]] float OnePoleCoefficient(float ms, float sample_rate);

// The number with four decimals, then trailing zeros and a trailing "." removed; "" becomes "0".
// -35 gives "-35", 0.7 "0.7", -0.00001 "-0". Locale-free.
[[nodiscard]] std::string FormatFilterNumber(float value);

// Settings read from a parameter text: each parser starts from the defaults, reads its keys and
// clamps every value found (NaN gives the lower bound).
struct NoiseGateSettings {
  float open_db = -35.0f;
  float close_db = -45.0f;
  float attack_ms = 25.0f;
  float hold_ms = 200.0f;
  float release_ms = 150.0f;
};
struct CompressorSettings {
  float threshold_db = -18.0f;
  float ratio = 4.0f;
  float attack_ms = 6.0f;
  float release_ms = 60.0f;
  float makeup_db = 0.0f;
};
struct LimiterSettings {
  float threshold_db = -6.0f;
  float release_ms = 60.0f;
};
struct EqualiserSettings {
  float low_db = 0.0f;
  float mid_db = 0.0f;
  float high_db = 0.0f;
};
// The noise gate also swaps open and close when close is the greater.
[[nodiscard]] NoiseGateSettings ParseNoiseGateSettings(std::string_view params);
[[nodiscard]] CompressorSettings ParseCompressorSettings(std::string_view params);
[[nodiscard]] LimiterSettings ParseLimiterSettings(std::string_view params);
[[nodiscard]] EqualiserSettings ParseEqualiserSettings(std::string_view params);
[[nodiscard]] float ParseNoiseSuppressionAmount(std::string_view params);  // 0..1, default 0.7
[[nodiscard]] float ParseDelayMs(std::string_view params);                 // 0..2000, default 0
[[nodiscard]] float ParseGainDb(std::string_view params);                  // -60..30, default 0

// Five coefficients normalised by a0; the default is the identity.
struct Biquad {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
};
// The equaliser's bands (cookbook formulas, shelf slope 1): low shelf at 200 Hz, peak at 1500 Hz
// with Q 0.9, high shelf at 5000 Hz; `gain_db` 0 gives the identity.
[[nodiscard]] Biquad LowShelfBiquad(float gain_db, float sample_rate);
[[nodiscard]] Biquad PeakBiquad(float gain_db, float sample_rate);
[[nodiscard]] Biquad HighShelfBiquad(float gain_db, float sample_rate);

// A processor works in place on `frames` interleaved frames of the channel count it was built
// for, carrying its state from block to block.
class AudioProcessor {
 public:
  virtual ~AudioProcessor() = default;
  virtual void Process(float* samples, std::size_t frames) = 0;
};

// Builds the processor of the entry's kind from its parameter text (`enabled` and `filter_id` are
// ignored); a channel count of 0 is read as 1. Kinds outside 1..7 give null. Never fails otherwise.
[[nodiscard]] std::unique_ptr<AudioProcessor> CreateAudioProcessor(const AudioFilterSpec& spec,
                                                                   std::uint32_t sample_rate,
                                                                   std::uint32_t channels);

// The processors of one track, in entry order.
class AudioFilterChain {
 public:
  // Keeps the processors and their state when the rate, the channel count and every entry
  // (filter_id, kind, params, enabled, byte for byte) equal the stored ones; otherwise stores the
  // new list and rebuilds every processor, one per enabled entry that has one.
  void Configure(std::vector<AudioFilterSpec> filters, std::uint32_t sample_rate,
                 std::uint32_t channels);
  // Runs every processor in order on the block.
  void Process(float* samples, std::size_t frames);
  [[nodiscard]] bool IsEmpty() const { return processors_.empty(); }

 private:
  [[nodiscard]] bool Matches(const std::vector<AudioFilterSpec>& filters,
                             std::uint32_t sample_rate, std::uint32_t channels) const;

  std::vector<AudioFilterSpec> filters_;
  std::vector<std::unique_ptr<AudioProcessor>> processors_;
  std::uint32_t sample_rate_ = 0;
  std::uint32_t channels_ = 0;
};

}  // namespace quarnelo::audio
