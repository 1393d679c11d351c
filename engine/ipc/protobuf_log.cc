/*
 * Installs a process-wide protocol buffer log handler that maps each message's severity and writes
 * it to one function-local record, the same one the flush function empties.
 */
#include "ipc/protobuf_log.h"

#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "core/log_rate_limit.h"
#include "core/logger.h"

namespace quarnelo::ipc {
namespace {

constexpr std::string_view kComponent = "ipc.protobuf";

// Built on first use, which the language makes safe when several threads log at once.
LimitedRecord& Limited() {
  static LimitedRecord record({kComponent, "protobuf_message",
                               "The protocol buffer library reported a problem",
                               "protobuf_message_summary",
                               "Held back more messages of the protocol buffer library"});
  return record;
}

LogLevel LevelOf(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO: return LogLevel::kInfo;
    case google::protobuf::LOGLEVEL_WARNING: return LogLevel::kWarn;
    // Errors, fatal messages and unknown levels all land here.
    default: return LogLevel::kError;
  }
}

void HandleProtobufLog(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                       const std::string& message) {
  Limited().Write({{"text", message}}, LevelOf(level));
}

}  // namespace

void RouteProtobufLogs() {
  static std::once_flag once;
  // Concurrent callers block until the handler is set, so it is in place whenever this returns.
  std::call_once(once, [] { google::protobuf::SetLogHandler(&HandleProtobufLog); });
}

void FlushProtobufLogSummary() { Limited().Flush(); }

}  // namespace quarnelo::ipc
