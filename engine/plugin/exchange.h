// The frame exchange between the engine and a plug-in host: one shared mapping made of a 4,800-byte
// header, the input frame and the output frame (BGRA rows of exactly width × 4 bytes), and two
// auto-reset events (eventfds: a write of 1 sets, a read consumes; sets before a read count once).
//
// Both programs include this header; nothing here allocates or makes a system call.
//
// Who writes what: the engine fills every field before the host starts and afterwards changes
// only request_sequence, state (2 per frame, 6 to stop) and the input frame; the host writes
// state, plugin_abi, completed_sequence, error_length and error_text. The events order the
// accesses; the fields that each side writes while the other runs are read and written through
// std::atomic_ref so neither compiler reorders them across the event that publishes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarnelo::plugin {

inline constexpr std::uint32_t kExchangeHeaderSize = 4800;
inline constexpr std::uint32_t kExchangeVersion = 0;
inline constexpr char kExchangeMagic[4] = {'Z', 'Q', 'P', '0'};
inline constexpr std::uint32_t kMaxPluginIdLength = 95;
inline constexpr std::uint32_t kMaxParamsLength = 4095;
inline constexpr std::uint32_t kErrorTextCapacity = 512;
inline constexpr std::uint32_t kMaxErrorLength = 511;
// The engine's limit on width × height (7,680 × 4,320); the host does not check it.
inline constexpr std::uint64_t kMaxFramePixels = 33'177'600;

enum ExchangeState : std::uint32_t {
  kStateNew = 0,
  kStateReady = 1,          // host: the filter instance exists
  kStateRequested = 2,      // engine: a frame waits; host: it has taken the frame
  kStateDone = 3,           // host: the output frame is complete
  kStateStartupFailed = 4,  // host, with an error text; the host then ends
  kStateFrameFailed = 5,    // host, with an error text; the host then ends
  kStateStop = 6,           // engine: the host should end
};

struct PluginExchangeHeader {
  char magic[4];
  std::uint32_t version;
  std::uint32_t header_size;
  std::uint32_t state;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;
  std::int32_t plugin_abi;
  std::uint64_t frame_bytes;
  std::uint64_t input_offset;
  std::uint64_t output_offset;
  std::uint64_t mapping_size;
  std::uint64_t request_sequence;
  std::uint64_t completed_sequence;
  std::uint32_t plugin_id_length;
  std::uint32_t params_length;
  std::uint32_t error_length;
  std::uint32_t reserved;
  char plugin_id[96];
  char params[4096];
  char error_text[512];
};
static_assert(sizeof(PluginExchangeHeader) == kExchangeHeaderSize);
static_assert(offsetof(PluginExchangeHeader, frame_bytes) == 32);
static_assert(offsetof(PluginExchangeHeader, request_sequence) == 64);
static_assert(offsetof(PluginExchangeHeader, plugin_id_length) == 80);
static_assert(offsetof(PluginExchangeHeader, plugin_id) == 96);
static_assert(offsetof(PluginExchangeHeader, params) == 192);
static_assert(offsetof(PluginExchangeHeader, error_text) == 4288);

// The geometry of a frame of width × height pixels; every product in 64 bits.
struct ExchangeGeometry {
  std::uint64_t stride = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t output_offset = 0;
  std::uint64_t mapping_size = 0;
};
[[nodiscard]] constexpr ExchangeGeometry GeometryFor(std::uint32_t width, std::uint32_t height) {
  ExchangeGeometry g;
  g.stride = std::uint64_t{width} * 4;
  g.frame_bytes = g.stride * height;  // below 2^34 × 2^32: never wraps
  g.output_offset = kExchangeHeaderSize + g.frame_bytes;
  g.mapping_size = kExchangeHeaderSize + 2 * g.frame_bytes;
  return g;
}

// Writes every engine field of a fresh header (state 0) for `plugin_id` and `params` at width ×
// height. REQUIRES: the id and params fit their fields (95 and 4,095 bytes) and the rest of the
// header is zero.
inline void InitExchangeHeader(PluginExchangeHeader& h, std::uint32_t width, std::uint32_t height,
                               std::string_view plugin_id, std::string_view params) {
  const ExchangeGeometry g = GeometryFor(width, height);
  std::memcpy(h.magic, kExchangeMagic, sizeof h.magic);
  h.version = kExchangeVersion;
  h.header_size = kExchangeHeaderSize;
  h.width = width;
  h.height = height;
  h.stride = static_cast<std::uint32_t>(g.stride);
  h.frame_bytes = g.frame_bytes;
  h.input_offset = kExchangeHeaderSize;
  h.output_offset = g.output_offset;
  h.mapping_size = g.mapping_size;
  h.plugin_id_length = static_cast<std::uint32_t>(plugin_id.size());
  std::memcpy(h.plugin_id, plugin_id.data(), plugin_id.size());
  h.params_length = static_cast<std::uint32_t>(params.size());
  std::memcpy(h.params, params.data(), params.size());
}

// The host's check of a header it has not written. Every comparison is done in 64 bits, so a
// width of 2^30 or more (whose width × 4 wraps in 32 bits) cannot pass with a short stride, and
// nothing a peer writes can make the frames reach past mapping_size.
[[nodiscard]] inline bool ValidateExchangeHeader(const PluginExchangeHeader& h) {
  if (std::memcmp(h.magic, kExchangeMagic, sizeof h.magic) != 0) return false;
  if (h.version != kExchangeVersion || h.header_size != kExchangeHeaderSize) return false;
  if (h.width == 0 || h.height == 0) return false;
  const ExchangeGeometry g = GeometryFor(h.width, h.height);
  if (h.stride != g.stride || h.frame_bytes != g.frame_bytes) return false;
  if (h.plugin_id_length < 1 || h.plugin_id_length > kMaxPluginIdLength) return false;
  if (h.params_length > kMaxParamsLength) return false;
  return h.input_offset == kExchangeHeaderSize && h.output_offset == g.output_offset &&
         h.mapping_size == g.mapping_size;
}

// True when every field the host checks is the same in both headers: the host compares the live
// header with the copy it validated, so a peer cannot change the geometry after the check.
[[nodiscard]] inline bool SameCheckedFields(const PluginExchangeHeader& a, const PluginExchangeHeader& b) {
  return std::memcmp(a.magic, b.magic, sizeof a.magic) == 0 && a.version == b.version &&
         a.header_size == b.header_size && a.width == b.width && a.height == b.height &&
         a.stride == b.stride && a.frame_bytes == b.frame_bytes && a.input_offset == b.input_offset &&
         a.output_offset == b.output_offset && a.mapping_size == b.mapping_size &&
         a.plugin_id_length == b.plugin_id_length && a.params_length == b.params_length;
}

// Fields that change while both processes run.
inline std::uint32_t LoadState(PluginExchangeHeader& h) {
  return std::atomic_ref<std::uint32_t>(h.state).load(std::memory_order_acquire);
}
inline void StoreState(PluginExchangeHeader& h, std::uint32_t state) {
  std::atomic_ref<std::uint32_t>(h.state).store(state, std::memory_order_release);
}
inline std::uint64_t LoadSequence(std::uint64_t& field) {
  return std::atomic_ref<std::uint64_t>(field).load(std::memory_order_acquire);
}
inline void StoreSequence(std::uint64_t& field, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(field).store(value, std::memory_order_release);
}

}  // namespace quarnelo::plugin
