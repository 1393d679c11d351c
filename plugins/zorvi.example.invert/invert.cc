// The example video filter: inverts the colours of each frame, mixed with the unfiltered colours
// by a strength between 0 and 1; alpha passes through. Premultiplied pixels invert as a - c, so a
// full inversion stays premultiplied. No global state but the constant callback table; nothing
// but the C runtime (allocation, string search, number conversion, bounded formatting).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quarnelo_plugin.h"

namespace {

// How the vector kernel computes a channel. Which one an instance uses is settled at creation by
// comparing the candidate's result with the table for every alpha and colour, so each gives the
// table's bytes exactly.
enum class Kernel {
  kInverted,  // the inverse itself, a - c saturated at 0 (strength 1)
  kFixed,     // c + round((inverted - c) x strength) in 16-bit fixed point (strengths such as 1/2, 3/4)
  kFloat,     // InvertChannel's float operations on eight lanes (any other strength)
};

// The strength, and every channel result it gives (made by InvertChannel): the pixels that the
// vector kernel leaves, or all of them on a processor without it, cost three table reads each.
struct InvertState {
  float strength;
  Kernel kernel;
  std::int16_t fixed_strength;  // strength x 2^15, for kFixed
  std::uint8_t by_alpha[256][256];  // [alpha][colour]
};

void WriteError(char* buffer, std::int32_t capacity, const char* message) {
  if (buffer == nullptr || static_cast<std::uint32_t>(capacity) == 0) return;
  std::snprintf(buffer, static_cast<std::uint32_t>(capacity), "%s", message);
}

// The value of the last valid "strength=<number>" item; 1 when there is none.
float ParseStrength(const char* params) {
  float strength = 1.0f;
  const char* item = params;
  while (*item != '\0') {
    const char* end = std::strchr(item, '&');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - item) : std::strlen(item);
    if (length >= 10 && length <= 63 && std::memcmp(item, "strength=", 9) == 0) {
      char value[64];
      std::memcpy(value, item + 9, length - 9);
      value[length - 9] = '\0';
      char* parsed_end = nullptr;
      const double parsed = std::strtod(value, &parsed_end);
      if (parsed_end != value && *parsed_end == '\0') strength = static_cast<float>(parsed);
    }
    if (end == nullptr) break;
    item = end + 1;
  }
  if (std::isnan(strength) || strength < 0.0f) return 0.0f;
  if (strength > 1.0f) return 1.0f;
  return strength;
}

