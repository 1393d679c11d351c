#include "audio/noise_suppression.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "audio/float_vectors.h"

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

// (xr + j xi)(wr + j wi), on single values or on four at once.
template <typename T, typename W>
void Rotate(T xr, T xi, W wr, W wi, T& yr, T& yi) {
  yr = xr * wr - xi * wi;
  yi = xr * wi + xi * wr;
}

// One radix-4 butterfly of the forward transform: y_m = (sum over i of x_i (-j)^(i m)) w_m, with
// w_0 = 1 and w = (w_1, w_2, w_3) as real and imaginary parts.
template <typename T, typename W>
void Butterfly4(const T (&xr)[4], const T (&xi)[4], const W (&w)[6], T (&yr)[4], T (&yi)[4]) {
  const T apc_r = xr[0] + xr[2], apc_i = xi[0] + xi[2];
  const T amc_r = xr[0] - xr[2], amc_i = xi[0] - xi[2];
  const T bpd_r = xr[1] + xr[3], bpd_i = xi[1] + xi[3];
  const T bmd_r = xr[1] - xr[3], bmd_i = xi[1] - xi[3];
  yr[0] = apc_r + bpd_r;
  yi[0] = apc_i + bpd_i;
  Rotate(amc_r + bmd_i, amc_i - bmd_r, w[0], w[1], yr[1], yi[1]);
  Rotate(apc_r - bpd_r, apc_i - bpd_i, w[2], w[3], yr[2], yi[2]);
  Rotate(amc_r - bmd_i, amc_i + bmd_r, w[4], w[5], yr[3], yi[3]);
}

