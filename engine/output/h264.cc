/*
 * Finds the NAL units of an Annex-B byte stream and repacks them into the length-prefixed form and
 * decoder record used by MP4 and FLV. FindStartCode is the base: it picks the widest scan the
 * processor supports, and ForEachUnit calls it repeatedly to walk the units for the splitting,
 * searching and converting functions. Units are views into the caller's buffer until a conversion
 * copies them. The only shared state is the scan choice, made once.
 */
#include "output/h264.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarnelo::output::h264 {
namespace {

void AppendBigEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void AppendBigEndian16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

struct ScanResult {
  bool found = false;
  std::size_t at = 0;  // first byte of the 00 00 01
};

// The first 00 00 01 at or after `i`, byte by byte from `i`.
ScanResult ScanPlain(const std::uint8_t* p, std::size_t size, std::size_t i) {
  // Written as `i + 3 <= size` so that a size below 3 cannot underflow.
  for (; i + 3 <= size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return {true, i};
  }
  return {};
}

#if defined(__x86_64__)
// Bit k: bytes i+k and i+k+1 are both zero.
__attribute__((target("avx2"))) inline std::uint32_t ZeroPairs(const std::uint8_t* p) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // This load is shifted by one byte, so 33 bytes from `p` must be readable.
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(here, zero), _mm256_cmpeq_epi8(next, zero))));
}

// 128 positions at a time. A block without a zero byte holds the start of no 00 00 01, so slice
// data (where zero pairs occur only at start codes and 00 00 03) costs four loads and one test per
// block; only blocks with a zero look at their pairs, and only a pair's third byte is read one by
// one.
__attribute__((target("avx2"))) ScanResult ScanAvx2(const std::uint8_t* p, std::size_t size,
                                                     std::size_t i) {
  constexpr std::size_t kBlock = 128;
  const __m256i zero = _mm256_setzero_si256();
  // The two extra bytes are for the last position of the block, whose code would end at offset
  // 129. With 130 bytes left a block is scanned; with 129 the plain scan takes over.
  for (; i + kBlock + 2 <= size; i += kBlock) {
    const auto* v = reinterpret_cast<const __m256i*>(p + i);
    // An unsigned minimum is zero exactly where one of its inputs is, so 128 bytes fold into a
    // single register to test.
    const __m256i low = _mm256_min_epu8(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1));
    const __m256i high = _mm256_min_epu8(_mm256_loadu_si256(v + 2), _mm256_loadu_si256(v + 3));
    const __m256i any_zero = _mm256_cmpeq_epi8(_mm256_min_epu8(low, high), zero);
    if (_mm256_testz_si256(any_zero, any_zero)) continue;
    for (std::size_t part = 0; part < kBlock; part += 32) {
      // Clearing the lowest set bit visits the pairs in ascending order, so the first hit is the
      // earliest. In 00 00 00 01 the pair at 0 is followed by 00 and rejected; the pair at 1
      // matches.
      for (std::uint32_t pairs = ZeroPairs(p + i + part); pairs != 0; pairs &= pairs - 1) {
        const std::size_t at = i + part + static_cast<std::size_t>(__builtin_ctz(pairs));
        if (p[at + 2] == 1) return {true, at};
      }
    }
  }
  return ScanPlain(p, size, i);
}

// The same with 64-byte registers: 256 positions per block.
__attribute__((target("avx2,avx512f,avx512bw"))) ScanResult ScanAvx512(const std::uint8_t* p,
                                                                        std::size_t size,
                                                                        std::size_t i) {
  constexpr std::size_t kBlock = 256;
  for (; i + kBlock + 2 <= size; i += kBlock) {
    const auto* v = reinterpret_cast<const __m512i*>(p + i);
    const __m512i low = _mm512_min_epu8(_mm512_loadu_si512(v), _mm512_loadu_si512(v + 1));
    const __m512i high = _mm512_min_epu8(_mm512_loadu_si512(v + 2), _mm512_loadu_si512(v + 3));
    // The mask has a bit set for each non-zero byte, so all 64 set means that the block has no
    // zero.
    if (_mm512_test_epi8_mask(_mm512_min_epu8(low, high), _mm512_set1_epi8(-1)) ==
        ~std::uint64_t{0}) {
      continue;  // no zero byte
    }
    for (std::size_t part = 0; part < kBlock; part += 32) {
      for (std::uint32_t pairs = ZeroPairs(p + i + part); pairs != 0; pairs &= pairs - 1) {
        const std::size_t at = i + part + static_cast<std::size_t>(__builtin_ctz(pairs));
        if (p[at + 2] == 1) return {true, at};
      }
    }
  }
  // At most 257 bytes remain, which is one AVX2 block at most and then the plain scan.
  return ScanAvx2(p, size, i);
}

enum class ScanKind { kPlain, kAvx2, kAvx512 };

ScanKind BestScan() {
  // The processor is queried on the first call only; initialisation of a function's static is
  // thread-safe.
  static const ScanKind best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512bw") != 0) return ScanKind::kAvx512;
    return __builtin_cpu_supports("avx2") != 0 ? ScanKind::kAvx2 : ScanKind::kPlain;
  }();
  return best;
}
#endif

ScanResult ScanForStartCode(const std::uint8_t* p, std::size_t size, std::size_t i) {
#if defined(__x86_64__)
  switch (BestScan()) {
    case ScanKind::kAvx512: return ScanAvx512(p, size, i);
    case ScanKind::kAvx2: return ScanAvx2(p, size, i);
    case ScanKind::kPlain: break;
  }
#endif
  return ScanPlain(p, size, i);
}

