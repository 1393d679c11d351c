/*
 * Checks the audio filters from their text parameters up to a running chain. The first tests cover
 * the plain functions: kind names, number formatting, validation, parameter parsing and decibel
 * arithmetic. The processor tests then build a filter from a kind and a parameter string, run
 * interleaved float samples through it in place, and compare the result with values worked out in
 * the test. Processors carry state from one Process call to the next, so tests that need a clean
 * start build a new one. The last tests check when a chain keeps that state across Configure and
 * when it starts afresh.
 */
#include "audio/audio_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace quarnelo::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kFs = 48000.0f;

// Builds an enabled entry. Entries share the id "f" unless a test names one, and the list of eight
// accepted below shows that validation lets ids repeat.
AudioFilterSpec Spec(AudioFilterKind kind, std::string params, std::string id = "f") {
  return AudioFilterSpec{std::move(id), kind, std::move(params), true};
}

// The rate is fixed at 48000, so the tests can count 48 frames to the millisecond. `channels` sets
// how many interleaved samples make up one frame.
std::unique_ptr<AudioProcessor> Make(AudioFilterKind kind, std::string params,
                                     std::uint32_t channels = 1) {
  auto processor = CreateAudioProcessor(Spec(kind, std::move(params)), 48000, channels);
  EXPECT_NE(processor, nullptr);
  return processor;
}

// Runs a mono signal through `processor` in blocks of `block` frames.
std::vector<float> RunBlocks(AudioProcessor& processor, std::vector<float> signal,
                       std::size_t block = 480) {
  // `signal` is a copy that is filtered in place, so the caller's input stays as it was for
  // comparison. The last block is cut to what is left: 1000 frames in blocks of 480 run as 480,
  // 480 and 40. Offsets count samples as frames, which holds for mono only.
  for (std::size_t at = 0; at < signal.size(); at += block) {
    processor.Process(signal.data() + at, std::min(block, signal.size() - at));
  }
  return signal;
}

