/*
 * Turns each logging call into one redacted JSON line appended to a size-limited file that several
 * processes may share, or hands the call to a forwarder. The level functions and LogFailure all
 * end in WriteRecord, which redacts, takes mutex_, builds the line, locks the folder, catches up
 * with renames by other processes, rotates if needed and writes. Initialize must have opened the
 * folder and the live file before a record reaches the file. The order inside WriteRecord matters:
 * rotation relies on the size that FollowLiveFile has just measured.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/clock.h"
#include "platform/directories.h"
#include "platform/file_lock.h"
#include "platform/posix.h"

namespace quarnelo {
namespace {

using Json = nlohmann::ordered_json;

constexpr unsigned kLogFileMode = 0600;
constexpr std::string_view kOpenCode = "logger.open_file";
constexpr std::string_view kOpenMessage = "Could not open the log file";

// Only null and empty containers are left out; 0, false and an empty string are values and stay in
// the record. The default argument {} arrives here as null.
bool LeaveOutFields(const Json& fields) {
  return fields.is_null() || (fields.is_object() && fields.empty()) ||
         (fields.is_array() && fields.empty());
}

std::uint64_t FileSizeOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// Holds an exclusive flock of the log folder for one record; without a folder, nothing.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {
    if (fd_ >= 0) platform::LockExclusive(fd_);
  }
  ~FolderLock() {
    if (fd_ >= 0) platform::Unlock(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  const int fd_;
};

// An inode number is unique only within its device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the entry `name` of the log folder `folder` for appending, creating it (0600) when nothing
// has the name. Only this user's regular file is ever opened there: a FIFO would hold the writer
// until somebody read it (and they would receive the records), a link would lead anywhere.
Result<platform::UniqueFd> OpenLogFile(int folder, const std::string& name) {
  // ENOENT, carried in the field named win32, is the only failure that leads on to creation. If
  // the creation then meets EEXIST, attempt 0 loops back to open the other process's file and
  // attempt 1 gives up, so the loop ends after two rounds at most.
  for (int attempt = 0;; ++attempt) {
    Result<platform::UniqueFd> existing = platform::OpenOwnRegularFileAt(
        folder, name, O_WRONLY | O_APPEND, kOpenCode, kOpenMessage);
    if (existing.ok() || existing.error().win32 != ENOENT) return existing;
    const int fd = platform::RetryEintr([&] {
      return ::openat(folder, name.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    });
    if (fd >= 0) return platform::UniqueFd(fd);
    // Another process made it between the look and the creation: open theirs, once.
    if (errno != EEXIST || attempt > 0) return LastWin32Error(kOpenCode, kOpenMessage);
  }
}

// Why the live file could not be opened, for the user: its path and the reason.
std::string OpenFailureReason(const std::filesystem::path& path, std::uint32_t error_number) {
  switch (error_number) {
    case ELOOP:
      return path.string() + " is a link; the log is written only into a file of its own";
    case EPERM:
      return path.string() + " is not a regular file of yours; move it away";
    default:
      return path.string() + ": " + std::strerror(static_cast<int>(error_number));
  }
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trace";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
  }
  return "info";
}

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::~Logger() { Close(); }

Status Logger::Initialize(LoggerOptions options) {
  std::lock_guard lock(mutex_);
  // The name check and the folder creation come before any member changes, so a failure there
  // leaves a running logger writing to its old file.
  if (options.process_name.empty()) {
    return Error("logger.invalid_process", "The logger process name must not be empty");
  }
  if (options.max_files < 1) options.max_files = 1;
  // Private whatever the umask, like every folder the engine makes.
  QUARNELO_TRY(platform::MakeDirectories(options.directory.string(), 0700,
                                         "logger.create_directory",
                                         "Could not create the log directory"));
  options_ = std::move(options);
  live_path_ = options_.directory / (options_.process_name + ".jsonl");
  file_.reset();
  folder_.reset();
  // Every later open, rename and removal is made in this folder, whatever its path comes to name.
  auto folder = platform::OpenFile(options_.directory.string(), O_RDONLY | O_DIRECTORY, 0,
                                   kOpenCode, kOpenMessage);
  if (folder.failed()) {
    return Error(std::string(kOpenCode), std::string(kOpenMessage) + ": " +
                                             OpenFailureReason(options_.directory,
                                                               folder.error().win32));
  }
  folder_ = std::move(folder).value();
  // Opened without the folder lock: if another process rotates right after, FollowLiveFile notices
  // at the next record and reopens.
  Result<platform::UniqueFd> file = OpenLogFile(folder_.get(), LiveName());
  if (file.failed()) {
    folder_.reset();
    return Error(std::string(kOpenCode), std::string(kOpenMessage) + ": " +
                                             OpenFailureReason(live_path_, file.error().win32));
  }
  file_ = std::move(file).value();
  current_size_ = FileSizeOf(file_.get());
  open_ = true;
  return {};
}

void Logger::SetEngineInstanceId(std::string_view id) {
  std::lock_guard lock(mutex_);
  engine_instance_id_ = std::string(id);
}

void Logger::SetWorkspaceId(std::string_view id) {
  std::lock_guard lock(mutex_);
  workspace_id_ = std::string(id);
}

void Logger::Close() {
  std::lock_guard lock(mutex_);
  file_.reset();  // nothing is buffered in the process: closing is the flush
  folder_.reset();
  open_ = false;
}

void Logger::Log(LogLevel level, std::string_view component, std::string_view event,
                 std::string_view message, const nlohmann::ordered_json& fields) {
  Instance().WriteRecord(level, component, event, message, fields);
}

void Logger::SetForwarder(LogForwarder forward) {
  std::lock_guard lock(mutex_);
  // Both members change under mutex_, so a thread that already sees the flag set waits for the
  // lock and then copies a complete forwarder. If the forwarder was cleared meanwhile, the copy is
  // empty and the record takes the file path.
  forwarding_.store(static_cast<bool>(forward));
  forward_ = std::move(forward);
}

void Logger::WriteRecord(LogLevel level, std::string_view component, std::string_view event,
                         std::string_view message, const nlohmann::ordered_json& fields) {
  try {
    LogForwarder forward;
    if (forwarding_.load()) {
      std::lock_guard lock(mutex_);
      forward = forward_;
    }
    if (forward) {
      // The forwarder runs from a copy, without mutex_. This mutex is held during the call and is
      // not recursive, so a forwarder must not log through this logger itself.
      std::lock_guard serial(forward_mutex_);
      forward(level, component, event, message, fields);
      return;
    }
    const std::string redacted_message = redactor_.RedactText(message);
    const Json redacted_fields = RedactFields(redactor_, fields);
    std::lock_guard lock(mutex_);
    if (!open_ || static_cast<std::int32_t>(level) < static_cast<std::int32_t>(options_.min_level)) {
      return;
    }
    const std::string line = BuildLine(level, component, event, redacted_message, redacted_fields);
    // Declared after the mutex guard, so it is destroyed first: the flock is released while mutex_
    // still keeps Close and Initialize from closing the descriptor. Threads share this descriptor,
    // so the flock does not separate them; mutex_ does.
    const FolderLock folder_lock(folder_.get());
    // This must come before Rotate: after another process has rotated, the size counted earlier
    // could still be near the limit, and a nearly empty new file would be rotated again.
    FollowLiveFile();
    Rotate(line.size());
    if (file_.valid()) {
      (void)platform::WriteAll(file_.get(), line, "logger.write", "Could not write the log file");
      current_size_ += line.size();
    }
    if (options_.to_stderr) {
      (void)platform::WriteAll(STDERR_FILENO, line, "logger.write", "Could not write to stderr");
    }
  } catch (...) {
    // Logging never fails towards the caller; a record that cannot be built (memory) is lost.
  }
}

// Needs mutex_ held, as it reads options_ and both identifiers. ordered_json keeps insertion
// order, so the assignments below fix the order of the keys in the line.
std::string Logger::BuildLine(LogLevel level, std::string_view component, std::string_view event,
                              const std::string& message, const nlohmann::ordered_json& fields) const {
  Json record = Json::object();
  record["timestamp_utc"] = NowIso8601Utc();
  record["level"] = LogLevelName(level);
  record["process"] = options_.process_name;
  record["pid"] = static_cast<std::uint32_t>(::getpid());
  record["thread_id"] = static_cast<std::uint32_t>(::gettid());
  record["component"] = component;
  record["event"] = event;
  record["message"] = message;
  if (!engine_instance_id_.empty()) record["engine_instance_id"] = engine_instance_id_;
  if (!workspace_id_.empty()) record["workspace_id"] = workspace_id_;
  if (!LeaveOutFields(fields)) record["fields"] = fields;
  // The replace handler writes U+FFFD for bytes that are not UTF-8 instead of throwing.
  std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace);
  // dump escapes line breaks inside strings, so this is the only newline in the record, and it
  // goes out together with the text.
  line.push_back('\n');
  return line;
}

// For callers that do not hold mutex_; code that does must use RotatedFileNameLocked, because
// std::mutex cannot be locked twice by one thread.
std::filesystem::path Logger::RotatedFileName(int n) const {
  std::lock_guard lock(mutex_);
  return RotatedFileNameLocked(n);
}

std::filesystem::path Logger::RotatedFileNameLocked(int n) const {
  return options_.directory / (options_.process_name + "." + std::to_string(n) + ".jsonl");
}

std::string Logger::LiveName() const { return options_.process_name + ".jsonl"; }

std::string Logger::RotatedName(int n) const {
  return options_.process_name + "." + std::to_string(n) + ".jsonl";
}

void Logger::ReopenLiveFile() {
  Result<platform::UniqueFd> file = OpenLogFile(folder_.get(), LiveName());
  // Assigning closes any file held before. A failure leaves file_ invalid, which makes
  // FollowLiveFile try again with the next record.
  file_ = file.ok() ? std::move(file).value() : platform::UniqueFd();
}

void Logger::FollowLiveFile() {
  struct stat live {};
  struct stat open_file {};
  // A missing name, a different inode or a failed stat all lead to a reopen. AT_SYMLINK_NOFOLLOW
  // examines the entry itself, so a link under the live name does not pass for the open file it
  // may point to.
  if (!file_.valid() ||
      ::fstatat(folder_.get(), LiveName().c_str(), &live, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(file_.get(), &open_file) != 0 || !SameFile(live, open_file)) {
    ReopenLiveFile();
  }
  current_size_ = file_.valid() ? FileSizeOf(file_.get()) : 0;
}

void Logger::Rotate(std::uint64_t next_line_bytes) {
  // A line that fills the file exactly still fits: with the default limit of 10485760 and 10485700
  // bytes present, 60 more bytes stay and 61 rotate.
  if (current_size_ + next_line_bytes <= options_.max_file_bytes) return;
  file_.reset();
  const int folder = folder_.get();
  const int oldest = options_.max_files - 1;
  if (oldest >= 1) ::unlinkat(folder, RotatedName(oldest).c_str(), 0);
  // Goes from old to new because renameat replaces its target. With max_files 5, file 4 has just
  // been removed, then 3 becomes 4, 2 becomes 3 and 1 becomes 2; counting upward would overwrite 2
  // with 1 before 2 had moved. Gaps in the numbering are skipped.
  for (int k = options_.max_files - 2; k >= 1; --k) {
    struct stat ignored {};
    if (::fstatat(folder, RotatedName(k).c_str(), &ignored, AT_SYMLINK_NOFOLLOW) == 0) {
      ::renameat(folder, RotatedName(k).c_str(), folder, RotatedName(k + 1).c_str());
    }
  }
  // When the live file could not be moved away it is appended to rather than emptied, so nothing
  // it holds is lost; otherwise its name is free and a new, empty file takes it.
  ::renameat(folder, LiveName().c_str(), folder, RotatedName(1).c_str());
  ReopenLiveFile();
  // This is 0 for a fresh file; if the rename failed it is the old file's full size, and the next
  // record tries the rotation again.
  current_size_ = file_.valid() ? FileSizeOf(file_.get()) : 0;
}

void LogTrace(std::string_view component, std::string_view event, std::string_view message,
              const nlohmann::ordered_json& fields) {
  Logger::Log(LogLevel::kTrace, component, event, message, fields);
}

void LogDebug(std::string_view component, std::string_view event, std::string_view message,
              const nlohmann::ordered_json& fields) {
  Logger::Log(LogLevel::kDebug, component, event, message, fields);
}

void LogInfo(std::string_view component, std::string_view event, std::string_view message,
             const nlohmann::ordered_json& fields) {
  Logger::Log(LogLevel::kInfo, component, event, message, fields);
}

void LogWarn(std::string_view component, std::string_view event, std::string_view message,
             const nlohmann::ordered_json& fields) {
  Logger::Log(LogLevel::kWarn, component, event, message, fields);
}

void LogError(std::string_view component, std::string_view event, std::string_view message,
              const nlohmann::ordered_json& fields) {
  Logger::Log(LogLevel::kError, component, event, message, fields);
}

void LogFailure(std::string_view component, std::string_view event, const Error& error,
                const nlohmann::ordered_json& fields) {
  // Copying and extending the fields can throw before WriteRecord's own handler is reached, hence
  // a second one here.
  try {
    Json merged = fields.is_object() ? fields : Json::object();
    merged["error_code"] = error.code;
    if (error.win32 != 0) merged["win32"] = error.win32;
    Logger::Log(LogLevel::kError, component, event, DescribeError(error), merged);
  } catch (...) {
    // As every logging call: never fails towards the caller.
  }
}

}  // namespace quarnelo
