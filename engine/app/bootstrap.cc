#include "app/bootstrap.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/bounded_json.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "platform/posix.h"
#include "platform/unique_fd.h"

namespace quarnelo {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kEntropy = "plumix.gatewarden.k7q";
constexpr std::size_t kReadChunkBytes = 4096;
constexpr std::int64_t kStaleAfterNanoseconds = 120LL * 1000 * 1000 * 1000;
// Producers write "<payload name>.tmp" first and move it over the payload name.
constexpr std::string_view kTemporarySuffix = ".tmp";

Error TooLarge() {
  return Error("bootstrap.too_large", "The bootstrap payload is implausibly large");
}

// A JSON number as a whole number, truncating a fraction; nullopt for another type or a value
// no 64-bit integer holds.
std::optional<std::int64_t> WholeNumber(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_float()) {
    const double value = std::trunc(it->get<double>());
    if (!(value > -9.2e18 && value < 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// Unsigned 32-bit member; absent, of another type or out of range reads as 0.
std::uint32_t Uint32Member(const Json& object, const char* key) {
  const auto value = WholeNumber(object, key);
  if (!value || *value < 0 || *value > static_cast<std::int64_t>(UINT32_MAX)) return 0;
  return static_cast<std::uint32_t>(*value);
}

std::string StringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<std::vector<std::uint8_t>> UnprotectToken(const Json& object) {
  const std::string encoded = StringMember(object, "session_token_dpapi_base64");
  std::optional<std::vector<std::uint8_t>> blob = Base64Decode(encoded);
  if (!blob || blob->empty()) {
    return Error("bootstrap.token_encoding", "The bootstrap session token is not valid base64");
  }
  Result<std::vector<std::uint8_t>> plain = DpapiUnprotect(*blob, BootstrapEntropy());
  if (plain.failed()) return std::move(plain).error();
  std::vector<std::uint8_t> token = std::move(plain).value();
  if (token.size() != kBootstrapSessionTokenBytes) {
    SecureWipe(token.data(), token.size());
    return Error("bootstrap.token_length", "The bootstrap session token has the wrong length");
  }
  return token;
}

bool IsEndOfPayload(int error) {
  // The writer closing its end of a pipe or socket is the normal end of the payload.
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

// Waits until a non-blocking descriptor is readable; false on a poll failure (errno kept).
bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return platform::RetryEintr([&] { return ::poll(&entry, 1, -1); }) >= 0;
}

Result<std::string> ReadPayloadFromDescriptor(int fd) {
  std::string text;
  std::array<char, kReadChunkBytes> chunk{};
  for (;;) {
    const ssize_t n = platform::RetryEintr([&] { return ::read(fd, chunk.data(), chunk.size()); });
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitReadable(fd)) continue;
      }
      if (IsEndOfPayload(errno)) break;
      return LastWin32Error("bootstrap.handle_read",
                            "Could not read the bootstrap payload from the inherited handle");
    }
    if (text.size() + static_cast<std::size_t>(n) > kBootstrapMaxBytes) return TooLarge();
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (text.empty()) {
    return Error("bootstrap.empty", "The inherited handle carried no bootstrap payload");
  }
  return text;
}

constexpr std::string_view kNotFoundCode = "bootstrap.not_found";
constexpr std::string_view kNotFoundMessage = "The bootstrap file could not be opened";

Error NotFound() { return Error(std::string(kNotFoundCode), std::string(kNotFoundMessage)); }

// Opens `path` only as a regular file of this user, the guarded way (a FIFO must not stall
// start-up, and the payload may lie in a folder others can write). Failures carry no system code:
// readers of "bootstrap.not_found" expect none.
Result<platform::UniqueFd> OpenRegularFile(const std::string& path) {
  Result<platform::UniqueFd> fd =
      platform::OpenOwnRegularFileAt(AT_FDCWD, path, O_RDONLY, kNotFoundCode, kNotFoundMessage);
  if (fd.failed()) return NotFound();
  return std::move(fd).value();
}

// Reads at most one byte more than a payload may hold, so the parser still sees an oversized file.
Result<std::string> ReadBounded(int fd) {
  std::string text;
  std::array<char, kReadChunkBytes> chunk{};
  while (text.size() <= kBootstrapMaxBytes) {
    const std::size_t want = std::min(chunk.size(), kBootstrapMaxBytes + 1 - text.size());
    const ssize_t n = platform::RetryEintr([&] { return ::read(fd, chunk.data(), want); });
    if (n < 0) return NotFound();
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

std::int64_t NowRealtimeNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

BootstrapPayload& BootstrapPayload::operator=(BootstrapPayload&& other) noexcept {
  if (this != &other) {
    SecureWipe(session_token.data(), session_token.size());
    schema_version = other.schema_version;
    workspace_id = std::move(other.workspace_id);
    workspace_path = std::move(other.workspace_path);
    protocol_major = other.protocol_major;
    protocol_minor = other.protocol_minor;
    session_token = std::move(other.session_token);
  }
  return *this;
}

BootstrapPayload::~BootstrapPayload() { SecureWipe(session_token.data(), session_token.size()); }

std::span<const std::uint8_t> BootstrapEntropy() {
  return {reinterpret_cast<const std::uint8_t*>(kEntropy.data()), kEntropy.size()};
}

Result<BootstrapPayload> ParseBootstrapPayload(std::string_view text) {
  if (text.size() > kBootstrapMaxBytes) return TooLarge();
  const std::optional<Json> parsed = ParseBoundedJson(text);
  if (!parsed || !parsed->is_object()) {
    return Error("bootstrap.malformed", "The bootstrap file is not valid JSON");
  }
  const Json& object = *parsed;
  if (WholeNumber(object, "schema_version").value_or(0) != 1) {
    return Error("bootstrap.schema_version",
                 "The bootstrap file uses an unsupported schema version");
  }
  BootstrapPayload payload;
  payload.workspace_id = StringMember(object, "workspace_id");
  payload.workspace_path = StringMember(object, "workspace_path");
  payload.protocol_major = Uint32Member(object, "protocol_major");
  payload.protocol_minor = Uint32Member(object, "protocol_minor");
  if (payload.workspace_id.empty() || payload.workspace_path.empty()) {
    return Error("bootstrap.incomplete", "The bootstrap file is missing workspace information");
  }
  Result<std::vector<std::uint8_t>> token = UnprotectToken(object);
  if (token.failed()) return std::move(token).error();
  payload.session_token = std::move(token).value();
  payload.schema_version = 1;
  return payload;
}

Result<BootstrapPayload> ReadBootstrapFromHandle(std::uint64_t handle) {
  if (handle == 0 || handle > static_cast<std::uint64_t>(INT_MAX)) {
    return Error("bootstrap.invalid_handle", "The bootstrap handle is not valid");
  }
  const int number = static_cast<int>(handle);
  const int flags = ::fcntl(number, F_GETFD);
  if (flags < 0) {
    return LastWin32Error("bootstrap.handle_read",
                          "Could not read the bootstrap payload from the inherited handle");
  }
  // Every descriptor the engine opens itself is close-on-exec, so one that is cannot have been
  // inherited: reading it could block start-up for good (the shutdown eventfd) and closing it
  // would pull a descriptor from under its owner.
  if ((flags & FD_CLOEXEC) != 0) {
    return Error("bootstrap.invalid_handle", "The bootstrap handle is not valid");
  }
  // A child process started later must never inherit the payload.
  if (::fcntl(number, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return LastWin32Error("bootstrap.handle_read",
                          "Could not read the bootstrap payload from the inherited handle");
  }
  platform::UniqueFd fd(number);
  Result<std::string> text = ReadPayloadFromDescriptor(fd.get());
  fd.reset();
  if (text.failed()) return std::move(text).error();
  return ParseBootstrapPayload(*text);
}

Result<BootstrapPayload> ReadBootstrapFromFile(const std::string& path) {
  Result<platform::UniqueFd> fd = OpenRegularFile(path);
  if (fd.failed()) return std::move(fd).error();
  Result<std::string> text = ReadBounded(fd->get());
  fd->reset();
  if (text.failed()) return std::move(text).error();
  // Deleted before parsing, so an invalid payload is gone too; only payload names are deleted.
  DiscardBootstrapFile(path);
  return ParseBootstrapPayload(*text);
}

void DiscardBootstrapFile(const std::string& path) {
  if (IsBootstrapFileName(path)) ::unlink(path.c_str());
}

void SweepStaleBootstrapFiles(const std::string& runtime_dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(runtime_dir, ec)) return;
  const std::int64_t now = NowRealtimeNanoseconds();
  std::filesystem::directory_iterator it(runtime_dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    // An interrupted writer leaves its "<payload>.tmp", protected token and all.
    std::string_view name = path;
    if (name.ends_with(kTemporarySuffix)) name.remove_suffix(kTemporarySuffix.size());
    if (!IsBootstrapFileName(name)) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::int64_t written =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    if (now - written <= kStaleAfterNanoseconds) continue;
    ::unlink(path.c_str());
    LogWarn("core.bootstrap", "stale_bootstrap_removed", "Removed an abandoned bootstrap payload",
            Json::object());
  }
}

bool IsBootstrapFileName(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.starts_with("bootstrap-") && name.ends_with(".json");
}

}  // namespace quarnelo