// Each operation rounds to float on its own: the build forbids contracting them into one fused
// multiply-add, so every machine gives the same bytes.
std::uint8_t InvertChannel(std::uint8_t c, std::uint8_t a, float s) {
  const int inverted = c <= a ? a - c : 0;
  const float v = (static_cast<float>(inverted) - static_cast<float>(c)) * s + static_cast<float>(c);
  if (v <= 0.0f) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// The fixed-point form, as the vector kernel computes it: the product rounded half up in 15
// fractional bits (a multiply-high with rounding), then the colour added.
int FixedChannel(int colour, int inverted, int fixed_strength) {
  return colour + (((inverted - colour) * fixed_strength + (1 << 14)) >> 15);
}

void ChooseKernel(InvertState& state) {
  const long fixed = std::lround(static_cast<double>(state.strength) * 32768.0);
  bool inverted_matches = true;
  bool fixed_matches = fixed >= 0 && fixed < 32768;
  for (int alpha = 0; alpha < 256; ++alpha) {
    for (int colour = 0; colour < 256; ++colour) {
      const int inverted = colour <= alpha ? alpha - colour : 0;
      const int expected = state.by_alpha[alpha][colour];
      inverted_matches = inverted_matches && inverted == expected;
      fixed_matches = fixed_matches && FixedChannel(colour, inverted, static_cast<int>(fixed)) == expected;
    }
  }
  state.fixed_strength = fixed_matches ? static_cast<std::int16_t>(fixed) : 0;
  state.kernel = inverted_matches ? Kernel::kInverted : fixed_matches ? Kernel::kFixed : Kernel::kFloat;
}

std::int32_t InvertCreate(const char* params, void** instance, char* error, std::int32_t error_size) {
  if (params == nullptr || instance == nullptr) {
    WriteError(error, error_size, "The host supplied invalid create arguments");
    return 1;
  }
  auto* state = static_cast<InvertState*>(std::calloc(1, sizeof(InvertState)));
  if (state == nullptr) {
    WriteError(error, error_size, "The invert filter could not allocate its state");
    return 3;
  }
  state->strength = ParseStrength(params);
  for (int alpha = 0; alpha < 256; ++alpha) {
    for (int colour = 0; colour < 256; ++colour) {
      state->by_alpha[alpha][colour] = InvertChannel(static_cast<std::uint8_t>(colour),
                                                     static_cast<std::uint8_t>(alpha), state->strength);
    }
  }
  ChooseKernel(*state);
  *instance = state;
  return 0;
}

void InvertDestroy(void* instance) { std::free(instance); }

void InvertPixelsFromTable(const InvertState& state, const std::uint8_t* source, std::uint8_t* target,
                           std::uint32_t begin, std::uint32_t width) {
  for (std::uint32_t x = begin; x < width; ++x) {
    const std::uint8_t alpha = source[4 * x + 3];
    const std::uint8_t* row = state.by_alpha[alpha];
    target[4 * x + 0] = row[source[4 * x + 0]];
    target[4 * x + 1] = row[source[4 * x + 1]];
    target[4 * x + 2] = row[source[4 * x + 2]];
    target[4 * x + 3] = alpha;
  }
}

#if defined(__x86_64__)
// InvertChannel's float operations on eight lanes at once (one channel each; c the colour,
// inverted = a - c saturated at 0): the same multiply and adds, each rounded on its own, so the
// bytes equal the table's. Its clamps never act here: with s in [0, 1], (a - 2c) x s + c lies
// between c and a - c, and c - c x s between 0 and c, and rounding cannot leave [0, 255] since
// both ends are floats.
__attribute__((target("avx2"))) inline __m256i InvertLanes(__m256 s, __m256i c, __m256i inverted) {
  const __m256 colour = _mm256_cvtepi32_ps(c);
  const __m256 difference = _mm256_sub_ps(_mm256_cvtepi32_ps(inverted), colour);
  const __m256 v = _mm256_add_ps(_mm256_mul_ps(difference, s), colour);
  return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
}

// Sixteen channels widened to 16 bits, c the colours and inverted their inverses.
__attribute__((target("avx2"))) inline __m256i FixedLanes(__m256i fixed_strength, __m256i c, __m256i inverted) {
  return _mm256_add_epi16(c, _mm256_mulhrs_epi16(_mm256_sub_epi16(inverted, c), fixed_strength));
}

// The channels of eight pixels at once. Alpha goes through the lanes like a colour and is put
// back from the source at the end; widening unpacks within lanes, which the packs undo exactly.
__attribute__((target("avx2"))) std::uint32_t InvertPixelsAvx2(const InvertState& state, const std::uint8_t* source,
                                                               std::uint8_t* target, std::uint32_t width) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i alpha_of_pixel = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15,  //
                                                  3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
  const __m256i alpha_bytes = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const __m256 s = _mm256_set1_ps(state.strength);
  const __m256i fixed_strength = _mm256_set1_epi16(state.fixed_strength);
  std::uint32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + 4 * std::size_t{x}));
    const __m256i inverted = _mm256_subs_epu8(_mm256_shuffle_epi8(pixels, alpha_of_pixel), pixels);
    __m256i bytes = inverted;
    if (state.kernel != Kernel::kInverted) {
      const __m256i c_low = _mm256_unpacklo_epi8(pixels, zero);
      const __m256i c_high = _mm256_unpackhi_epi8(pixels, zero);
      const __m256i i_low = _mm256_unpacklo_epi8(inverted, zero);
      const __m256i i_high = _mm256_unpackhi_epi8(inverted, zero);
      if (state.kernel == Kernel::kFixed) {
        bytes = _mm256_packus_epi16(FixedLanes(fixed_strength, c_low, i_low), FixedLanes(fixed_strength, c_high, i_high));
      } else {
        const __m256i r0 = InvertLanes(s, _mm256_unpacklo_epi16(c_low, zero), _mm256_unpacklo_epi16(i_low, zero));
        const __m256i r1 = InvertLanes(s, _mm256_unpackhi_epi16(c_low, zero), _mm256_unpackhi_epi16(i_low, zero));
        const __m256i r2 = InvertLanes(s, _mm256_unpacklo_epi16(c_high, zero), _mm256_unpacklo_epi16(i_high, zero));
        const __m256i r3 = InvertLanes(s, _mm256_unpackhi_epi16(c_high, zero), _mm256_unpackhi_epi16(i_high, zero));
        bytes = _mm256_packus_epi16(_mm256_packs_epi32(r0, r1), _mm256_packs_epi32(r2, r3));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + 4 * std::size_t{x}),
                        _mm256_blendv_epi8(bytes, pixels, alpha_bytes));
  }
  return x;
}

bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

void InvertRow(const InvertState& state, const std::uint8_t* source, std::uint8_t* target, std::uint32_t width) {
  std::uint32_t done = 0;
#if defined(__x86_64__)
  if (HaveAvx2()) done = InvertPixelsAvx2(state, source, target, width);
#endif
  InvertPixelsFromTable(state, source, target, done, width);
}

std::int32_t InvertProcess(void* instance, const quarnelo_video_frame* frame, char* error,
                           std::int32_t error_size) {
  // 64-bit arithmetic: a width of 2^30 or more would wrap width × 4 in 32 bits and let a short
  // stride through.
  if (instance == nullptr || frame == nullptr || frame->struct_size < 32 || frame->input == nullptr ||
      frame->output == nullptr || frame->width == 0 || frame->height == 0 ||
      std::uint64_t{frame->stride} < std::uint64_t{frame->width} * 4) {
    WriteError(error, error_size, "The host supplied an invalid BGRA frame");
    return 1;
  }
  const auto* state = static_cast<const InvertState*>(instance);
  for (std::uint32_t y = 0; y < frame->height; ++y) {
    InvertRow(*state, frame->input + std::size_t{y} * frame->stride, frame->output + std::size_t{y} * frame->stride,
              frame->width);
  }
  return 0;
}

constexpr quarnelo_video_filter_api kInvertApi = {
    48, 0, "zorvi.example.invert", "Invert colours", InvertCreate, InvertDestroy, InvertProcess,
};

}  // namespace

extern "C" QUARNELO_PLUGIN_EXPORT std::int32_t quarnelo_plugin_abi_version(void) { return 0; }

extern "C" QUARNELO_PLUGIN_EXPORT std::int32_t quarnelo_video_filter_get_api(std::int32_t abi,
                                                                           quarnelo_video_filter_api* api,
                                                                           char* error, std::int32_t error_size) {
  if (abi != 0) {
    WriteError(error, error_size, "The host does not support plugin ABI 0");
    return 2;
  }
  if (api == nullptr || api->struct_size < 48u) {
    WriteError(error, error_size, "The host API descriptor is too small");
    return 1;
  }
  std::memcpy(api, &kInvertApi, sizeof kInvertApi);
  return 0;
}
