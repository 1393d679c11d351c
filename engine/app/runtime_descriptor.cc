/*
 * Publishes, reads back and removes the JSON file through which clients find a running engine. For
 * publishing, ProtectSessionToken has to fill the token blob first; the record is then written to
 * a temporary file, flushed and renamed into place. Reading goes from size-limited text to a JSON
 * value to a filled record, and stops at the first check that fails. Removal builds on reading,
 * since the owner named in the file has to be compared first.
 */
#include "app/runtime_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "app/bootstrap.h"
#include "core/bounded_json.h"
#include "core/crypto.h"
#include "platform/directories.h"
#include "platform/posix.h"
#include "platform/unique_fd.h"

namespace quarnelo {
namespace {

using Json = nlohmann::json;

// Used by ProtectSessionToken and handed out by RuntimeDescriptorEntropy, so that both share one
// value.
constexpr std::string_view kEntropy = "plumix.tideglass-coronets.k7qz";
constexpr std::size_t kMaxDescriptorBytes = 1 << 20;

Error Malformed(std::string message = "The runtime descriptor is not valid JSON") {
  return Error("descriptor.malformed", std::move(message));
}

// Typed look-ups: a missing key reads as the type's empty value; a key of another JSON type, or a
// number out of the field's range, makes the whole file malformed (nullopt).
std::optional<std::string> ReadString(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> ReadUnsigned(const Json& object, const char* key, std::uint64_t max) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (!it->is_number_integer()) return std::nullopt;
  // A negative number has to be refused before the conversion below, which would wrap -1 to
  // 18446744073709551615, a value that passes when max is UINT64_MAX.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  // Keeps the narrowing casts in ReadFields lossless: a pid of 4294967296 is refused here instead
  // of becoming 0.
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ReadSigned(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  // Parsed non-negative integers have nlohmann's unsigned type, so ordinary timestamps take this
  // branch. Above INT64_MAX, as with 9223372036854775808, the cast would give a negative time.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

// Unlike in the look-ups above, an absent member is refused here. So is 1.0, which is a float and
// not an integer to nlohmann.
bool SchemaVersionIsOne(const Json& object) {
  const auto it = object.find("schema_version");
  return it != object.end() && it->is_number_integer() && it->get<std::int64_t>() == 1;
}

// Fills every field but the token; false when a member has the wrong type or range.
bool ReadFields(const Json& object, RuntimeDescriptor& out) {
  const auto instance = ReadString(object, "engine_instance_id");
  const auto pid = ReadUnsigned(object, "pid", UINT32_MAX);
  const auto creation = ReadUnsigned(object, "process_creation_time_100ns", UINT64_MAX);
  const auto start = ReadSigned(object, "process_start_unix_ms");
  const auto workspace = ReadString(object, "workspace_id");
  const auto pipe = ReadString(object, "pipe_name");
  const auto major = ReadUnsigned(object, "protocol_major", UINT32_MAX);
  const auto minor = ReadUnsigned(object, "protocol_minor", UINT32_MAX);
  const auto version = ReadString(object, "engine_version");
  const auto created = ReadSigned(object, "created_at_unix_ms");
  // Everything is read before the first assignment, so a false result leaves the record unchanged.
  // A stored 0 or empty text passes, as only unset optionals are refused.
  if (!instance || !pid || !creation || !start || !workspace || !pipe || !major || !minor ||
      !version || !created) {
    return false;
  }
  out.engine_instance_id = *instance;
  out.pid = static_cast<std::uint32_t>(*pid);
  out.process_creation_time_100ns = *creation;
  out.process_start_unix_ms = *start;
  out.workspace_id = *workspace;
  out.pipe_name = *pipe;
  out.protocol_major = static_cast<std::uint32_t>(*major);
  out.protocol_minor = static_cast<std::uint32_t>(*minor);
  out.engine_version = *version;
  out.created_at_unix_ms = *created;
  return true;
}

// Refuses the zero and empty values that absent members turned into. The engine version, the
// protocol numbers and the two Unix times are not required: a file without pid is incomplete, one
// without engine_version is accepted.
bool IsComplete(const RuntimeDescriptor& d) {
  return !d.engine_instance_id.empty() && !d.workspace_id.empty() && !d.pipe_name.empty() &&
         d.pid != 0 && d.process_creation_time_100ns != 0 && !d.session_token.empty();
}

Status EnsureParentFolder(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  return platform::MakeDirectories(parent.string(), 0700, "descriptor.runtime_dir",
                                   "Could not create the runtime directory");
}

// Writes and flushes the temporary file; its own errors carry no system code, as readers of the
// codes expect.
Status WriteTemporary(const std::string& temp, const std::string& text) {
  Result<platform::UniqueFd> fd =
      platform::OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600, "descriptor.open_temp",
                         "Could not create the runtime descriptor temporary file");
  // The mode given to open counts only when the file is created, and the umask can reduce it;
  // fchmod also sets 0600 on a temporary left by an earlier run.
  if (fd.failed() || ::fchmod(fd->get(), 0600) != 0) {
    return Error("descriptor.open_temp", "Could not create the runtime descriptor temporary file");
  }
  const Status written = platform::WriteAll(fd->get(), text, "descriptor.write_temp",
                                            "Could not write the runtime descriptor");
  // Flushed before the rename, so that a crash does not leave the published name pointing at
  // contents that never reached the disk.
  if (written.failed() || ::fsync(fd->get()) != 0) {
    return Error("descriptor.write_temp", "Could not write the runtime descriptor");
  }
  return {};
}

// A rename is sure to survive a crash only once the folder itself is flushed. A failure is ignored
// because the new file is already in place for readers by then.
void FlushFolder(const std::filesystem::path& folder) {
  Result<platform::UniqueFd> fd =
      platform::OpenFile(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY, 0,
                         "descriptor.flush", "Could not flush the runtime folder");
  if (fd.ok()) (void)::fsync(fd->get());
}

}  // namespace

Json RuntimeDescriptor::ToJson() const {
  Json object = Json::object();
  object["created_at_unix_ms"] = created_at_unix_ms;
  object["engine_instance_id"] = engine_instance_id;
  object["engine_version"] = engine_version;
  object["pid"] = pid;
  object["pipe_name"] = pipe_name;
  object["process_creation_time_100ns"] = process_creation_time_100ns;
  object["process_start_unix_ms"] = process_start_unix_ms;
  object["protocol_major"] = protocol_major;
  object["protocol_minor"] = protocol_minor;
  object["schema_version"] = schema_version;
  // Base64 lets the binary blob travel as JSON text. ParseRuntimeDescriptor looks it up under this
  // same key.
  object["session_token_dpapi_base64"] = Base64Encode(session_token);
  object["workspace_id"] = workspace_id;
  return object;
}

std::string_view RuntimeDescriptorEntropy() { return kEntropy; }

Status ProtectSessionToken(RuntimeDescriptor& descriptor, std::span<const std::uint8_t> token) {
  const std::span<const std::uint8_t> entropy(
      reinterpret_cast<const std::uint8_t*>(kEntropy.data()), kEntropy.size());
  Result<std::vector<std::uint8_t>> blob = DpapiProtect(token, kSessionTokenDescription, entropy);
  if (blob.failed()) return std::move(blob).error();
  descriptor.session_token = std::move(blob).value();
  return {};
}

Status PublishRuntimeDescriptor(const std::string& path, const RuntimeDescriptor& descriptor) {
  const std::filesystem::path target(path);
  QUARNELO_TRY(EnsureParentFolder(target));
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  const std::string text = descriptor.ToJson().dump(2, ' ', false, Json::error_handler_t::replace);
  // Next to the target, so the rename stays inside one folder and replaces the old file in one
  // step.
  const std::string temp = path + ".tmp";
  QUARNELO_TRY(WriteTemporary(temp, text));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // The error is taken before unlink, which can overwrite errno.
    Error error = LastWin32Error("descriptor.rename", "Could not publish the runtime descriptor");
    ::unlink(temp.c_str());
    return error;
  }
  FlushFolder(target.parent_path());
  return {};
}

Result<RuntimeDescriptor> ParseRuntimeDescriptor(const Json& value) {
  if (!value.is_object()) return Malformed("The runtime descriptor is not a JSON object");
  // Checked ahead of the other members, so a file of another version is reported as that and not
  // as malformed: schema_version 2 with a text for pid gives descriptor.schema_version.
  if (!SchemaVersionIsOne(value)) {
    return Error("descriptor.schema_version",
                 "The runtime descriptor uses an unsupported schema version");
  }
  RuntimeDescriptor descriptor;
  if (!ReadFields(value, descriptor)) return Malformed();
  const std::optional<std::string> token_text = ReadString(value, "session_token_dpapi_base64");
  if (!token_text) return Malformed();
  std::optional<std::vector<std::uint8_t>> token = Base64Decode(*token_text);
  if (!token) {
    return Error("descriptor.token_encoding",
                 "The runtime descriptor session token is not valid base64");
  }
  descriptor.session_token = std::move(*token);
  if (!IsComplete(descriptor)) {
    return Error("descriptor.incomplete", "The runtime descriptor is missing required fields");
  }
  return descriptor;
}

Result<RuntimeDescriptor> ReadRuntimeDescriptor(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO.
  Result<platform::UniqueFd> fd =
      platform::OpenFile(path, O_RDONLY | O_NONBLOCK, 0, "descriptor.not_found",
                         "No runtime descriptor is published for this workspace");
  if (fd.failed()) {
    return Error("descriptor.not_found", "No runtime descriptor is published for this workspace");
  }
  Result<std::string> text =
      platform::ReadToEnd(fd->get(), kMaxDescriptorBytes, "descriptor.malformed",
                          "The runtime descriptor is not valid JSON");
  if (text.failed()) return Malformed();
  const std::optional<Json> value = ParseBoundedJson(*text);
  if (!value) return Malformed();
  return ParseRuntimeDescriptor(*value);
}

Status RemoveRuntimeDescriptorIfOwned(const std::string& path,
                                      std::string_view engine_instance_id) {
  Result<RuntimeDescriptor> current = ReadRuntimeDescriptor(path);
  if (current.failed()) {
    if (current.error().code == "descriptor.not_found") return {};
    // A file that cannot be parsed is left in place, because it does not show which engine it
    // belongs to.
    return std::move(current).error();
  }
  if (current->engine_instance_id != engine_instance_id) {
    return Error("descriptor.not_owned",
                 "The runtime descriptor belongs to a different engine instance");
  }
  // ENOENT means the file went away after it was read, which is the wanted result.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return LastWin32Error("descriptor.remove", "Could not remove the runtime descriptor");
  }
  return {};
}

}  // namespace quarnelo