TEST(AudioFilterVocabularyTest, KindsNamesAndDefaults) {
  struct Case {
    int kind;
    const char* name;
    const char* defaults;
  };
  // The defaults are compared as whole strings, so the order of the keys and the way the numbers
  // are written count too. The values on either side of 1 to 7 must give empty text for both.
  const Case cases[] = {
      {1, "noise_gate", "open=-35&close=-45&attack=25&hold=200&release=150"},
      {2, "noise_suppression", "amount=0.7"},
      {3, "compressor", "threshold=-18&ratio=4&attack=6&release=60&makeup=0"},
      {4, "limiter", "threshold=-6&release=60"},
      {5, "equaliser", "low=0&mid=0&high=0"},
      {6, "delay", "ms=0"},
      {7, "gain", "db=0"},
      {0, "", ""},
      {8, "", ""},
      {-1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto kind = static_cast<AudioFilterKind>(c.kind);
    EXPECT_EQ(AudioFilterKindName(kind), c.name);
    EXPECT_EQ(DefaultAudioFilterParams(kind), c.defaults);
    const bool known = c.kind >= 1 && c.kind <= 7;
    EXPECT_EQ(IsKnownAudioFilterKind(kind), known);
    if (known) {
      EXPECT_EQ(ParseAudioFilterKind(c.name), kind);
    }
  }
  // Names match exactly: a capital, a trailing space or the other spelling of "equaliser" gives
  // kNone, as does text that names no filter.
  for (const char* text : {"", "Gain", "gain ", "equalizer", "none"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseAudioFilterKind(text), AudioFilterKind::kNone);
  }
}

TEST(AudioFilterVocabularyTest, FormatFilterNumber) {
  struct Case {
    float value;
    const char* text;
  };
  // At most four decimals are kept and trailing zeros are dropped. A tiny negative value rounds to
  // zero but keeps its sign, hence "-0". The float nearest 0.00005 lies just below it and so
  // rounds down, and the float nearest 1234.5678 is about 1234.56775, which prints as 1234.5677.
  const Case cases[] = {{-35.0f, "-35"}, {0.7f, "0.7"},          {2.25f, "2.25"},
                        {0.0f, "0"},     {-0.00001f, "-0"},     {1e-5f, "0"},
                        {0.00005f, "0"}, {0.00006f, "0.0001"}, {1234.5678f, "1234.5677"}, {100.0f, "100"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatFilterNumber(c.value), c.text);
  }
}

TEST(AudioFilterVocabularyTest, ValidationFirstFailureWins) {
  const std::string long_params(600, 'x');
  struct Case {
    const char* name;
    std::vector<AudioFilterSpec> filters;
    const char* code;  // "" for success
  };
  std::vector<AudioFilterSpec> nine(9, Spec(AudioFilterKind::kGain, ""));
  // The list is now both too long and led by an unknown kind. The expected code is the one for the
  // count, so the count has to be checked before any entry is looked at.
  nine[0].kind = AudioFilterKind::kNone;
  std::vector<AudioFilterSpec> eight(8, Spec(AudioFilterKind::kGain, std::string(512, 'p')));
  // Limits are tested on both sides: 8 and 9 filters, 512 and 513 parameter bytes, 64 and 65 id
  // bytes. Within an entry the kind is checked before the parameter length, and an earlier entry's
  // fault is reported ahead of a later one's.
  const Case cases[] = {
      {"empty", {}, ""},
      {"eight of 512 bytes", eight, ""},
      {"nine of any kind", nine, "audio.too_many_filters"},
      {"kind 0 before its length", {Spec(AudioFilterKind::kNone, long_params)}, "audio.unknown_filter"},
      {"kind 8", {Spec(static_cast<AudioFilterKind>(8), "")}, "audio.unknown_filter"},
      {"513 bytes", {Spec(AudioFilterKind::kDelay, std::string(513, 'p'))},
       "audio.filter_params_too_long"},
      {"id of 64 bytes", {Spec(AudioFilterKind::kGain, "", std::string(64, 'i'))}, ""},
      {"id of 65 bytes", {Spec(AudioFilterKind::kGain, "", std::string(65, 'i'))},
       "audio.filter_id_too_long"},
      {"first faulty entry decides",
       {Spec(AudioFilterKind::kGain, long_params), Spec(AudioFilterKind::kNone, "")},
       "audio.filter_params_too_long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status status = ValidateAudioFilters(c.filters);
    if (*c.code == '\0') {
      EXPECT_TRUE(status.ok()) << status.error().code;
      continue;
    }
    // Stops the test here if validation passed, because the lines below read error().
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, c.code);
    EXPECT_EQ(status.error().win32, 0u);
  }
  EXPECT_EQ(ValidateAudioFilters(nine).error().message, "A track can carry at most 8 filters");
  EXPECT_EQ(ValidateAudioFilters({Spec(AudioFilterKind::kGain, "", std::string(65, 'i'))})
                .error()
                .message,
            "A filter identifier can be at most 64 bytes long");
}

TEST(AudioFilterSettingsTest, ValuesDefaultOrClamp) {
  struct Case {
    const char* params;
    float db;
  };
  // Text that is not a number, or no value at all, gives the default of 0. Numbers outside -60 to
  // 30 are clamped, infinity goes to the upper bound and NaN to the lower one. Of two equal keys
  // the first counts, so "db=3&db=4" reads as 3.
  const Case cases[] = {{"db=abc", 0.0f},  {"db=", 0.0f},       {"", 0.0f},
                        {"db=90", 30.0f},  {"db=-1e9", -60.0f}, {"db=nan", -60.0f},
                        {"db=-6.5", -6.5f}, {"x=1&db=3&db=4", 3.0f}, {"db=inf", 30.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(ParseGainDb(c.params), c.db);
  }
  // Thresholds given the wrong way round are swapped, so the open threshold does not end up below
  // the close threshold.
  const NoiseGateSettings gate = ParseNoiseGateSettings("open=-60&close=-40");
  EXPECT_EQ(gate.open_db, -40.0f);
  EXPECT_EQ(gate.close_db, -60.0f);
  // A ratio below 1 would expand instead of compress, so it is raised to 1. Release has a floor of
  // 5 ms, whereas an attack of 0 is allowed and is used by a later test.
  const CompressorSettings comp = ParseCompressorSettings("ratio=0.5&release=0&makeup=99");
  EXPECT_EQ(comp.ratio, 1.0f);
  EXPECT_EQ(comp.release_ms, 5.0f);
  EXPECT_EQ(comp.makeup_db, 30.0f);
  EXPECT_EQ(ParseLimiterSettings("release=1").release_ms, 5.0f);
  EXPECT_EQ(ParseNoiseSuppressionAmount("amount=2"), 1.0f);
  EXPECT_EQ(ParseNoiseSuppressionAmount(""), 0.7f);
  EXPECT_EQ(ParseDelayMs("ms=5000"), 2000.0f);
}

TEST(AudioFilterArithmeticTest, DecibelsAndCoefficients) {
  // The logarithm of zero is minus infinity; silence reads as the floor of -140 dB instead. The
  // next line shows that the sign of a sample is ignored.
  EXPECT_EQ(LinearToDb(0.0f), -140.0f);
  EXPECT_NEAR(LinearToDb(-1.0f), 0.0f, 1e-6);
  EXPECT_NEAR(LinearToDb(0.5f), -6.0206f, 1e-4);
  EXPECT_NEAR(DbToLinear(-140.0f), 1e-7f, 1e-12);
  EXPECT_NEAR(DbToLinear(-6.0206f), 0.5f, 1e-5);
  // A coefficient of 0 keeps nothing of the previous value, so a time of zero or less means
  // jumping to the target within one frame.
  EXPECT_EQ(OnePoleCoefficient(0.0f, kFs), 0.0f);
  EXPECT_EQ(OnePoleCoefficient(-5.0f, kFs), 0.0f);
  // 10 ms is 480 frames, and a coefficient of exp(-1/480) applied 480 times leaves 1/e of the
  // distance to the target.
  EXPECT_NEAR(OnePoleCoefficient(10.0f, kFs), std::exp(-1.0 / 480.0), 1e-7);
}

TEST(AudioProcessorTest, GainScalesEverySample) {
  auto gain = Make(AudioFilterKind::kGain, "db=-6.0206", 2);
  std::vector<float> block = {1.0f, -0.5f, 0.25f, 2.0f};
  // The count is in frames, not samples: 2 frames of 2 channels cover all four floats. The input
  // of 2.0 must come out as 1.0, so samples above full scale are not clamped before the gain.
  gain->Process(block.data(), 2);
  EXPECT_NEAR(block[0], 0.5f, 1e-5);
  EXPECT_NEAR(block[1], -0.25f, 1e-5);
  EXPECT_NEAR(block[3], 1.0f, 1e-5);
}

TEST(AudioProcessorTest, NoiseGateFollowsItsTimeConstants) {
  const double e1 = std::exp(-1.0);
  {
    SCOPED_TRACE("attack: 1 - 1/e after the attack time");
    auto gate = Make(AudioFilterKind::kNoiseGate, "attack=10&release=10");
    const auto out = RunBlocks(*gate, std::vector<float>(960, 0.5f));
    // Frame 479 is the 480th step, exactly 10 ms in. Dividing by the input of 0.5 leaves the
    // gate's gain alone.
    EXPECT_NEAR(out[479] / 0.5, 1.0 - e1, 1e-4);
    EXPECT_GT(out[0], 0.0f);
  }
  {
    SCOPED_TRACE("hold for exactly hold x 48 frames, then release to 1/e");
    auto gate = Make(AudioFilterKind::kNoiseGate, "attack=0&hold=100&release=20");
    std::vector<float> signal(480, 0.5f);  // open at once with attack 0
    signal.resize(480 + 4800 + 960, 0.001f);  // -60 dB: below the close threshold
    const auto out = RunBlocks(*gate, signal);
    EXPECT_EQ(out[0], 0.5f);
    // 100 ms of hold is 4800 frames. The comparison is exact because the gain must stay at 1
    // throughout, without a first small step of the release.
    for (std::size_t i = 480; i < 480 + 4800; ++i) {
      ASSERT_EQ(out[i], 0.001f) << "quiet frame " << i - 480 << " of the hold";
    }
    EXPECT_LT(out[480 + 4800], 0.001f);
    // The release starts on the first frame after the hold, so 959 frames later 960 steps have
    // been taken, which is the full 20 ms.
    EXPECT_NEAR(out[480 + 4800 + 959] / 0.001, e1, 1e-4);
  }
  {
    SCOPED_TRACE("release 0 closes within the frame; a peak between thresholds changes nothing");
    auto gate = Make(AudioFilterKind::kNoiseGate, "attack=0&hold=0&release=0");
    // The second sample passes unchanged because the gate is already open and -40 dB is not below
    // the close threshold. The third, at -60 dB, is silenced in its own frame, and the fourth
    // opens the gate again at once.
    std::vector<float> signal = {0.5f, 0.01f, 0.001f, 0.5f};  // -40 dB sits between -35 and -45
    const auto out = RunBlocks(*gate, signal);
    EXPECT_EQ(out[1], 0.01f);
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.5f);
  }
}

TEST(AudioProcessorTest, GateBelowOpenThresholdStaysClosed) {
  auto gate = Make(AudioFilterKind::kNoiseGate, "");
  // The level is above the close threshold of -45 dB, so a gate that was open would stay open.
  // Starting closed, it needs to pass -35 dB and must give pure silence until then.
  const auto out = RunBlocks(*gate, std::vector<float>(4800, 0.01f));  // -40 dB, under -35
  for (float x : out) ASSERT_EQ(x, 0.0f);
}

TEST(AudioProcessorTest, CompressorStaticCurve) {
  struct Case {
    float threshold, ratio, makeup, input_db;
  };
  // The cases cover levels above and below the threshold, makeup gain, extreme settings and a
  // ratio of 0.5, which the parser raises to 1. For -18 dB, ratio 4 and an input of -6 dB, the 12
  // dB above the threshold become 3, so the output is -15 dB.
  const Case cases[] = {{-18, 4, 0, -6},   {-18, 4, 0, -30},    {-30, 2, 6, -10},
                        {-12, 32, 0, 0},   {-20, 0.5f, 3, -6},  {-40, 10, 12, -20},
                        {-60, 32, 30, 30}, {-60, 32, 0, -100},  {0, 2, 30, 24}};
  for (const Case& c : cases) {
    const std::string params = "threshold=" + FormatFilterNumber(c.threshold) +
                               "&ratio=" + FormatFilterNumber(c.ratio) + "&attack=5&release=5" +
                               "&makeup=" + FormatFilterNumber(c.makeup);
    SCOPED_TRACE(params + " at " + std::to_string(c.input_db) + " dB");
    auto comp = Make(AudioFilterKind::kCompressor, params);
    const float amplitude = static_cast<float>(std::pow(10.0, c.input_db / 20.0));
    // 9600 frames are 40 times the 5 ms attack, so by the last sample the envelope has settled and
    // only the static curve is left to measure.
    const auto out = RunBlocks(*comp, std::vector<float>(9600, amplitude));
    // Mirrors the parser's lower bound for the ratio; without it the case with 0.5 would expect
    // expansion.
    const double ratio = std::max(1.0f, c.ratio);
    const double over = std::max(0.0, static_cast<double>(c.input_db - c.threshold));
    const double expected = c.input_db - over + over / ratio + c.makeup;
    EXPECT_NEAR(20.0 * std::log10(out.back()), expected, 0.01);
  }
}

// The envelope (in dB) moves towards each frame's target by its one-pole step: with the attack
// while it is above the target (the gain reduction grows), with the release while below. Full
// scale asks for 15 dB of reduction at threshold -20 and ratio 4, -40 dB for none. Checked
// against the same steps in double, with attack faster than release and the other way round.
TEST(AudioProcessorTest, CompressorEnvelopeFollowsAttackThenRelease) {
  struct Case {
    double attack_ms, release_ms;
  };
  const Case cases[] = {{5, 50}, {50, 5}, {20, 20}};
  for (const Case& c : cases) {
    const std::string params = "threshold=-20&ratio=4&attack=" + FormatFilterNumber(c.attack_ms) +
                               "&release=" + FormatFilterNumber(c.release_ms);
    SCOPED_TRACE(params);
    auto comp = Make(AudioFilterKind::kCompressor, params);
    std::vector<float> signal(4800, 1.0f);
    signal.resize(9600, 0.01f);
    const auto out = RunBlocks(*comp, signal);
    const double attack = std::exp(-1.0 / (c.attack_ms * 48.0));
    const double release = std::exp(-1.0 / (c.release_ms * 48.0));
    // 0 dB means no reduction, the state of a new compressor.
    double envelope = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double target = i < 4800 ? -15.0 : 0.0;
      // The step is taken before the comparison because the compressor already applies a frame's
      // new envelope to that same frame. With a 5 ms attack the first step goes from 0 to about
      // -0.062 dB on the way to -15.
      envelope = target + (envelope - target) * (envelope > target ? attack : release);
      const double input_db = 20.0 * std::log10(static_cast<double>(signal[i]));
      ASSERT_NEAR(20.0 * std::log10(static_cast<double>(out[i])), input_db + envelope, 1e-3)
          << "frame " << i;
    }
  }
}

