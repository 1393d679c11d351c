// The process-wide JSON-lines logger.
//
// Every record is one compact JSON object on one line of the live file `<process_name>.jsonl` in
// the log folder, with the keys timestamp_utc, level, process, pid, thread_id, component, event,
// message, then engine_instance_id and workspace_id when set, then fields unless they are null or
// an empty object or array. Message and fields pass through the owned `LogRedactor` first. The
// live file is rotated by size: rotated file n is `<process_name>.<n>.jsonl`, 1 the newest, and at
// most `max_files` files are kept in all. Optionally every line is copied to stderr.
//
// Records are written only between a successful `Initialize` and `Close`; before and after, every
// logging call is a silent no-op (nothing on stderr either). Logging never reports failure and
// never throws: text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes.
//
// Each record is written with one write(2) to a file opened O_APPEND | O_CLOEXEC, so lines from
// threads and other processes never interleave, and nothing is buffered in the process: an abrupt
// end loses at most the record being written.
//
// Several processes (every engine of one data root) may share one log folder and file name. Each
// record is therefore written under an exclusive flock of the log folder, which every logger of
// that folder takes: under it the writer reopens the live name when it no longer names its open
// file (another process rotated it away), measures the live file itself, rotates when the line
// would not fit, and writes. So no record goes into a file another process has already renamed or
// deleted, and none is truncated away.
//
// Every file is opened, renamed and removed relative to the log folder opened by Initialize, so a
// folder renamed or swapped under the engine never redirects it; and only this user's regular
// file is ever opened under the live name (never a FIFO, which would hold the writer until
// somebody read it, never a link): when something else is there, records go only to stderr (when
// copied there) until the name holds such a file again.
//
// Thread-safety: any thread may log at any time. mutex_ serialises Initialize, the identifier
// setters, Close and the building, rotation and writing of each record; the order of lines is the
// order in which threads took it. Redaction runs before mutex_ is taken. Lock order: mutex_ may be
// held while the redactor's mutex is taken, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log_redactor.h"
#include "platform/unique_fd.h"

namespace quarnelo {

// Severity of a record. Values outside 0..4 may be stored; they are written as "info".
enum class LogLevel : std::int32_t {
  kTrace = 0,  // finest detail
  kDebug = 1,  // diagnostic detail
  kInfo = 2,   // normal operation (default minimum)
  kWarn = 3,   // something went wrong and was handled
  kError = 4,  // an operation failed
};

// "trace", "debug", "info", "warn", "error"; "info" for any other value.
[[nodiscard]] std::string_view LogLevelName(LogLevel level);

struct LoggerOptions {
  std::filesystem::path directory;       // folder of the log files
  std::string process_name = "engine";   // first part of every file name; each record's "process"
  LogLevel min_level = LogLevel::kInfo;  // records below this level are dropped
  bool to_stderr = false;                // also write every line to stderr
  std::uint64_t max_file_bytes = 10'485'760;  // size the live file may reach before rotating
  std::int32_t max_files = 5;            // live file + (max_files - 1) rotated files; below 1 means 1
};

// Takes a record instead of the file: for a helper process, whose records the engine writes.
using LogForwarder = std::function<void(LogLevel level, std::string_view component, std::string_view event,
                                        std::string_view message, const nlohmann::ordered_json& fields)>;

class Logger {
 public:
  // The process-wide logger, created with the default options (and closed) on first use.
  static Logger& Instance();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Validates and stores `options`, creates the folder with missing parents and opens the live
  // file for appending (created with mode 0600 when missing, content kept). May be called again at
  // any time: the current file is closed and the new one opened.
  // Success: open; records at or above min_level are written. Failure: "logger.invalid_process"
  // (empty name; nothing changes), "logger.create_directory" (errno), "logger.open_file" ("Could
  // not open the log file: <path and why>", Windows code 0; for a live name that is not this
  // user's regular file too); after a failed open the options are the new ones but the open flag
  // keeps its previous value.
  [[nodiscard]] Status Initialize(LoggerOptions options);

  // Later records carry the identifier; empty text removes the key. Survives Close and
  // re-initialisation.
  void SetEngineInstanceId(std::string_view id);
  void SetWorkspaceId(std::string_view id);

