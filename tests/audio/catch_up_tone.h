// A sine played through a device ring while it catches up, judged by its own measure: the spectrum
// of the reads that trim, and every sample against the sine at the position it was read from. The
// ring's tests and the audio bench share it. Not thread-safe; test and bench code only.
//
// The capture makes one 480-frame block per read and stalls three times, 50 to 100 ms each, 300 ms
// apart (handing each backlog over block by block), which teaches the ring a cushion of about
// 2,400 frames; after five quiet seconds the ring trims it and the late audio at one frame in
// kTrimEvery, about five seconds of reads. A second ring fed the frame numbers instead of the sine
// (the ring's decisions depend on counts only) tells where each read started and how many frames it
// consumed: the first frame of a read that does not cut is a frame as it was pushed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstddef>
#include <utility>
#include <vector>

#include "audio/capture_ring.h"

namespace quarnelo::audio::test {

struct CatchUpTone {
  // The largest component of the spectrum outside the tone's main lobe, in dB relative to the tone,
  // over 65,536 frames of reads that all trimmed (the left channel, 7-term Blackman-Harris window).
  double spur_dbc = 0.0;
  // The largest difference of any sample read after the stalls from the sine at the position it
  // was read from, in dB relative to the sine's amplitude: the seams between reads that trim and
  // reads that do not, and between one trimming read and the next, count here.
  double worst_error_db = 0.0;
  // Reads that trimmed, of those judged, and the longest run of them.
  std::size_t trimming_reads = 0;
  std::size_t longest_run = 0;
  // False when a judged read came short, cut, or consumed more than the trimming allows.
  bool continuous = true;
  // The mean wall time of a read that trimmed and of one that did not, of those judged.
  double trimming_read_us = 0.0;
  double plain_read_us = 0.0;
};

namespace catch_up_internal {

constexpr std::size_t kBlock = 480;
constexpr std::size_t kRate = 48'000;
constexpr std::size_t kWindow = 65'536;
constexpr std::size_t kReads = 1'250;
constexpr std::size_t kJudgedFrom = 350;  // reads: two seconds after the last stall
constexpr std::size_t kBase = 1'000;      // frame numbers of the probe start here

inline bool Stalled(std::size_t read) {
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t begin = 100 + 30 * i;
    if (read >= begin && read < begin + 5 + 7 * i % 6) return true;
  }
  return false;
}

// The sine at frame position `at` (whole frames exact, whatever their number).
inline double Sine(std::size_t hertz, double amplitude, double at) {
  const double whole = std::floor(at);
  const auto cycle = static_cast<std::size_t>(whole) * hertz % kRate;
  const double phase = (static_cast<double>(cycle) + (at - whole) * static_cast<double>(hertz)) /
                       static_cast<double>(kRate);
  return amplitude * std::sin(2.0 * M_PI * phase);
}

inline void Fft(std::vector<std::complex<double>>& x) {
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = -2.0 * M_PI / static_cast<double>(length);
    for (std::size_t start = 0; start < n; start += length) {
      for (std::size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
        const std::complex<double> even = x[start + k];
        const std::complex<double> odd = w * x[start + k + length / 2];
        x[start + k] = even + odd;
        x[start + k + length / 2] = even - odd;
      }
    }
  }
}

// The largest bin outside the tone's main lobe (and the few bins its window leaks into beside it),
// relative to the tone's bin, in dB.
inline double LargestSpurDbc(const std::vector<float>& mono) {
  // 7-term Blackman-Harris: side lobes near -180 dB, main lobe 7 bins either side.
  constexpr double kTerms[] = {0.27105140069342, -0.43329793923448, 0.21812299954311,
                               -0.06592544638803, 0.01081174209837, -0.00077658482522,
                               0.00001388721735};
  constexpr std::size_t kLobe = 10;
  std::vector<std::complex<double>> x(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    double w = 0.0;
    for (std::size_t t = 0; t < std::size(kTerms); ++t) {
      w += kTerms[t] * std::cos(2.0 * M_PI * static_cast<double>(t * i) /
                                static_cast<double>(mono.size()));
    }
    x[i] = w * static_cast<double>(mono[i]);
  }
  Fft(x);
  const std::size_t half = x.size() / 2;
  std::size_t tone = 1;
  for (std::size_t k = 1; k < half; ++k) {
    if (std::norm(x[k]) > std::norm(x[tone])) tone = k;
  }
  double spur = 0.0;
  for (std::size_t k = 0; k < half; ++k) {
    if (k + kLobe >= tone && k <= tone + kLobe) continue;
    spur = std::max(spur, std::norm(x[k]));
  }
  return 10.0 * std::log10(spur / std::norm(x[tone]) + 1e-30);
}

}  // namespace catch_up_internal