// Rows of four vectors made columns: out[k][m] = in[m][k].
void Transpose4(const Floats4 (&in)[4], Floats4 (&out)[4]) {
  const Floats4 t0 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
  const Floats4 t1 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
  const Floats4 t2 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
  const Floats4 t3 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// A transform of one power-of-two length n in Stockham's order: radix-4 stages (and one radix-2
// stage when n is an odd power of two), each reading one pair of arrays (real and imaginary parts
// apart) and writing the other, so the result comes out in natural order without a bit-reversal
// pass. Stage s (stride 4^s) takes, for p below its quarter length and q below its stride, the
// values x[q + stride (p + i quarter)] for i = 0..3 and writes y[q + stride (4p + m)]: the later
// stages run four values of q at a time, the first (stride 1) four values of p, whose results it
// turns into rows. The twiddles W^p, W^2p, W^3p of each stage (W = e^(-j 2 pi / length)) are
// computed in double once.
//
// Only the forward transform is built: with the real and imaginary arrays exchanged the same call
// computes the unscaled inverse, since exchanging the parts of z gives j conj(z).
class FftPlan {
 public:
  explicit FftPlan(std::size_t n) : n_(n) {
    for (std::size_t length = n; length >= 4; length /= 4) {
      const std::size_t quarter = length / 4;
      for (std::size_t k = 1; k <= 3; ++k) {
        for (std::size_t p = 0; p < quarter; ++p) {
          const double angle =
              2.0 * M_PI * static_cast<double>(k * p) / static_cast<double>(length);
          twiddles_.push_back(static_cast<float>(std::cos(angle)));
        }
        for (std::size_t p = 0; p < quarter; ++p) {
          const double angle =
              2.0 * M_PI * static_cast<double>(k * p) / static_cast<double>(length);
          twiddles_.push_back(static_cast<float>(-std::sin(angle)));
        }
      }
    }
  }

  // The unscaled forward transform of (re, im) in place; (work_re, work_im) hold n values each of
  // scratch.
  void Forward(float* re, float* im, float* work_re, float* work_im) const {
    float* from_re = re;
    float* from_im = im;
    float* to_re = work_re;
    float* to_im = work_im;
    const float* twiddles = twiddles_.data();
    std::size_t stride = 1;
    for (std::size_t length = n_; length >= 4; length /= 4) {
      Radix4(from_re, from_im, to_re, to_im, twiddles, stride, length / 4);
      twiddles += 6 * (length / 4);
      stride *= 4;
      std::swap(from_re, to_re);
      std::swap(from_im, to_im);
    }
    if (stride < n_) {  // an odd power of two: a last radix-2 stage
      Radix2(from_re, from_im, to_re, to_im, stride);
      std::swap(from_re, to_re);
      std::swap(from_im, to_im);
    }
    if (from_re != re) {
      std::copy_n(from_re, n_, re);
      std::copy_n(from_im, n_, im);
    }
  }

 private:
  // `w` holds the stage's six twiddle rows (W^p real, imaginary, W^2p ..., W^3p ...) of `quarter`
  // values each.
  void Radix4(const float* xr, const float* xi, float* yr, float* yi, const float* w,
              std::size_t stride, std::size_t quarter) const {
    const std::size_t step = n_ / 4;  // between the four inputs of a butterfly
    if (stride % 4 == 0) {
      for (std::size_t p = 0; p < quarter; ++p) {
        float wp[6];
        for (std::size_t row = 0; row < 6; ++row) wp[row] = w[row * quarter + p];
        for (std::size_t q = stride * p; q < stride * (p + 1); q += 4) {
          Floats4 in_r[4], in_i[4], out_r[4], out_i[4];
          for (std::size_t i = 0; i < 4; ++i) {
            in_r[i] = LoadFloats<Floats4>(xr + q + i * step);
            in_i[i] = LoadFloats<Floats4>(xi + q + i * step);
          }
          Butterfly4(in_r, in_i, wp, out_r, out_i);
          const std::size_t at = q + 3 * stride * p;  // = q' + stride 4p for q' = q - stride p
          for (std::size_t m = 0; m < 4; ++m) {
            StoreFloats(yr + at + m * stride, out_r[m]);
            StoreFloats(yi + at + m * stride, out_i[m]);
          }
        }
      }
      return;
    }
    if (stride == 1 && quarter % 4 == 0) {
      for (std::size_t p = 0; p < quarter; p += 4) {
        Floats4 in_r[4], in_i[4], wp[6], out_r[4], out_i[4], rows_r[4], rows_i[4];
        for (std::size_t i = 0; i < 4; ++i) {
          in_r[i] = LoadFloats<Floats4>(xr + p + i * step);
          in_i[i] = LoadFloats<Floats4>(xi + p + i * step);
        }
        for (std::size_t row = 0; row < 6; ++row) {
          wp[row] = LoadFloats<Floats4>(w + row * quarter + p);
        }
        Butterfly4(in_r, in_i, wp, out_r, out_i);
        Transpose4(out_r, rows_r);
        Transpose4(out_i, rows_i);
        for (std::size_t k = 0; k < 4; ++k) {
          StoreFloats(yr + 4 * (p + k), rows_r[k]);
          StoreFloats(yi + 4 * (p + k), rows_i[k]);
        }
      }
      return;
    }
    // The first stage of a transform shorter than 16 points, one butterfly at a time.
    for (std::size_t p = 0; p < quarter; ++p) {
      float wp[6];
      for (std::size_t row = 0; row < 6; ++row) wp[row] = w[row * quarter + p];
      for (std::size_t q = stride * p; q < stride * (p + 1); ++q) {
        float in_r[4], in_i[4], out_r[4], out_i[4];
        for (std::size_t i = 0; i < 4; ++i) {
          in_r[i] = xr[q + i * step];
          in_i[i] = xi[q + i * step];
        }
        Butterfly4(in_r, in_i, wp, out_r, out_i);
        for (std::size_t m = 0; m < 4; ++m) {
          yr[q + 3 * stride * p + m * stride] = out_r[m];
          yi[q + 3 * stride * p + m * stride] = out_i[m];
        }
      }
    }
  }

  static void Radix2(const float* xr, const float* xi, float* yr, float* yi, std::size_t stride) {
    for (std::size_t q = 0; q < stride; ++q) {
      yr[q] = xr[q] + xr[q + stride];
      yi[q] = xi[q] + xi[q + stride];
      yr[q + stride] = xr[q] - xr[q + stride];
      yi[q + stride] = xi[q] - xi[q + stride];
    }
  }

  std::size_t n_;
  // Per radix-4 stage, longest first: six rows of `quarter` values (see Radix4).
  std::vector<float> twiddles_;
};

// X[k] = E + W^k O with E = (Z[k] + conj Z[256 - k]) / 2, O = (Z[k] - conj Z[256 - k]) / 2j,
// W = e^(-j 2 pi / 512): bins 0 to 256 of the real frame from its packed transform Z.
void UnpackSpectrum(const float* __restrict zr, const float* __restrict zi,
                    const float* __restrict cs, const float* __restrict sn, float* __restrict xr,
                    float* __restrict xi) {
  xr[0] = zr[0] + zi[0];
  xi[0] = 0.0f;
  xr[kHalf] = zr[0] - zi[0];
  xi[kHalf] = 0.0f;
  for (std::size_t k = 1; k < kHalf; ++k) {
    const float br = zr[kHalf - k];
    const float bi = -zi[kHalf - k];
    const float er = 0.5f * (zr[k] + br);
    const float ei = 0.5f * (zi[k] + bi);
    const float o_r = 0.5f * (zi[k] - bi);
    const float o_i = -0.5f * (zr[k] - br);
    xr[k] = er + (cs[k] * o_r + sn[k] * o_i);
    xi[k] = ei + (cs[k] * o_i - sn[k] * o_r);
  }
}

// Z[k] = E + jO with E = X[k] + conj X[256 - k], O = (X[k] - conj X[256 - k]) W^-k: twice the
// packed spectrum of bins 0 to 256 (the synthesis window takes the 1/2 back).
void PackSpectrum(const float* __restrict xr, const float* __restrict xi,
                  const float* __restrict cs, const float* __restrict sn, float* __restrict zr,
                  float* __restrict zi) {
  for (std::size_t k = 0; k < kHalf; ++k) {
    const float cr = xr[kHalf - k];
    const float ci = -xi[kHalf - k];
    const float er = xr[k] + cr;
    const float ei = xi[k] + ci;
    const float dr = xr[k] - cr;
    const float di = xi[k] - ci;
    const float o_r = dr * cs[k] - di * sn[k];
    const float o_i = dr * sn[k] + di * cs[k];
    zr[k] = er - o_i;
    zi[k] = ei + o_r;
  }
}

// What every suppressor reads and none writes, built once for the process: sixteen tracks share
// one copy in cache instead of keeping one each.
struct SuppressionTables {
  SuppressionTables() : plan(kHalf) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const double angle = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(kFrame);
      unpack_cos[k] = static_cast<float>(std::cos(angle));
      unpack_sin[k] = static_cast<float>(std::sin(angle));
    }
    for (std::size_t i = 0; i < kFrame; ++i) {
      const float w = std::sqrt((1.0f - std::cos(static_cast<float>(i) * 2.0f *
                                                 static_cast<float>(M_PI) / 512.0f)) *
                                0.5f);
      // The synthesis window also carries the inverse transform's 1/256 and the packing's 1/2:
      // powers of two, so the products round as they would one after the other.
      ((i & 1) ? window_odd : window_even)[i / 2] = w;
      ((i & 1) ? synthesis_odd : synthesis_even)[i / 2] = w / 512.0f;
    }
  }

  // The square-root Hann window's even and odd samples, for the analysis and (scaled) synthesis.
  std::array<float, kHalf> window_even{};
  std::array<float, kHalf> window_odd{};
  std::array<float, kHalf> synthesis_even{};
  std::array<float, kHalf> synthesis_odd{};
  // The frame is real, so its 512-point transform runs as a 256-point complex one on the even
  // samples (real parts) and odd samples (imaginary parts), unpacked with e^(-j 2 pi k / 512);
  // the inverse packs the same way. Only rounding differs from a full complex transform.
  FftPlan plan;
  std::array<float, kBins> unpack_cos{};
  std::array<float, kBins> unpack_sin{};
};

