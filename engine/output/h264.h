// H.264 byte-stream helpers: splitting Annex-B access units (NAL units behind 00 00 01 or
// 00 00 00 01 start codes), building the AVCDecoderConfigurationRecord from an SPS and a PPS,
// and rewriting access units with 4-byte big-endian length prefixes for FLV.
//
// Thread-safety: stateless functions; any thread. They allocate only their result, and never
// read outside the spans they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarnelo::output::h264 {

using ByteSpan = std::span<const std::uint8_t>;

// NAL unit types these helpers act on; every other type passes through unchanged.
inline constexpr std::uint8_t kNalIdrSlice = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;

// A view of one NAL unit inside the caller's buffer, valid only while that buffer lives.
struct NalUnit {
  std::uint8_t type = 0;               // first byte of the unit AND 0x1F
  const std::uint8_t* data = nullptr;  // the unit's header byte (no start code)
  std::size_t size = 0;                // bytes of the unit
};

struct StartCodeMatch {
  std::size_t code_begin = 0;  // first byte of the start code, leading zero bytes included
  std::size_t unit_begin = 0;  // just past the 00 00 01
};

// The first 00 00 01 that begins at or after `start_offset`. Zero bytes right before it belong to
// the start code (so `code_begin` moves back over them), but never below `start_offset`.
[[nodiscard]] std::optional<StartCodeMatch> FindStartCode(ByteSpan data, std::size_t start_offset);

// Every non-empty NAL unit in order. Bytes before the first start code are ignored; zero bytes at
// the very end stay in the last unit.
[[nodiscard]] std::vector<NalUnit> SplitAnnexB(ByteSpan data);

// Whether any unit of the access unit is an IDR slice.
[[nodiscard]] bool ContainsIdrSlice(ByteSpan access_unit);

// The record built from the first SPS and the first PPS of the access unit; nothing when either
// is missing or `BuildAvcDecoderConfigurationRecord` refuses them.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ExtractAvcDecoderConfigurationRecord(
    ByteSpan access_unit);

// The 11 + n + m byte record (4-byte lengths, one SPS, one PPS). Nothing when the SPS has fewer
// than 4 bytes, the PPS is empty, or either is longer than the record's 16-bit length field holds.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> BuildAvcDecoderConfigurationRecord(
    ByteSpan sps, ByteSpan pps);

// Every unit except SPS and PPS, each behind its size as a 4-byte big-endian length. Empty when
// the input holds no start code or only parameter sets.
[[nodiscard]] std::vector<std::uint8_t> AnnexBToAvcc(ByteSpan access_unit);

// Every unit, parameter sets included, each behind its size as a 4-byte big-endian length: the
// sample form of an MP4 track whose description holds the decoder configuration record. Empty
// when the input holds no start code.
[[nodiscard]] std::vector<std::uint8_t> AnnexBToLengthPrefixed(ByteSpan access_unit);

}  // namespace quarnelo::output::h264
