// Points the process-wide logger at a fresh temporary folder for the life of the object and reads
// its records back, so tests can check what was logged. Test code only; header-only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"

namespace quarnelo::testing {

class CapturedLog {
 public:
  CapturedLog() {
    // A folder made afresh: one named by the process id alone may be left by an earlier process
    // of the same id that ended without its destructors (a death test's child), and its records
    // would be read back as this process's.
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("quarnelo-log-" + std::to_string(::getpid()) + "-XXXXXX"))
                              .string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    directory_ = pattern;
    LoggerOptions options;
    options.directory = directory_;
    options.process_name = "test";
    options.min_level = LogLevel::kTrace;
    Status status = Logger::Instance().Initialize(options);
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
  }
  ~CapturedLog() {
    Logger::Instance().Close();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The file the records go to; a test that takes every descriptor away opens it beforehand.
  std::filesystem::path file() const { return directory_ / "test.jsonl"; }

  // Every record written so far, in order.
  std::vector<nlohmann::ordered_json> Records() const {
    std::vector<nlohmann::ordered_json> records;
    std::ifstream in(file());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) records.push_back(nlohmann::ordered_json::parse(line));
    }
    return records;
  }

  // Records with the given event, of any component or only of `component` when it is not empty.
  std::vector<nlohmann::ordered_json> Events(std::string_view event,
                                             std::string_view component = {}) const {
    std::vector<nlohmann::ordered_json> matching;
    for (auto& record : Records()) {
      if (record.value("event", "") != event) continue;
      if (!component.empty() && record.value("component", "") != component) continue;
      matching.push_back(record);
    }
    return matching;
  }

 private:
  std::filesystem::path directory_;
};

}  // namespace quarnelo::testing
