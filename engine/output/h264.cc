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
  for (; i + 3 <= size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return {true, i};
  }
  return {};
}

#if defined(__x86_64__)
// Thirty-two positions at a time: bit k of `pairs` says bytes i+k and i+k+1 are both zero, which
// in emulation-prevented slice data happens only at start codes and 00 00 03, so the byte after
// a pair is rarely looked at.
__attribute__((target("avx2"))) ScanResult ScanAvx2(const std::uint8_t* p, std::size_t size,
                                                     std::size_t i) {
  const __m256i zero = _mm256_setzero_si256();
  for (; i + 34 <= size; i += 32) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    auto pairs = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(here, zero), _mm256_cmpeq_epi8(next, zero))));
    while (pairs != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctz(pairs));
      if (p[i + k + 2] == 1) return {true, i + k};
      pairs &= pairs - 1;
    }
  }
  return ScanPlain(p, size, i);
}

bool HaveAvx2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

ScanResult ScanForStartCode(const std::uint8_t* p, std::size_t size, std::size_t i) {
#if defined(__x86_64__)
  if (HaveAvx2()) return ScanAvx2(p, size, i);
#endif
  return ScanPlain(p, size, i);
}

// Calls `visit` for every non-empty unit in order; stops early when it returns false.
template <typename Visit>
void ForEachUnit(ByteSpan data, Visit&& visit) {
  std::optional<StartCodeMatch> match = FindStartCode(data, 0);
  while (match) {
    const std::optional<StartCodeMatch> next = FindStartCode(data, match->unit_begin);
    const std::size_t end = next ? next->code_begin : data.size();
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
  if (start_offset > data.size() || data.size() - start_offset < 3) return std::nullopt;
  const std::uint8_t* const p = data.data();
  const std::size_t size = data.size();
  const ScanResult scanned = ScanForStartCode(p, size, start_offset);
  if (!scanned.found) return std::nullopt;
  std::size_t code_begin = scanned.at;
  while (code_begin > start_offset && p[code_begin - 1] == 0) --code_begin;
  return StartCodeMatch{code_begin, scanned.at + 3};
}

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
  record.reserve(11 + sps.size() + pps.size());
  record.push_back(1);
  record.push_back(sps[1]);
  record.push_back(sps[2]);
  record.push_back(sps[3]);
  record.push_back(0xFF);
  record.push_back(0xE1);
  AppendBigEndian16(record, sps.size());
  record.insert(record.end(), sps.begin(), sps.end());
  record.push_back(1);
  AppendBigEndian16(record, pps.size());
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

std::vector<std::uint8_t> AnnexBToAvcc(ByteSpan access_unit) {
  std::vector<std::uint8_t> out;
  out.reserve(access_unit.size() + 8);
  ForEachUnit(access_unit, [&](const NalUnit& unit) {
    if (unit.type != kNalSps && unit.type != kNalPps) {
      AppendBigEndian32(out, static_cast<std::uint32_t>(unit.size));
      out.insert(out.end(), unit.data, unit.data + unit.size);
    }
    return true;
  });
  return out;
}

}  // namespace quarnelo::output::h264