TEST(AudioProcessorTest, CompressorAttackZeroActsWithinTheFrame) {
  auto comp = Make(AudioFilterKind::kCompressor, "threshold=-20&ratio=2&attack=0");
  std::vector<float> frame = {1.0f};
  comp->Process(frame.data(), 1);
  // Full scale is 20 dB above the threshold; at ratio 2 half of that remains, so the single frame
  // comes out at -10 dB.
  EXPECT_NEAR(20.0 * std::log10(frame[0]), -10.0, 1e-3);
}

TEST(AudioProcessorTest, LimiterCapsInstantlyAndRecoversWithRelease) {
  auto limiter = Make(AudioFilterKind::kLimiter, "threshold=-6&release=20", 2);
  const float threshold = std::pow(10.0f, -6.0f / 20.0f);
  // Left loud, right quiet: the right channel follows the left's gain (linked channels).
  std::vector<float> block;
  for (int i = 0; i < 480; ++i) {
    // Both levels exceed the threshold of about 0.501, but they ask for different gains, so the
    // limiter has to clamp again at each peak after recovering a little in between.
    const float loud = (i % 7 == 0) ? 1.0f : 0.7f;
    block.insert(block.end(), {loud, 0.1f});
  }
  limiter->Process(block.data(), 480);
  for (std::size_t i = 0; i < block.size(); i += 2) {
    ASSERT_LE(std::fabs(block[i]), threshold * (1.0f + 1e-6f)) << "frame " << i / 2;
  }
  // The first left sample is 1.0, so the gain in that frame equals the threshold itself, and the
  // quiet right sample is scaled by it.
  EXPECT_NEAR(block[1], 0.1f * threshold, 1e-6);
  // Then quiet: the gain climbs back from the threshold by 1 - 1/e over the release time.
  const float gain_before = block[block.size() - 2] / 0.7f;
  std::vector<float> quiet(2 * 960, 0.1f);
  limiter->Process(quiet.data(), 960);
  const double expected = 1.0 - (1.0 - gain_before) * std::exp(-1.0);
  EXPECT_NEAR(quiet[2 * 959] / 0.1, expected, 1e-4);
}