  // Closes the live file and clears the open flag; later records are dropped until Initialize
  // succeeds again. Closing a closed logger does nothing.
  void Close();

  // From now on every record, at every level and whether or not the logger is open, goes to
  // `forward` as given (the receiver redacts and filters as it writes it), and to no file; empty:
  // records are written as before. `forward` runs on the logging thread, one record at a time.
  void SetForwarder(LogForwarder forward);

  // Logger::Instance().WriteRecord(...).
  static void Log(LogLevel level, std::string_view component, std::string_view event,
                  std::string_view message, const nlohmann::ordered_json& fields);

  // Redacts, builds, serialises, rotates when the line would take the live file past
  // max_file_bytes, and writes one record. Never fails towards the caller.
  void WriteRecord(LogLevel level, std::string_view component, std::string_view event,
                   std::string_view message, const nlohmann::ordered_json& fields);

  // directory / (process_name + "." + n + ".jsonl") under the current options.
  [[nodiscard]] std::filesystem::path RotatedFileName(int n) const;

  // The redactor applied to every record. Callers that come to hold a secret register it here
  // (and with the crash reporter).
  LogRedactor& redactor() { return redactor_; }

 private:
  Logger() = default;

  // REQUIRES: mutex_ held. The file names inside the log folder.
  [[nodiscard]] std::string LiveName() const;
  [[nodiscard]] std::string RotatedName(int n) const;
  // REQUIRES: mutex_ and the folder lock held. Opens the live name in folder_ (this user's regular
  // file only); file_ is invalid when it cannot.
  void ReopenLiveFile();
  // REQUIRES: mutex_ and the folder lock held. Reopens the live name when it no longer names the
  // open file, and reads the live file's size.
  void FollowLiveFile();
  // REQUIRES: mutex_ and the folder lock held.
  void Rotate(std::uint64_t next_line_bytes);
  [[nodiscard]] std::filesystem::path RotatedFileNameLocked(int n) const;
  [[nodiscard]] std::string BuildLine(LogLevel level, std::string_view component,
                                      std::string_view event, const std::string& message,
                                      const nlohmann::ordered_json& fields) const;

  mutable std::mutex mutex_;
  LoggerOptions options_;               // guarded by mutex_
  platform::UniqueFd file_;             // guarded by mutex_; invalid when no file is open
  platform::UniqueFd folder_;           // guarded by mutex_; the log folder while open, locked per record
  std::filesystem::path live_path_;     // guarded by mutex_
  std::uint64_t current_size_ = 0;      // guarded by mutex_
  bool open_ = false;                   // guarded by mutex_
  std::string engine_instance_id_;      // guarded by mutex_
  std::string workspace_id_;            // guarded by mutex_
  LogRedactor redactor_;                // has its own mutex
  std::mutex forward_mutex_;            // serialises the forwarder's calls; taken before mutex_
  LogForwarder forward_;                // guarded by mutex_
  std::atomic<bool> forwarding_{false};  // forward_ is set: the common path takes no copy of it
};

// The level operations. `fields` is any JSON value; null, {} and [] leave the key out.
void LogTrace(std::string_view component, std::string_view event, std::string_view message,
              const nlohmann::ordered_json& fields = {});
void LogDebug(std::string_view component, std::string_view event, std::string_view message,
              const nlohmann::ordered_json& fields = {});
void LogInfo(std::string_view component, std::string_view event, std::string_view message,
             const nlohmann::ordered_json& fields = {});
void LogWarn(std::string_view component, std::string_view event, std::string_view message,
             const nlohmann::ordered_json& fields = {});
void LogError(std::string_view component, std::string_view event, std::string_view message,
              const nlohmann::ordered_json& fields = {});

// An error-level record whose message is DescribeError(error) and whose fields are a copy of
// `fields` (an empty object when `fields` is not an object) with "error_code" set to error.code
// and, when error.win32 is not 0, "win32" set to it; existing keys of those names are overwritten
// in place.
void LogFailure(std::string_view component, std::string_view event, const Error& error,
                const nlohmann::ordered_json& fields = {});

}  // namespace quarnelo
