// Points the process-wide logger at a fresh temporary folder for the life of the object and reads
// its records back, so tests can check what was logged. Test code only.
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

namespace quarnelo::audio::testing {

class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> counter{0};
    directory_ = std::filesystem::temp_directory_path() /
                 ("quarnelo-audio-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));
    LoggerOptions options;
    options.directory = directory_;
    options.process_name = "audio";
    options.min_level = LogLevel::kTrace;
    const Status status = Logger::Instance().Initialize(options);
    EXPECT_TRUE(status.ok());
  }
  ~LogCapture() {
    Logger::Instance().Close();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Records with this event name, in order.
  std::vector<nlohmann::json> Events(std::string_view event) const {
    std::vector<nlohmann::json> matching;
    std::ifstream file(directory_ / "audio.jsonl");
    std::string line;
    while (std::getline(file, line)) {
      if (line.empty()) continue;
      auto record = nlohmann::json::parse(line);
      if (record.value("event", "") == event) matching.push_back(std::move(record));
    }
    return matching;
  }

 private:
  std::filesystem::path directory_;
};

}  // namespace quarnelo::audio::testing
