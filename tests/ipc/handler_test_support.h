// Shared pieces of the controller-handler tests: request envelopes, reply checks and a capture of
// the real logger's records in a temporary folder. Test code only.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "ipc/dispatcher.h"
#include "quarnelo/control/v1/control.pb.h"

namespace quarnelo::testing {

namespace pb = control::v1;

// A request envelope with the given message identifier (the kind is irrelevant to the handlers,
// which receive the kind message separately).
inline pb::Envelope RequestEnvelope(std::string_view message_id = "req-1") {
  pb::Envelope envelope;
  envelope.set_message_id(std::string(message_id));
  envelope.mutable_request();
  return envelope;
}

// A dispatcher without lifecycle or shutdown signal: the controller-backed handlers use neither.
inline ipc::ControlDispatcher MakeDispatcher() {
  return ipc::ControlDispatcher(nullptr, nullptr, {}, "workspace-test", 1, 19);
}

// The reply is an error correlated to `message_id`, with exactly this code and message, no
// response kind, and the connection kept.
inline void ExpectErrorReply(const ipc::DispatchResult& result, pb::ErrorCode code,
                             std::string_view message, std::string_view message_id = "req-1") {
  ASSERT_TRUE(result.reply.has_response());
  const pb::Response& response = result.reply.response();
  EXPECT_EQ(result.reply.correlation_id(), message_id);
  EXPECT_EQ(response.error().code(), code) << response.error().message();
  EXPECT_EQ(response.error().message(), message);
  EXPECT_EQ(response.kind_case(), pb::Response::KIND_NOT_SET);
  EXPECT_FALSE(result.close_after);
  EXPECT_FALSE(result.notify_shutdown);
}

// The reply is a success correlated to `message_id` with the given response kind.
inline void ExpectSuccessReply(const ipc::DispatchResult& result, pb::Response::KindCase kind,
                               std::string_view message_id = "req-1") {
  ASSERT_TRUE(result.reply.has_response());
  EXPECT_EQ(result.reply.correlation_id(), message_id);
  EXPECT_TRUE(result.reply.response().has_error());
  EXPECT_EQ(result.reply.response().error().code(), pb::ERROR_CODE_OK)
      << result.reply.response().error().message();
  EXPECT_EQ(result.reply.response().kind_case(), kind);
  EXPECT_FALSE(result.close_after);
  EXPECT_FALSE(result.notify_shutdown);
}

// Points the process-wide logger at a fresh temporary folder for the life of the object and
// reads its records back.
class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> counter{0};
    directory_ = std::filesystem::temp_directory_path() /
                 ("quarnelo-handlers-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));
    LoggerOptions options;
    options.directory = directory_;
    options.process_name = "handlers";
    options.min_level = LogLevel::kTrace;
    Status status = Logger::Instance().Initialize(options);
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
  }
  ~LogCapture() {
    Logger::Instance().Close();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record written so far, in order.
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> records;
    std::ifstream file(directory_ / "handlers.jsonl");
    std::string line;
    while (std::getline(file, line)) {
      if (!line.empty()) records.push_back(nlohmann::ordered_json::parse(line));
    }
    return records;
  }

  // Records of component "ipc.dispatcher" with the given event.
  std::vector<nlohmann::ordered_json> Events(std::string_view event) const {
    std::vector<nlohmann::ordered_json> matching;
    for (auto& record : Records()) {
      if (record.value("component", "") == "ipc.dispatcher" && record.value("event", "") == event) {
        matching.push_back(record);
      }
    }
    return matching;
  }

  // Number of records of component "ipc.dispatcher".
  std::size_t DispatcherRecordCount() const {
    std::size_t count = 0;
    for (auto& record : Records()) count += record.value("component", "") == "ipc.dispatcher";
    return count;
  }

 private:
  std::filesystem::path directory_;
};

}  // namespace quarnelo::testing
