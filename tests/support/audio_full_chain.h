// The 8-entry chain the audio benchmarks and tests put on every track: gate, noise suppression,
// compressor, limiter, equaliser with every band set, 250 ms delay, gain, second equaliser.
#pragma once

#include <vector>

#include "audio/audio_filters.h"

namespace quarnelo::audio {

inline std::vector<AudioFilterSpec> FullChain() {
  return {{"", AudioFilterKind::kNoiseGate, "", true},
          {"", AudioFilterKind::kNoiseSuppression, "", true},
          {"", AudioFilterKind::kCompressor, "", true},
          {"", AudioFilterKind::kLimiter, "", true},
          {"", AudioFilterKind::kEqualiser, "low=3&mid=-2&high=4", true},
          {"", AudioFilterKind::kDelay, "ms=250", true},
          {"", AudioFilterKind::kGain, "db=-3", true},
          {"", AudioFilterKind::kEqualiser, "low=-4&mid=1&high=-1", true}};
}

}  // namespace quarnelo::audio