const SuppressionTables& Tables() {
  static const SuppressionTables tables;
  return tables;
}

// The work areas of one hop. They live on the stack of the thread that runs the processors, so
// every suppressor of a mix works in the same few kilobytes, which stay in cache.
struct HopScratch {
  std::array<float, kHalf> packed_re;
  std::array<float, kHalf> packed_im;
  std::array<float, kHalf> work_re;
  std::array<float, kHalf> work_im;
  std::array<float, kBins> magnitude;  // of each bin of the hop in hand
  // Bins 0 to 256 of the frame's spectrum, real and imaginary parts apart (the rest mirrors them).
  std::array<float, kBins> spectrum_re;
  std::array<float, kBins> spectrum_im;
};

struct SuppressionChannelState {
  // previous_input then input: the analysis frame, oldest sample first.
  std::array<float, kFrame> frame{};
  std::array<float, kHop> overlap{};
  std::array<float, kHop> output{};
  std::array<float, kBins> noise{};
  std::array<float, kBins> smoothed{};
  std::array<float, kBins> minimum_old{};
  std::array<float, kBins> minimum_new{};
  std::uint64_t position = 0;
  std::uint64_t hop_count = 0;
  bool primed = false;

  float* input() { return frame.data() + kHop; }
};

class NoiseSuppressionProcessor final : public AudioProcessor {
 public:
  NoiseSuppressionProcessor(float amount, std::uint32_t channels)
      : channels_(channels == 0 ? 1 : channels),
        amount_(amount),
        tables_(Tables()),
        states_(channels_) {}