// |H(e^jw)| in dB of the three bands, from their analog prototypes rather than the digital
// coefficients: each band is the bilinear transform of its prototype warped at its own frequency
// f0, so its response at f is the prototype's at W = tan(pi f / fs) / tan(pi f0 / fs). Shelves
// have slope 1 (1/Q^2 = 2), the peak Q 0.9; A = 10^(G/40).
double ReferenceResponseDb(double low, double mid, double high, double f) {
  auto omega = [f](double f0) { return std::tan(kPi * f / 48000.0) / std::tan(kPi * f0 / 48000.0); };
  auto squared = [](double re, double im) { return re * re + im * im; };
  // Works with squared magnitudes. At w = 0 the result is A^4 = 10^(G/10), the full gain, and at w
  // = 1 the two squared terms are equal, which leaves A^2, half the gain in dB.
  auto low_shelf = [&](double gain) {  // A (s^2 + sqrt(A)/Q s + A) / (A s^2 + sqrt(A)/Q s + 1)
    const double a = std::pow(10.0, gain / 40.0), w = omega(200), damping = std::sqrt(2 * a) * w;
    return a * a * squared(a - w * w, damping) / squared(1 - a * w * w, damping);
  };
  // The low shelf mirrored: it tends to 1 at low frequencies and to A^4 far above the corner.
  auto high_shelf = [&](double gain) {  // A (A s^2 + sqrt(A)/Q s + 1) / (s^2 + sqrt(A)/Q s + A)
    const double a = std::pow(10.0, gain / 40.0), w = omega(5000), damping = std::sqrt(2 * a) * w;
    return a * a * squared(1 - a * w * w, damping) / squared(a - w * w, damping);
  };
  // At w = 1 the real parts vanish and Q cancels out, leaving A^4, the full gain. Far from the
  // centre on either side the ratio tends to 1.
  auto peak = [&](double gain) {  // (s^2 + A/Q s + 1) / (s^2 + 1/(A Q) s + 1)
    const double a = std::pow(10.0, gain / 40.0), w = omega(1500);
    return squared(1 - w * w, w * a / 0.9) / squared(1 - w * w, w / (a * 0.9));
  };
  // The bands run in series, so their squared magnitudes multiply. As these are powers, the factor
  // is 10 and not 20.
  return 10 * std::log10(low_shelf(low) * peak(mid) * high_shelf(high));
}

