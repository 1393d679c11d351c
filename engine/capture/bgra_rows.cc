/*
 * Rewrites rows of 4-byte pixels through a chain of kernels, widest first. Each vector kernel
 * handles whole groups of pixels and returns how many it finished; the public functions add these
 * counts up, advance the pointers by 4 bytes per finished pixel and leave the remainder to scalar
 * code. On other processors than x86-64 the count stays 0 and the scalar code does the whole row.
 * The vector kernels repeat the scalar rounding exactly, so a pixel's result does not depend on
 * its position in the row.
 */
#include "capture/bgra_rows.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarnelo::capture {
namespace {

// For channel 200 and alpha 128: 25600 + 128 = 25728, times 257 is 6612096, and the shift gives
// 100 (200 x 128 / 255 is about 100.4).
inline std::uint8_t Scaled(unsigned channel, unsigned alpha) {
  return static_cast<std::uint8_t>(((channel * alpha + 128) * 257) >> 16);
}

void PremultiplyPlain(std::uint8_t* p, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i, p += 4) {
    const unsigned a = p[3];
    p[0] = Scaled(p[0], a);
    p[1] = Scaled(p[1], a);
    p[2] = Scaled(p[2], a);
  }
}

#if defined(__x86_64__)
// Each 32-bit lane is one pixel. Its 16-bit halves hold B and R in the even bytes and G and A in
// the odd ones; both pairs are multiplied at once, A by 255 so that it comes out unchanged.
__attribute__((target("avx2"))) std::size_t PremultiplyAvx2(std::uint8_t* pixels, std::size_t count) {
  const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i keep_alpha = _mm256_set1_epi32(0x00FF0000);
  const __m256i low_half = _mm256_set1_epi32(0x0000FFFF);
  const __m256i half = _mm256_set1_epi16(128);
  // The high 16 bits of a product with 257 are the (x * 257) >> 16 of Scaled, without widening to
  // 32 bits.
  const __m256i divide = _mm256_set1_epi16(257);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    auto* at = reinterpret_cast<__m256i*>(pixels + i * 4);
    const __m256i x = _mm256_loadu_si256(at);
    const __m256i alpha = _mm256_srli_epi32(x, 24);
    // Copies alpha into both 16-bit halves, so one multiplication scales B and R together.
    const __m256i alpha_pair = _mm256_or_si256(alpha, _mm256_slli_epi32(alpha, 16));
    // The low half scales G by alpha; the high half holds 255, and an alpha of 128 comes back as
    // (32640 + 128) * 257 >> 16 = 128.
    const __m256i odd_factor = _mm256_or_si256(_mm256_and_si256(alpha_pair, low_half), keep_alpha);
    // The low 16 bits hold the whole product, as 255 x 255 = 65025 fits; adding 128 gives at most
    // 65153, which still fits.
    const __m256i even = _mm256_mullo_epi16(_mm256_and_si256(x, low_bytes), alpha_pair);
    const __m256i odd = _mm256_mullo_epi16(_mm256_srli_epi16(x, 8), odd_factor);
    // The high multiply must be unsigned, since sums above 32767 would count as negative in a
    // signed one.
    const __m256i even_out = _mm256_mulhi_epu16(_mm256_add_epi16(even, half), divide);
    const __m256i odd_out = _mm256_mulhi_epu16(_mm256_add_epi16(odd, half), divide);
    // Results are at most 255, so the odd ones shifted back up by 8 bits do not collide with the
    // even ones.
    _mm256_storeu_si256(at, _mm256_or_si256(even_out, _mm256_slli_epi16(odd_out, 8)));
  }
  return i;
}

// The same arithmetic on 4 pixels; SSE2 belongs to the x86-64 baseline, so this needs neither a
// target attribute nor a processor check.
std::size_t PremultiplySse2(std::uint8_t* pixels, std::size_t count) {
  const __m128i low_bytes = _mm_set1_epi32(0x00FF00FF);
  const __m128i keep_alpha = _mm_set1_epi32(0x00FF0000);
  const __m128i low_half = _mm_set1_epi32(0x0000FFFF);
  const __m128i half = _mm_set1_epi16(128);
  const __m128i divide = _mm_set1_epi16(257);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    auto* at = reinterpret_cast<__m128i*>(pixels + i * 4);
    const __m128i x = _mm_loadu_si128(at);
    const __m128i alpha = _mm_srli_epi32(x, 24);
    const __m128i alpha_pair = _mm_or_si128(alpha, _mm_slli_epi32(alpha, 16));
    const __m128i odd_factor = _mm_or_si128(_mm_and_si128(alpha_pair, low_half), keep_alpha);
    const __m128i even = _mm_mullo_epi16(_mm_and_si128(x, low_bytes), alpha_pair);
    const __m128i odd = _mm_mullo_epi16(_mm_srli_epi16(x, 8), odd_factor);
    const __m128i even_out = _mm_mulhi_epu16(_mm_add_epi16(even, half), divide);
    const __m128i odd_out = _mm_mulhi_epu16(_mm_add_epi16(odd, half), divide);
    _mm_storeu_si128(at, _mm_or_si128(even_out, _mm_slli_epi16(odd_out, 8)));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t CopyOpaqueAvx2(std::uint8_t* to, const std::uint8_t* from,
                                                           std::size_t count) {
  // x86 is little-endian, so the top byte of each lane is the pixel's fourth byte, its alpha.
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i * 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i * 4), _mm256_or_si256(x, opaque));
  }
  return i;
}

std::size_t CopyOpaqueSse2(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i * 4), _mm_or_si128(x, opaque));
  }
  return i;
}

// Guards the AVX2 kernels, whose instructions would fault on a processor without them; the static
// keeps the answer after the first call.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has;
}
#endif

}  // namespace

void PremultiplyBgra(std::uint8_t* pixels, std::size_t count) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (HasAvx2()) done = PremultiplyAvx2(pixels, count);
  // Counts from here are relative to the advanced pointer, so they are added: 15 pixels split into
  // 8, 4 and 3.
  done += PremultiplySse2(pixels + done * 4, count - done);
#endif
  PremultiplyPlain(pixels + done * 4, count - done);
}

void CopyBgraOpaque(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
  std::size_t done = 0;
#if defined(__x86_64__)
  if (HasAvx2()) done = CopyOpaqueAvx2(to, from, count);
  done += CopyOpaqueSse2(to + done * 4, from + done * 4, count - done);
#endif
  for (std::size_t i = done; i < count; ++i) {
    // Copies B, G and R alone, as the source's fourth byte is replaced.
    std::memcpy(to + i * 4, from + i * 4, 3);
    to[i * 4 + 3] = 255;
  }
}

}  // namespace quarnelo::capture
