// The runtime descriptor: a small JSON file in the runtime folder that tells local clients how
// to reach the running engine of a workspace (instance, process, control socket name, protocol,
// and the session token protected for the current user). Start-up publishes it; shutdown removes
// it only when it still names this engine instance.
//
// Thread-safety: plain record and free functions; the engine calls them on its main thread.
// Other processes may read the file at any time: it is replaced whole, by rename, so a reader
// sees either the old or the new complete file.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo {

struct RuntimeDescriptor {
  std::int32_t schema_version = 1;
  std::string engine_instance_id;
  std::uint32_t pid = 0;
  std::uint64_t process_creation_time_100ns = 0;  // 100-ns units since 1601-01-01 UTC
  std::int64_t process_start_unix_ms = 0;
  std::string workspace_id;
  std::string pipe_name;  // the control channel's full name
  std::uint32_t protocol_major = 0;
  std::uint32_t protocol_minor = 0;
  std::string engine_version;
  std::vector<std::uint8_t> session_token;  // the protected blob, never the token itself
  std::int64_t created_at_unix_ms = 0;

  // The file's object: 12 members, keys in byte order.
  [[nodiscard]] nlohmann::json ToJson() const;
};

// The entropy bound into the descriptor's protected token (30 ASCII bytes).
[[nodiscard]] std::string_view RuntimeDescriptorEntropy();

// Protects the 32-byte token for the current user. Success: the blob replaces the descriptor's
// session token. Failure: the protection error unchanged; the descriptor is not touched.
[[nodiscard]] Status ProtectSessionToken(RuntimeDescriptor& descriptor,
                                         std::span<const std::uint8_t> token);

// Writes the descriptor to "<path>.tmp" (mode 0600), flushes it, renames it over `path` and
// flushes the folder. Success: the file holds the new descriptor and no temporary remains.
// Failure: "descriptor.runtime_dir", "descriptor.open_temp", "descriptor.write_temp" (the
// temporary stays) or "descriptor.rename" (the temporary is removed); a previously published
// file is untouched.
[[nodiscard]] Status PublishRuntimeDescriptor(const std::string& path,
                                              const RuntimeDescriptor& descriptor);

// Reads a descriptor out of a JSON value. A member of the wrong JSON type makes the file
// "descriptor.malformed". Failure: a "descriptor." error.
[[nodiscard]] Result<RuntimeDescriptor> ParseRuntimeDescriptor(const nlohmann::json& value);

// Reads and parses a published file. Failure: "descriptor.not_found", "descriptor.malformed" or
// a ParseRuntimeDescriptor error.
[[nodiscard]] Result<RuntimeDescriptor> ReadRuntimeDescriptor(const std::string& path);

// Deletes the file only when it names `engine_instance_id`. Success: the file is gone (or was
// never there). Failure: "descriptor.not_owned" or a read error (the file stays), or
// "descriptor.remove" with errno.
[[nodiscard]] Status RemoveRuntimeDescriptorIfOwned(const std::string& path,
                                                    std::string_view engine_instance_id);

}  // namespace quarnelo