  void Process(float* samples, std::size_t frames) override {
    HopScratch scratch;  // uninitialised: every hop writes each value before reading it
    // The channels advance together, so their hops end on the same frame.
    for (std::size_t done = 0; done < frames;) {
      const std::size_t position = states_.front().position;
      const std::size_t n = std::min<std::size_t>(frames - done, kHop - position);
      Exchange(samples + done * channels_, n, position);
      for (SuppressionChannelState& s : states_) {
        s.position += n;
        if (s.position == kHop) {
          ProcessFrame(s, scratch);
          s.position = 0;
        }
      }
      done += n;
    }
  }

 private:
  // Each channel's samples of n frames go into its hop from `position` on, and are replaced by
  // the samples of its output hop at the same places.
  void Exchange(float* samples, std::size_t n, std::size_t position) {
    if (channels_ == 2) {
      float* in_l = states_[0].input() + position;
      float* in_r = states_[1].input() + position;
      const float* out_l = states_[0].output.data() + position;
      const float* out_r = states_[1].output.data() + position;
      for (std::size_t i = 0; i < n; ++i) {
        in_l[i] = samples[2 * i];
        in_r[i] = samples[2 * i + 1];
        samples[2 * i] = out_l[i];
        samples[2 * i + 1] = out_r[i];
      }
      return;
    }
    for (std::uint32_t c = 0; c < channels_; ++c) {
      float* in = states_[c].input() + position;
      const float* out = states_[c].output.data() + position;
      for (std::size_t i = 0; i < n; ++i) {
        float& sample = samples[i * channels_ + c];
        in[i] = sample;
        sample = out[i];
      }
    }
  }