// The equaliser's gain in dB at f, measured on a sine over one second after the filters settle.
double MeasuredEqualiserDb(float low, float mid, float high, double f) {
  auto eq = Make(AudioFilterKind::kEqualiser, "low=" + FormatFilterNumber(low) +
                                                  "&mid=" + FormatFilterNumber(mid) +
                                                  "&high=" + FormatFilterNumber(high));
  std::vector<float> signal(72000);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    // At +20 dB this amplitude grows to 2.5, so the measurement also depends on the equaliser not
    // clipping at full scale.
    signal[i] = static_cast<float>(0.25 * std::sin(2 * kPi * f * static_cast<double>(i) / 48000.0));
  }
  const auto out = RunBlocks(*eq, signal);
  double in_energy = 0, out_energy = 0;  // over the last second: whole periods
  // The first half second is skipped, as it holds the filters' response to the sine's sudden
  // start. The 48000 frames left hold whole periods for any whole number of hertz, so the phase
  // does not affect the energy.
  for (std::size_t i = 24000; i < out.size(); ++i) {
    in_energy += static_cast<double>(signal[i]) * signal[i];
    out_energy += static_cast<double>(out[i]) * out[i];
  }
  return 10 * std::log10(out_energy / in_energy);
}

TEST(AudioProcessorTest, EqualiserResponseMatchesTheBandPrototypes) {
  struct Bands {
    float low, mid, high;
  };
  const Bands settings[] = {{6, 0, 0}, {0, -6, 0}, {0, 0, 6}, {-20, 20, -20}, {20, -6, 6}};
  // Includes the bands' own frequencies of 200, 1500 and 5000 Hz as well as points towards both
  // ends of the spectrum.
  const double frequencies[] = {30, 100, 200, 500, 1000, 1500, 3000, 5000, 10000, 20000};
  for (const Bands& b : settings) {
    for (const double f : frequencies) {
      SCOPED_TRACE(std::to_string(b.low) + "/" + std::to_string(b.mid) + "/" +
                   std::to_string(b.high) + " at " + std::to_string(f) + " Hz");
      EXPECT_NEAR(MeasuredEqualiserDb(b.low, b.mid, b.high, f),
                  ReferenceResponseDb(b.low, b.mid, b.high, f), 0.02);
    }
  }
}

