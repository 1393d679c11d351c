// The one-time bootstrap handoff from the desktop shell: the payload record, its parser, its two
// readers (an inherited file descriptor, or a payload file in the runtime folder) and the sweep
// of payload files nobody read.
//
// Thread-safety: free functions with no shared state; start-up calls them once, on the main
// thread. Several engines may sweep one runtime folder at once (a lost race is ignored).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo {

// A parsed payload. The session token is the plaintext secret: the destructor (and a move-assign
// over it) overwrites it with zeros before the memory is released.
struct BootstrapPayload {
  std::int32_t schema_version = 0;  // 1 after a successful parse
  std::string workspace_id;         // the identifier the shell expects the engine to resolve
  std::string workspace_path;       // the workspace folder as the shell knows it (carried only)
  std::uint32_t protocol_major = 0;
  std::uint32_t protocol_minor = 0;         // not compared by start-up
  std::vector<std::uint8_t> session_token;  // exactly 32 bytes after a successful parse

  BootstrapPayload() = default;
  BootstrapPayload(BootstrapPayload&&) noexcept = default;
  BootstrapPayload& operator=(BootstrapPayload&& other) noexcept;
  BootstrapPayload(const BootstrapPayload&) = delete;
  BootstrapPayload& operator=(const BootstrapPayload&) = delete;
  ~BootstrapPayload();
};

inline constexpr std::size_t kBootstrapMaxBytes = 65536;
inline constexpr std::size_t kBootstrapSessionTokenBytes = 32;

// The entropy bound into the protected token of a payload (21 ASCII bytes).
[[nodiscard]] std::span<const std::uint8_t> BootstrapEntropy();

// The description stored with a protected session token (payloads and runtime descriptors).
inline constexpr std::string_view kSessionTokenDescription = "Zorvi Quarnelo engine session token";

// Parses a payload text (JSON object of at most 65,536 bytes) and unprotects its token. A member
// of the wrong JSON type counts as absent. Success: the payload with schema_version 1 and a
// 32-byte token. Failure: a "bootstrap." error, or the unprotect error unchanged; no plaintext
// survives a failure.
[[nodiscard]] Result<BootstrapPayload> ParseBootstrapPayload(std::string_view text);

// Reads the payload from an inherited descriptor number until end of file and parses it. The
// descriptor is marked close-on-exec first and closed on every path once it was found open and
// inherited. Failure: "bootstrap.invalid_handle" (0, not a descriptor number, or a descriptor
// that is close-on-exec and so the engine's own, left open), "bootstrap.handle_read" (errno;
// EBADF for a number that is not open), "bootstrap.too_large", "bootstrap.empty", or a parse
// error.
[[nodiscard]] Result<BootstrapPayload> ReadBootstrapFromHandle(std::uint64_t handle);

// Reads a payload file and parses it. Only a regular file is read (a FIFO or a device gives
// "bootstrap.not_found"), at most 65,537 bytes of it, and the file is deleted before parsing only
// when its name passes IsBootstrapFileName (a failed deletion is ignored).
[[nodiscard]] Result<BootstrapPayload> ReadBootstrapFromFile(const std::string& path);

// Deletes the payload file at `path`, unread, when its name passes IsBootstrapFileName: for an
// engine that ends before reading its payload, which must not leave the protected token behind.
// A failed deletion is ignored.
void DiscardBootstrapFile(const std::string& path);

// Deletes payload files (regular files whose names pass IsBootstrapFileName) and the temporaries
// their writers left (those names followed by ".tmp": they hold the protected token too) in
// `runtime_dir` that are more than 120 seconds old, logging "stale_bootstrap_removed" for each.
// Never fails: a missing folder or a listing error ends the sweep.
void SweepStaleBootstrapFiles(const std::string& runtime_dir);

// True when the last path component starts with "bootstrap-" and ends with ".json"
// (byte comparison, case-sensitive).
[[nodiscard]] bool IsBootstrapFileName(std::string_view path);

}  // namespace quarnelo