// Calls `visit` for every non-empty unit in order; stops early when it returns false.
template <typename Visit>
void ForEachUnit(ByteSpan data, Visit&& visit) {
  // A unit runs from the end of its start code to the beginning of the next. In 00 00 00 01 67 42
  // 00 00 01 68 the units are 67 42 (type 7) and 68 (type 8). Bytes before the first start code
  // are skipped, and data without one visits nothing.
  std::optional<StartCodeMatch> match = FindStartCode(data, 0);
  while (match) {
    const std::optional<StartCodeMatch> next = FindStartCode(data, match->unit_begin);
    const std::size_t end = next ? next->code_begin : data.size();
    // Adjacent start codes, or one at the very end, leave no byte to read a type from.
    if (end > match->unit_begin) {
      const NalUnit unit{static_cast<std::uint8_t>(data[match->unit_begin] & 0x1F),
                         data.data() + match->unit_begin, end - match->unit_begin};
      if (!visit(unit)) return;
    }
    match = next;
  }
}

}  // namespace

std::optional<StartCodeMatch> FindStartCode(ByteSpan data, std::size_t start_offset) {
  // The first test keeps the subtraction in the second from wrapping.
  if (start_offset > data.size() || data.size() - start_offset < 3) return std::nullopt;
  const std::uint8_t* const p = data.data();
  const std::size_t size = data.size();
  const ScanResult scanned = ScanForStartCode(p, size, start_offset);
  if (!scanned.found) return std::nullopt;
  // Zeros before the match count as part of the start code, which covers the four-byte form and
  // zero padding after the previous unit. The walk stops at `start_offset` so it never reaches
  // into earlier bytes: 00 00 00 01 scanned from 0 matches at 1, begins at 0, and its unit begins
  // at 4.
  std::size_t code_begin = scanned.at;
  while (code_begin > start_offset && p[code_begin - 1] == 0) --code_begin;
  return StartCodeMatch{code_begin, scanned.at + 3};
}

// The units point into `data` and are valid only as long as that buffer.
std::vector<NalUnit> SplitAnnexB(ByteSpan data) {
  std::vector<NalUnit> units;
  ForEachUnit(data, [&](const NalUnit& unit) {
    units.push_back(unit);
    return true;
  });
  return units;
}

bool ContainsIdrSlice(ByteSpan access_unit) {
  bool found = false;
  ForEachUnit(access_unit, [&](const NalUnit& unit) {
    found = unit.type == kNalIdrSlice;
    return !found;
  });
  return found;
}

std::optional<std::vector<std::uint8_t>> ExtractAvcDecoderConfigurationRecord(
    ByteSpan access_unit) {
  std::optional<NalUnit> sps;
  std::optional<NalUnit> pps;
  // The first set of each type wins, and the walk ends once both are found.
  ForEachUnit(access_unit, [&](const NalUnit& unit) {
    if (unit.type == kNalSps && !sps) sps = unit;
    if (unit.type == kNalPps && !pps) pps = unit;
    return !(sps && pps);
  });
  if (!sps || !pps) return std::nullopt;
  return BuildAvcDecoderConfigurationRecord({sps->data, sps->size}, {pps->data, pps->size});
}

std::optional<std::vector<std::uint8_t>> BuildAvcDecoderConfigurationRecord(ByteSpan sps,
                                                                           ByteSpan pps) {
  // Longer parameter sets would wrap the 16-bit length fields and corrupt the record.
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> record;
  // Six leading bytes, two 16-bit lengths and the PPS count make the 11 fixed bytes.
  record.reserve(11 + sps.size() + pps.size());
  record.push_back(1);
  // Profile, compatibility flags and level are copied from behind the SPS's NAL header byte, hence
  // the minimum of 4 bytes.
  record.push_back(sps[1]);
  record.push_back(sps[2]);
  record.push_back(sps[3]);
  // Reserved bits and a length size of 4 bytes, stored as 3; it has to agree with the 32-bit
  // prefixes written by LengthPrefixed.
  record.push_back(0xFF);
  // Three reserved bits set, then a count of one SPS.
  record.push_back(0xE1);
  AppendBigEndian16(record, sps.size());
  record.insert(record.end(), sps.begin(), sps.end());
  record.push_back(1);
  AppendBigEndian16(record, pps.size());
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

namespace {

// Replaces each start code with a four-byte big-endian length. SPS and PPS can be left out for
// outputs that carry them in the decoder record instead.
std::vector<std::uint8_t> LengthPrefixed(ByteSpan access_unit, bool keep_parameter_sets) {
  std::vector<std::uint8_t> out;
  // A three-byte start code grows by one byte, so the spare 8 cover eight such units; beyond that
  // the vector just grows.
  out.reserve(access_unit.size() + 8);
  ForEachUnit(access_unit, [&](const NalUnit& unit) {
    if (keep_parameter_sets || (unit.type != kNalSps && unit.type != kNalPps)) {
      AppendBigEndian32(out, static_cast<std::uint32_t>(unit.size));
      out.insert(out.end(), unit.data, unit.data + unit.size);
    }
    return true;
  });
  return out;
}

}  // namespace

std::vector<std::uint8_t> AnnexBToAvcc(ByteSpan access_unit) { return LengthPrefixed(access_unit, false); }

std::vector<std::uint8_t> AnnexBToLengthPrefixed(ByteSpan access_unit) {
  return LengthPrefixed(access_unit, true);
}

}  // namespace quarnelo::output::h264