// Each band's defining point, known without any formula: the full gain at the peak's centre,
// half of it at a shelf's corner.
TEST(AudioProcessorTest, EqualiserBandsMeetTheirDefiningPoints) {
  struct Case {
    float low, mid, high;
    double f, db;
  };
  // These targets come from the gain alone, so they would expose a mistake shared by the equaliser
  // and the reference formula above.
  const Case cases[] = {{0, 12, 0, 1500, 12.0},  {0, -9, 0, 1500, -9.0}, {12, 0, 0, 200, 6.0},
                        {-8, 0, 0, 200, -4.0},   {0, 0, -12, 5000, -6.0}, {0, 0, 10, 5000, 5.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low) + "/" + std::to_string(c.mid) + "/" +
                 std::to_string(c.high) + " at " + std::to_string(c.f) + " Hz");
    EXPECT_NEAR(MeasuredEqualiserDb(c.low, c.mid, c.high, c.f), c.db, 0.02);
  }
}

TEST(AudioProcessorTest, FlatEqualiserIsAnExactCopy) {
  auto eq = Make(AudioFilterKind::kEqualiser, "low=0&mid=0&high=0", 2);
  std::vector<float> signal(2 * 4800);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    // The added 1e-30 is lost in all samples but the first, where the sine is zero. That leaves
    // one tiny nonzero value which a flat equaliser must also hand through unchanged.
    signal[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37) * 0.9 + 1e-30);
  }
  std::vector<float> out = signal;
  eq->Process(out.data(), 4800);
  EXPECT_EQ(out, signal);
}