  void ProcessFrame(SuppressionChannelState& s, HopScratch& h) const {
    const SuppressionTables& t = tables_;
    float* zr = h.packed_re.data();
    float* zi = h.packed_im.data();
    // Analysis: the windowed frame, sample 2m into the real part of slot m, 2m + 1 into the
    // imaginary part.
    const float* frame = s.frame.data();
    for (std::size_t m = 0; m < kHalf; ++m) {
      zr[m] = t.window_even[m] * frame[2 * m];
      zi[m] = t.window_odd[m] * frame[2 * m + 1];
    }
    t.plan.Forward(zr, zi, h.work_re.data(), h.work_im.data());
    UnpackSpectrum(zr, zi, t.unpack_cos.data(), t.unpack_sin.data(), h.spectrum_re.data(),
                   h.spectrum_im.data());
    Magnitudes(h);
    if (s.primed) {
      TrackNoise(s, h);
    } else {
      StartTracking(s, h);
    }
    ApplyGains(s, h);
    if (++s.hop_count == kHopsPerNoiseUpdate) {
      s.hop_count = 0;
      s.noise = s.minimum_old;
      s.minimum_old = s.minimum_new;
      s.minimum_new = s.smoothed;
    }
    s.primed = true;
    PackSpectrum(h.spectrum_re.data(), h.spectrum_im.data(), t.unpack_cos.data(),
                 t.unpack_sin.data(), zr, zi);
    t.plan.Forward(zi, zr, h.work_im.data(), h.work_re.data());  // the inverse
    // Synthesis: sample 2m is the real part of z[m], 2m + 1 its imaginary part; overlap-add.
    float* output = s.output.data();
    float* overlap = s.overlap.data();
    for (std::size_t m = 0; m < kHop / 2; ++m) {
      output[2 * m] = t.synthesis_even[m] * zr[m] + overlap[2 * m];
      output[2 * m + 1] = t.synthesis_odd[m] * zi[m] + overlap[2 * m + 1];
    }
    for (std::size_t m = 0; m < kHop / 2; ++m) {
      overlap[2 * m] = t.synthesis_even[kHop / 2 + m] * zr[kHop / 2 + m];
      overlap[2 * m + 1] = t.synthesis_odd[kHop / 2 + m] * zi[kHop / 2 + m];
    }
    std::copy_n(s.input(), kHop, s.frame.data());
  }

  static void Magnitudes(HopScratch& h) {
    const float* xr = h.spectrum_re.data();
    const float* xi = h.spectrum_im.data();
    for (std::size_t k = 0; k < kBins; ++k) {
      h.magnitude[k] = std::sqrt(xr[k] * xr[k] + xi[k] * xi[k]);
    }
  }

  // The first hop: every estimate starts at the bin's magnitude.
  static void StartTracking(SuppressionChannelState& s, const HopScratch& h) {
    for (std::size_t k = 0; k < kBins; ++k) {
      s.smoothed[k] = s.minimum_old[k] = s.minimum_new[k] = s.noise[k] = h.magnitude[k];
    }
  }

  static void TrackNoise(SuppressionChannelState& s, const HopScratch& h) {
    for (std::size_t k = 0; k < kBins; ++k) {
      const float smoothed = kSmoothing * s.smoothed[k] + (1.0f - kSmoothing) * h.magnitude[k];
      s.smoothed[k] = smoothed;
      s.minimum_old[k] = std::min(s.minimum_old[k], smoothed);
      s.minimum_new[k] = std::min(s.minimum_new[k], smoothed);
    }
  }

  // Each bin scaled against the noise estimate, between the floor and 1; silence keeps gain 1.
  void ApplyGains(const SuppressionChannelState& s, HopScratch& h) const {
    float* xr = h.spectrum_re.data();
    float* xi = h.spectrum_im.data();
    const float* noise = s.noise.data();
    for (std::size_t k = 0; k < kBins; ++k) {
      const float a = h.magnitude[k];
      // The division runs on every bin so the loop stays one of vector operations; a silent
      // bin's quotient is then replaced by 1.
      const float subtracted = (a - noise[k] * 1.8f * amount_ * 1.5f) / std::max(a, kSilence);
      const float g = std::clamp(a > kSilence ? subtracted : 1.0f, kGainFloor, 1.0f);
      xr[k] *= g;
      xi[k] *= g;
    }
  }

  std::uint32_t channels_;
  float amount_;
  const SuppressionTables& tables_;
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
  std::vector<float> re(n), im(n), work_re(n), work_im(n);
  for (std::size_t i = 0; i < n; ++i) {
    re[i] = complex_values[2 * i];
    im[i] = complex_values[2 * i + 1];
  }
  if (inverse) {
    plan.Forward(im.data(), re.data(), work_im.data(), work_re.data());
  } else {
    plan.Forward(re.data(), im.data(), work_re.data(), work_im.data());
  }
  const float scale = inverse ? 1.0f / static_cast<float>(n) : 1.0f;
  for (std::size_t i = 0; i < n; ++i) {
    complex_values[2 * i] = re[i] * scale;
    complex_values[2 * i + 1] = im[i] * scale;
  }
}

}  // namespace quarnelo::audio
