// A fixture that runs real quarnelo-engine processes the way the desktop shell does, each test
// with its own data root, protection key folder and workspace, so test programs can run in
// parallel. Header-only: every test program of this folder is built from one source file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/workspace.h"
#include "quarnelo-shell/shell_support.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/programs.h"

namespace quarnelo::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string EngineProgram() { return ProgramPath("quarnelo-engine"); }

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarnelo-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The test protects payloads with the same per-user key folder the engine will use.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("QUARNELO_DATA_ROOT", (dir_ / "data").c_str(), 1);
    workspace_ = dir_ / "workspace";
    fs::create_directories(workspace_);
    Result<ResolvedWorkspace> resolved = ResolveWorkspace(workspace_);
    ASSERT_TRUE(resolved.ok());
    workspace_id_ = resolved->workspace_id;
    Result<Bytes> token = shell::NewSessionToken();
    ASSERT_TRUE(token.ok());
    token_ = *token;
  }
  void TearDown() override {
    // The folder goes with the test: a failed one first shows what its engines reported amiss.
    if (HasFailure()) {
      std::ifstream log(LogFile());
      for (std::string line; std::getline(log, line);) {
        if (line.find(R"("level":"warn")") != std::string::npos ||
            line.find(R"("level":"error")") != std::string::npos) {
          std::cerr << "engine log: " << line << "\n";
        }
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path Root() const { return dir_ / "data" / "ZorviQuarnelo"; }
  fs::path LogFile() const { return Root() / "logs" / "engine.jsonl"; }
  fs::path RuntimeDir() const { return Root() / "runtime"; }
  fs::path DescriptorPath() const { return RuntimeDir() / (workspace_id_ + ".engine.json"); }

  std::string Payload(std::uint32_t major = 1, std::string workspace_id = "",
                      std::uint32_t minor = 19) {
    shell::PayloadSpec spec{workspace_id.empty() ? workspace_id_ : workspace_id,
                            workspace_.string(), major, minor, token_};
    Result<std::string> text = shell::MakeBootstrapPayload(spec);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
  }

  // Launches the engine with the payload on an inherited descriptor (the shell's way).
  shell::EngineProcess Launch(std::vector<std::string> args, std::optional<std::string> payload,
                              const std::string& tag = "engine") {
    shell::LaunchOptions options;
    options.program = program_;
    options.arguments = std::move(args);
    options.handle_payload = std::move(payload);
    options.stdout_file = dir_ / (tag + ".out");
    options.stderr_file = dir_ / (tag + ".err");
    options.max_file_size = max_file_size_;
    Result<shell::EngineProcess> process = shell::EngineProcess::Launch(options);
    EXPECT_TRUE(process.ok()) << process.error().message;
    return std::move(process).value();
  }

  shell::EngineProcess LaunchOnWorkspace(std::vector<std::string> extra = {},
                                         const std::string& tag = "engine") {
    std::vector<std::string> args{"--workspace", workspace_.string(), "--heartbeat-interval",
                                  "200"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Launch(args, Payload(), tag);
  }

  int RunToEnd(std::vector<std::string> args, std::optional<std::string> payload) {
    shell::EngineProcess process = Launch(std::move(args), std::move(payload));
    return process.Wait(30s).value_or(-1);
  }

  // Waits until `engine` published its descriptor (start-up is complete then). False once the
  // engine ended without one, or went a minute without using processor time: how long a start
  // takes is no measure here, since a machine loaded far past its cores stretches one that parses
  // megabytes under the sanitizers beyond any fixed bound, while a start that hangs stops working.
  bool WaitForDescriptor(const shell::EngineProcess& engine) {
    const std::string stat = "/proc/" + std::to_string(engine.pid()) + "/stat";
    const auto ended = [&] {
      const char state = TaskState(stat);
      return state == '\0' || state == 'Z';
    };
    EventuallyWhileProgressing([&] { return fs::exists(DescriptorPath()) || ended(); },
                               [&] { return TaskCpuSeconds(stat); }, 60s);
    return fs::exists(DescriptorPath());
  }

  std::vector<Json> LogRecords() const {
    std::vector<Json> records;
    std::ifstream in(LogFile());
    for (std::string line; std::getline(in, line);) records.push_back(Json::parse(line));
    return records;
  }
  std::optional<Json> FindRecord(std::string_view event) const {
    for (const Json& record : LogRecords()) {
      if (record.value("event", "") == event) return record;
    }
    return std::nullopt;
  }
  bool HasRecord(std::string_view event) const { return FindRecord(event).has_value(); }

  std::string program_ = EngineProgram();  // a test may run a copy placed elsewhere
  fs::path dir_;
  // The file-size limit of engines launched from now on (SIGXFSZ ignored); none by default.
  std::optional<std::uint64_t> max_file_size_;
  fs::path workspace_;
  std::string workspace_id_;
  Bytes token_;
};

}  // namespace quarnelo::test