// A stereo equaliser runs both channels and its bands side by side, with edges at each block's
// start and end; each channel must still come out exactly as a mono equaliser gives it, however
// the signal is cut into blocks.
TEST(AudioProcessorTest, StereoEqualiserMatchesEachChannelAloneInAnyBlocks) {
  const std::string params = "low=9&mid=-7&high=5";
  std::vector<float> stereo(2 * 2400);
  std::vector<float> left(2400), right(2400);
  for (std::size_t i = 0; i < 2400; ++i) {
    // The channels differ in level and frequency, so samples leaking or swapped between them would
    // show in the comparison.
    left[i] = stereo[2 * i] = static_cast<float>(0.5 * std::sin(static_cast<double>(i) * 0.05));
    right[i] = stereo[2 * i + 1] = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 1.3));
  }
  auto mono = Make(AudioFilterKind::kEqualiser, params);
  const auto left_out = RunBlocks(*mono, left);
  // A new processor is needed because the first still holds the filter state left by the left
  // channel.
  mono = Make(AudioFilterKind::kEqualiser, params);
  const auto right_out = RunBlocks(*mono, right);
  // Small and odd sizes put block edges at many different places. 2400 is no multiple of 7, so
  // that size also ends with a shorter block of 6 frames.
  for (const std::size_t block : {1, 2, 3, 4, 7, 480, 2400}) {
    SCOPED_TRACE("blocks of " + std::to_string(block));
    auto eq = Make(AudioFilterKind::kEqualiser, params, 2);
    std::vector<float> out = stereo;
    for (std::size_t at = 0; at < 2400; at += block) {
      eq->Process(out.data() + 2 * at, std::min<std::size_t>(block, 2400 - at));
    }
    for (std::size_t i = 0; i < 2400; ++i) {
      ASSERT_EQ(out[2 * i], left_out[i]) << "left, frame " << i;
      ASSERT_EQ(out[2 * i + 1], right_out[i]) << "right, frame " << i;
    }
  }
}

TEST(AudioProcessorTest, DelayShiftsByItsLength) {
  struct Case {
    const char* params;
    std::size_t delay;  // 0: untouched
    std::size_t block;
  };
  // 0.01 ms is only 0.48 of a frame but must still delay by one whole frame. A negative length is
  // clamped to 0 and leaves the signal untouched. The block sizes are both shorter and longer than
  // the delay.
  const Case cases[] = {{"ms=0", 0, 480},        {"ms=0.01", 1, 7},     {"ms=10", 480, 131},
                        {"ms=10", 480, 480},     {"ms=2000", 96000, 4801}, {"ms=-3", 0, 480}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.params) + " in blocks of " + std::to_string(c.block));
    auto delay = Make(AudioFilterKind::kDelay, c.params, 2);
    // The 2000 extra frames leave room for both impulses to come out and for a check that nothing
    // follows them.
    std::vector<float> signal(2 * (c.delay + 2000), 0.0f);
    signal[0] = 1.0f;    // left impulse at frame 0
    signal[3] = -0.5f;   // right impulse at frame 1
    std::vector<float> out = signal;
    for (std::size_t at = 0; at < out.size() / 2; at += c.block) {
      delay->Process(out.data() + 2 * at, std::min(c.block, out.size() / 2 - at));
    }
    std::vector<float> expected(signal.size(), 0.0f);
    expected[2 * c.delay] = 1.0f;
    // Frame delay + 1, right channel: for a delay of 480 that is index 963, and the left impulse
    // lands on 960. Impulses on different frames show that each channel keeps its own place.
    expected[2 * (c.delay + 1) + 1] = -0.5f;
    EXPECT_EQ(out, expected);
  }
}