// Plays a sine of `hertz` (a whole number, up to 24 kHz) and `amplitude` through the catch-up
// described above.
inline CatchUpTone PlayToneThroughCatchUp(std::size_t hertz, double amplitude = 0.5) {
  using namespace catch_up_internal;
  using internal::CaptureRing;
  CaptureRing tone_ring;
  CaptureRing probe_ring;
  std::vector<float> piece(2 * kBlock);
  std::vector<float> heard(2 * kBlock * kReads);
  std::vector<double> starts(kReads, -1.0);  // frame position of each judged read's first frame
  std::vector<float> probe(2 * kBlock);
  std::vector<double> took(kReads);  // seconds
  CatchUpTone result;
  std::size_t pushed = 0;  // blocks
  for (std::size_t k = 0; k < kReads; ++k) {
    for (; !Stalled(k) && pushed < k; ++pushed) {
      for (std::size_t i = 0; i < kBlock; ++i) {
        const std::size_t frame = pushed * kBlock + i;
        piece[2 * i] = piece[2 * i + 1] = static_cast<float>(Sine(hertz, amplitude, frame));
      }
      tone_ring.Push(piece.data(), kBlock);
      for (std::size_t i = 0; i < kBlock; ++i) {
        piece[2 * i] = static_cast<float>(kBase + pushed * kBlock + i);
        piece[2 * i + 1] = -piece[2 * i];
      }
      probe_ring.Push(piece.data(), kBlock);
    }
    const auto before = std::chrono::steady_clock::now();
    const std::size_t got = tone_ring.Read(heard.data() + 2 * kBlock * k, kBlock);
    took[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    probe_ring.Read(probe.data(), kBlock);
    if (k < kJudgedFrom) continue;
    // A read that does not cut plays on from its first frame: the probe's frames at the start and
    // past the crossfade of a cut are then 64 to 64.7 frames apart.
    const float span = probe[2 * CaptureRing::kFadeFrames] - probe[0];
    if (got < kBlock || span < 63.5f || span > 65.5f) {
      result.continuous = false;
      continue;
    }
    starts[k] = static_cast<double>(probe[0]) - static_cast<double>(kBase);
  }
  // Every judged read against the sine at the positions it consumed, and the runs that trimmed.
  std::size_t run = 0;
  std::size_t run_end = 0;
  double worst = 0.0;
  double trimming_s = 0.0;
  double plain_s = 0.0;
  std::size_t plain_reads = 0;
  for (std::size_t k = kJudgedFrom; k + 1 < kReads; ++k) {
    if (starts[k] < 0.0 || starts[k + 1] < 0.0) continue;
    const double consumed = starts[k + 1] - starts[k];
    if (consumed < kBlock || consumed > kBlock + kBlock / CaptureRing::kTrimEvery) {
      result.continuous = false;
      continue;
    }
    const bool trimmed = consumed > kBlock;
    result.trimming_reads += trimmed ? 1 : 0;
    plain_reads += trimmed ? 0 : 1;
    (trimmed ? trimming_s : plain_s) += took[k];
    run = trimmed ? run + 1 : 0;
    if (run > result.longest_run) {
      result.longest_run = run;
      run_end = k + 1;
    }
    for (std::size_t i = 0; i < kBlock; ++i) {
      const double at = starts[k] + static_cast<double>(i) * consumed / kBlock;
      const double ideal = Sine(hertz, amplitude, at);
      for (std::size_t channel = 0; channel < 2; ++channel) {
        worst = std::max(worst, std::abs(heard[2 * (kBlock * k + i) + channel] - ideal));
      }
    }
  }
  result.worst_error_db = 20.0 * std::log10(worst / amplitude + 1e-30);
  if (result.trimming_reads > 0) {
    result.trimming_read_us = trimming_s / static_cast<double>(result.trimming_reads) * 1e6;
  }
  if (plain_reads > 0) result.plain_read_us = plain_s / static_cast<double>(plain_reads) * 1e6;
  if (result.longest_run * kBlock < kWindow) {
    result.spur_dbc = 0.0;
    return result;
  }
  // The middle of the longest run.
  const std::size_t first = (run_end * kBlock - result.longest_run * kBlock / 2) - kWindow / 2;
  std::vector<float> mono(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) mono[i] = heard[2 * (first + i)];
  result.spur_dbc = LargestSpurDbc(mono);
  return result;
}

}  // namespace quarnelo::audio::test
