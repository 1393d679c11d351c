// Noise suppression by short-time spectral subtraction: each channel is cut into 512-sample
// frames overlapping by half (square-root Hann analysis and synthesis windows), each bin is scaled
// against a minimum-statistics estimate of the noise floor, and the frames are overlap-added.
// The processor delays its input by 512 frames; with amount 0 it is a pure delay.
//
// Thread-safety: a processor belongs to one thread (the mix thread); `FftInPlace` is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/audio_filters.h"

namespace quarnelo::audio {

// The processor of filter kind 2. `amount` is already clamped to 0..1; a channel count of 0 is
// read as 1. Every buffer is allocated here; `Process` allocates nothing.
[[nodiscard]] std::unique_ptr<AudioProcessor> CreateNoiseSuppressionProcessor(
    float amount, std::uint32_t channels);

// In-place radix-2 transform of `n` complex values stored as (re, im) float pairs; `n` must be a
// power of two of at least 1. The forward transform uses e^(-j 2 pi k n / N); the inverse one
// e^(+j ...) and scales every value by 1/n.
void FftInPlace(float* complex_values, std::size_t n, bool inverse);

}  // namespace quarnelo::audio
