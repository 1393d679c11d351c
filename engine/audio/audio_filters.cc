/*
 * Turns a track's filter entries into settings and coefficients, and runs the resulting processors
 * in list order. Each key constant feeds both the default text and the parsers, so the two draw on
 * the same defaults. The chain hands each enabled entry to CreateAudioProcessor, which reads the
 * parameter text through the parsers here. ValidateAudioFilters stands apart: Configure does not
 * call it, and merely leaves out an entry for which no processor is built. Configure must run
 * before Process, as it alone fills the chain.
 */
#include "audio/audio_filters.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/parameter_text.h"

namespace quarnelo::audio {
namespace {

struct KindRow {
  AudioFilterKind kind;
  std::string_view name;
};

// Both name lookups scan this table, so a kind and its name convert back and forth. A further kind
// also needs the bound in IsKnownAudioFilterKind and a case in DefaultAudioFilterParams.
constexpr std::array<KindRow, 7> kKinds = {{
    {AudioFilterKind::kNoiseGate, "noise_gate"},
    {AudioFilterKind::kNoiseSuppression, "noise_suppression"},
    {AudioFilterKind::kCompressor, "compressor"},
    {AudioFilterKind::kLimiter, "limiter"},
    {AudioFilterKind::kEqualiser, "equaliser"},
    {AudioFilterKind::kDelay, "delay"},
    {AudioFilterKind::kGain, "gain"},
}};

// One settings key: its name, default and bounds.
struct Key {
  std::string_view name;
  float fallback;
  float lo;
  float hi;
};

// Names such as "attack" and "release" recur with other defaults and bounds; they do not clash,
// because each entry's text is read only with the keys of its own kind.
constexpr Key kGateOpen{"open", -35.0f, -80.0f, 0.0f};
constexpr Key kGateClose{"close", -45.0f, -80.0f, 0.0f};
constexpr Key kGateAttack{"attack", 25.0f, 0.0f, 500.0f};
constexpr Key kGateHold{"hold", 200.0f, 0.0f, 2000.0f};
constexpr Key kGateRelease{"release", 150.0f, 0.0f, 2000.0f};
constexpr Key kSuppressionAmount{"amount", 0.7f, 0.0f, 1.0f};
constexpr Key kCompThreshold{"threshold", -18.0f, -60.0f, 0.0f};
// The lower bound of 1 keeps the compressor's slope, 1 - 1/ratio, from going negative. At the
// default 4 the slope is 0.75, so a peak 12 dB over the threshold asks for 9 dB of reduction.
constexpr Key kCompRatio{"ratio", 4.0f, 1.0f, 32.0f};
constexpr Key kCompAttack{"attack", 6.0f, 0.0f, 200.0f};
constexpr Key kCompRelease{"release", 60.0f, 5.0f, 1000.0f};
constexpr Key kCompMakeup{"makeup", 0.0f, 0.0f, 30.0f};
constexpr Key kLimThreshold{"threshold", -6.0f, -30.0f, 0.0f};
constexpr Key kLimRelease{"release", 60.0f, 5.0f, 1000.0f};
constexpr Key kEqLow{"low", 0.0f, -20.0f, 20.0f};
constexpr Key kEqMid{"mid", 0.0f, -20.0f, 20.0f};
constexpr Key kEqHigh{"high", 0.0f, -20.0f, 20.0f};
// The upper bound also limits memory: 2000 ms at 48000 Hz is a ring of about 96000 frames per
// channel.
constexpr Key kDelayMs{"ms", 0.0f, 0.0f, 2000.0f};
constexpr Key kGainDb{"db", 0.0f, -60.0f, 30.0f};

// Only a failed parse gives the default; a number out of range goes to the nearer bound, so a
// ratio of 0.5 becomes 1, not 4.
float Read(std::string_view params, const Key& key) {
  float value = 0.0f;
  if (!ParseFloatParam(params, key.name, value)) return key.fallback;
  return ClampFloat(value, key.lo, key.hi);
}

// Joins the keys in array order; the equaliser's three give "low=0&mid=0&high=0".
template <std::size_t N>
std::string DefaultText(const std::array<Key, N>& keys) {
  std::string text;
  for (const Key& key : keys) {
    if (!text.empty()) text += '&';
    text.append(key.name);
    text += '=';
    text += FormatFilterNumber(key.fallback);
  }
  return text;
}

// Dividing by a0 here, once, spares the per-sample step a division; a0 must not be zero.
Biquad Normalise(float b0, float b1, float b2, float a0, float a1, float a2) {
  return Biquad{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

struct BandTerms {
  float a;   // 10^(G/40)
  float cs;  // cos w0
  float sn;  // sin w0
};

// The divisor is 40, not 20, because the filters reach their full gain as a squared: 20 dB gives a
// = 3.162 and a * a = 10.
BandTerms Terms(float gain_db, float frequency, float sample_rate) {
  const float two_pi_f0 = 6.28318530717958647692f * frequency;
  const float w0 = two_pi_f0 / sample_rate;
  return BandTerms{std::pow(10.0f, gain_db / 40.0f), std::cos(w0), std::sin(w0)};
}

// This is 2 sqrt(a) alpha, where a shelf slope of 1 reduces alpha to sin(w0) / 2 * sqrt(2).
float ShelfBeta(const BandTerms& t) {
  return t.sn * 0.5f * std::sqrt(2.0f) * 2.0f * std::sqrt(t.a);
}

}  // namespace

AudioFilterKind ParseAudioFilterKind(std::string_view text) {
  for (const KindRow& row : kKinds) {
    if (row.name == text) return row.kind;
  }
  return AudioFilterKind::kNone;
}

std::string AudioFilterKindName(AudioFilterKind kind) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return std::string(row.name);
  }
  return {};
}

// Relies on the known kinds being numbered 1 to 7 without a gap.
bool IsKnownAudioFilterKind(AudioFilterKind kind) {
  const auto value = static_cast<std::int32_t>(kind);
  return value >= 1 && value <= 7;
}

std::string DefaultAudioFilterParams(AudioFilterKind kind) {
  switch (kind) {
    case AudioFilterKind::kNoiseGate:
      return DefaultText(std::array{kGateOpen, kGateClose, kGateAttack, kGateHold, kGateRelease});
    case AudioFilterKind::kNoiseSuppression:
      return DefaultText(std::array{kSuppressionAmount});
    case AudioFilterKind::kCompressor:
      return DefaultText(
          std::array{kCompThreshold, kCompRatio, kCompAttack, kCompRelease, kCompMakeup});
    case AudioFilterKind::kLimiter:
      return DefaultText(std::array{kLimThreshold, kLimRelease});
    case AudioFilterKind::kEqualiser:
      return DefaultText(std::array{kEqLow, kEqMid, kEqHigh});
    case AudioFilterKind::kDelay:
      return DefaultText(std::array{kDelayMs});
    case AudioFilterKind::kGain:
      return DefaultText(std::array{kGainDb});
    default:
      return {};
  }
}

Status ValidateAudioFilters(const std::vector<AudioFilterSpec>& filters) {
  if (filters.size() > kMaxAudioFilters) {
    return Error("audio.too_many_filters",
                 "A track can carry at most " + std::to_string(kMaxAudioFilters) + " filters");
  }
  // Disabled entries are tested too. Empty or repeated identifiers pass, since only their length
  // is checked.
  for (const AudioFilterSpec& filter : filters) {
    if (!IsKnownAudioFilterKind(filter.kind)) {
      return Error("audio.unknown_filter", "That kind of filter does not exist");
    }
    if (filter.params.size() > kMaxAudioFilterParamsBytes) {
      return Error("audio.filter_params_too_long", "Those filter settings are too long to be real");
    }
    if (filter.filter_id.size() > kMaxAudioFilterIdBytes) {
      return Error("audio.filter_id_too_long", "A filter identifier can be at most " +
                                                   std::to_string(kMaxAudioFilterIdBytes) +
                                                   " bytes long");
    }
  }
  return {};
}

float DbToLinear(float db) { return std::pow(10.0f, db / 20.0f); }

float LinearToDb(float x) { return 20.0f * std::log10(std::max(std::fabs(x), 1e-7f)); }

// The result is the share of the old value kept per frame, so after `ms` about 63% of a step is
// covered. 6 ms at 48000 Hz is 288 frames and gives about 0.9965. A time of 0 keeps nothing, which
// makes the change immediate and avoids dividing by zero.
float OnePoleCoefficient(float ms, float sample_rate) {
  if (ms <= 0.0f) return 0.0f;
  return std::exp(-1.0f / (ms * 0.001f * sample_rate));
}

std::string FormatFilterNumber(float value) {
  // The longest finite float takes 45 characters here: a sign, 39 digits, the point and four
  // decimals.
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::string();
  // The point stops the stripping, so the zeros of a whole number survive: "200.0000" becomes
  // "200." and then "200".
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text.empty() ? "0" : text;
}

NoiseGateSettings ParseNoiseGateSettings(std::string_view params) {
  NoiseGateSettings s;
  s.open_db = Read(params, kGateOpen);
  s.close_db = Read(params, kGateClose);
  s.attack_ms = Read(params, kGateAttack);
  s.hold_ms = Read(params, kGateHold);
  s.release_ms = Read(params, kGateRelease);
  // Swapping comes after defaults and clamping, so one key can cause it: "open=-60" alone meets
  // the default close of -45 and yields open -45, close -60. The gate holds its state for peaks
  // between the two levels, which needs open to be no lower than close.
  if (s.close_db > s.open_db) std::swap(s.open_db, s.close_db);
  return s;
}

CompressorSettings ParseCompressorSettings(std::string_view params) {
  // The values are matched by position, so their order must follow the members of
  // CompressorSettings.
  return CompressorSettings{Read(params, kCompThreshold), Read(params, kCompRatio),
                            Read(params, kCompAttack), Read(params, kCompRelease),
                            Read(params, kCompMakeup)};
}

LimiterSettings ParseLimiterSettings(std::string_view params) {
  return LimiterSettings{Read(params, kLimThreshold), Read(params, kLimRelease)};
}

EqualiserSettings ParseEqualiserSettings(std::string_view params) {
  return EqualiserSettings{Read(params, kEqLow), Read(params, kEqMid), Read(params, kEqHigh)};
}

float ParseNoiseSuppressionAmount(std::string_view params) {
  return Read(params, kSuppressionAmount);
}
float ParseDelayMs(std::string_view params) { return Read(params, kDelayMs); }
float ParseGainDb(std::string_view params) { return Read(params, kGainDb); }

// Gain is a squared at 0 Hz and falls to 1 towards the top. At 0 dB, b1 and b2 are not zero but
// equal a1 and a2, and the equaliser's step cancels them exactly.
Biquad LowShelfBiquad(float gain_db, float sample_rate) {
  const BandTerms t = Terms(gain_db, 200.0f, sample_rate);
  const float a = t.a;
  const float beta = ShelfBeta(t);
  const float a0 = (a + 1) + (a - 1) * t.cs + beta;
  return Normalise(a * ((a + 1) - (a - 1) * t.cs + beta), 2 * a * ((a - 1) - (a + 1) * t.cs),
                   a * ((a + 1) - (a - 1) * t.cs - beta), a0, -2 * ((a - 1) + (a + 1) * t.cs),
                   (a + 1) + (a - 1) * t.cs - beta);
}

Biquad PeakBiquad(float gain_db, float sample_rate) {
  const BandTerms t = Terms(gain_db, 1500.0f, sample_rate);
  // 1.8 is twice the Q of 0.9. Since alpha is multiplied by a above and divided by it below, a cut
  // is the exact inverse of the boost of the same size.
  const float alpha = t.sn / 1.8f;
  const float a0 = 1 + alpha / t.a;
  return Normalise(1 + alpha * t.a, -2 * t.cs, 1 - alpha * t.a, a0, -2 * t.cs, 1 - alpha / t.a);
}

// The low shelf mirrored in frequency: the sign of cos w0 flips throughout, as do those of b1 and
// a1.
Biquad HighShelfBiquad(float gain_db, float sample_rate) {
  const BandTerms t = Terms(gain_db, 5000.0f, sample_rate);
  const float a = t.a;
  const float beta = ShelfBeta(t);
  const float a0 = (a + 1) - (a - 1) * t.cs + beta;
  return Normalise(a * ((a + 1) + (a - 1) * t.cs + beta), -2 * a * ((a - 1) + (a + 1) * t.cs),
                   a * ((a + 1) + (a - 1) * t.cs - beta), a0, 2 * ((a - 1) - (a + 1) * t.cs),
                   (a + 1) - (a - 1) * t.cs - beta);
}

void AudioFilterChain::Configure(std::vector<AudioFilterSpec> filters, std::uint32_t sample_rate,
                                 std::uint32_t channels) {
  // Returning early keeps envelopes, filter memories and delay rings running; a rebuild restarts
  // them all, even when only one entry changed.
  if (Matches(filters, sample_rate, channels)) return;
  filters_ = std::move(filters);
  sample_rate_ = sample_rate;
  channels_ = channels;
  processors_.clear();
  // Loops over the member because the parameter has been moved from.
  for (const AudioFilterSpec& filter : filters_) {
    if (!filter.enabled) continue;
    // Null results are dropped here, so Process can call each processor without a test.
    if (auto processor = CreateAudioProcessor(filter, sample_rate, channels)) {
      processors_.push_back(std::move(processor));
    }
  }
}

bool AudioFilterChain::Matches(const std::vector<AudioFilterSpec>& filters,
                               std::uint32_t sample_rate, std::uint32_t channels) const {
  // The size test must come first, as the loop indexes both lists with one counter.
  if (sample_rate != sample_rate_ || channels != channels_ || filters.size() != filters_.size()) {
    return false;
  }
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const AudioFilterSpec& a = filters[i];
    const AudioFilterSpec& b = filters_[i];
    // Parameters are compared as text, so "db=3" and "db=3.0" count as different and cause a
    // rebuild.
    if (a.filter_id != b.filter_id || a.kind != b.kind || a.params != b.params ||
        a.enabled != b.enabled) {
      return false;
    }
  }
  return true;
}

// Each processor works on the output of the one before, so a gain ahead of a limiter is limited
// and one after it is not. The block must have the channel count given to Configure.
void AudioFilterChain::Process(float* samples, std::size_t frames) {
  for (auto& processor : processors_) processor->Process(samples, frames);
}

}  // namespace quarnelo::audio