TEST(AudioProcessorTest, FactoryRefusesUnknownKindsAndReadsZeroChannelsAsOne) {
  EXPECT_EQ(CreateAudioProcessor(Spec(AudioFilterKind::kNone, ""), 48000, 2), nullptr);
  EXPECT_EQ(CreateAudioProcessor(Spec(static_cast<AudioFilterKind>(9), ""), 48000, 2), nullptr);
  // With zero channels read as one, the three floats are three mono frames, and the one-frame
  // delay puts a zero in front and holds back the 3.
  auto delay = CreateAudioProcessor(Spec(AudioFilterKind::kDelay, "ms=0.01"), 48000, 0);
  std::vector<float> mono = {1.0f, 2.0f, 3.0f};
  delay->Process(mono.data(), 3);
  EXPECT_EQ(mono, (std::vector<float>{0.0f, 1.0f, 2.0f}));
}

TEST(AudioFilterChainTest, RebuildsOnlyWhenSomethingChanged) {
  // A one-frame delay shows whether its state survived a Configure: a kept processor releases
  // the last frame of the previous block; a rebuilt one starts with silence.
  const std::vector<AudioFilterSpec> list = {Spec(AudioFilterKind::kDelay, "ms=0.01", "d1"),
                                             Spec(AudioFilterKind::kGain, "db=0", "g1")};
  // Sends in a frame of 7s and returns its left sample: 1 if the primed delay was kept, 0 if it
  // was rebuilt, and 7 if no delay was running.
  auto first_sample_after = [](AudioFilterChain& chain) {
    std::vector<float> block = {7.0f, 7.0f};
    chain.Process(block.data(), 1);
    return block[0];
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<AudioFilterSpec>&, std::uint32_t&)> change;
    bool kept;
  };
  // Changes to the gain entry must reset the delay as well, since the chain is rebuilt as a whole.
  // "db=0 " differs from "db=0" only by a space, which shows that parameters are compared as text
  // and not by the value they parse to.
  const Case cases[] = {
      {"identical list", [](auto&, auto&) {}, true},
      {"enabled toggled", [](auto& l, auto&) { l[1].enabled = false; }, false},
      {"params changed", [](auto& l, auto&) { l[1].params = "db=0 "; }, false},
      {"filter id changed", [](auto& l, auto&) { l[0].filter_id = "d2"; }, false},
      {"entry added", [](auto& l, auto&) { l.push_back(l[1]); }, false},
      {"sample rate changed", [](auto&, auto& rate) { rate = 44100; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chain for each case, so the delay holds nothing from the case before.
    AudioFilterChain chain;
    EXPECT_TRUE(chain.IsEmpty());
    chain.Configure(list, 48000, 2);
    std::vector<float> primed = {1.0f, 1.0f};
    chain.Process(primed.data(), 1);  // the delay now holds 1.0
    std::vector<AudioFilterSpec> next = list;
    std::uint32_t rate = 48000;
    c.change(next, rate);
    chain.Configure(next, rate, 2);
    EXPECT_EQ(first_sample_after(chain), c.kept ? 1.0f : 0.0f);
  }
}

TEST(AudioFilterChainTest, DisabledAndUnknownEntriesBuildNothing) {
  AudioFilterChain chain;
  auto disabled = Spec(AudioFilterKind::kGain, "db=-60");
  disabled.enabled = false;
  chain.Configure({disabled, Spec(AudioFilterKind::kNone, "")}, 48000, 2);
  // Emptiness depends on the processors built, not on the length of the list: two entries were
  // configured and neither produced one.
  EXPECT_TRUE(chain.IsEmpty());
  chain.Configure({Spec(AudioFilterKind::kGain, "db=-60")}, 48000, 2);
  EXPECT_FALSE(chain.IsEmpty());
}

}  // namespace
}  // namespace quarnelo::audio
