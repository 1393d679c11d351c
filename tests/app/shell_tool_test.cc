// quarnelo-shell run as a user runs it from a second terminal, against a real engine: requests
// written as JSON, one JSON line per reply and event, and the exit status that tells how the
// replies went.
#include <sstream>

#include "engine_fixture.h"
#include "support/programs.h"

namespace quarnelo::test {
namespace {

struct ShellRun {
  int exit_code = -1;
  std::vector<Json> lines;  // standard output, one JSON value per line
  std::string errors;       // standard error
};

class ShellToolTest : public EngineFixture {
 protected:
  // Runs quarnelo-shell with `args` (the workspace is passed first) and waits for it.
  ShellRun Shell(std::vector<std::string> args, bool with_workspace = true) {
    if (with_workspace) args.insert(args.begin() + 1, {"--workspace", workspace_.string()});
    shell::LaunchOptions options;
    options.program = ProgramPath("quarnelo-shell");
    options.arguments = std::move(args);
    options.stdout_file = dir_ / "shell.out";
    options.stderr_file = dir_ / "shell.err";
    Result<shell::EngineProcess> process = shell::EngineProcess::Launch(options);
    EXPECT_TRUE(process.ok()) << process.error().message;
    ShellRun run;
    if (process.failed()) return run;
    run.exit_code = process->Wait(30s).value_or(-1);
    std::istringstream out(ReadAll(dir_ / "shell.out"));
    for (std::string line; std::getline(out, line);) {
      Json value = Json::parse(line, nullptr, false);
      EXPECT_FALSE(value.is_discarded()) << "not one JSON value: " << line;
      run.lines.push_back(std::move(value));
    }
    run.errors = ReadAll(dir_ / "shell.err");
    return run;
  }

  // The replies among `lines` ("response" envelopes), in order.
  static std::vector<Json> Replies(const std::vector<Json>& lines) {
    std::vector<Json> replies;
    for (const Json& line : lines) {
      if (line.contains("response")) replies.push_back(line["response"]);
    }
    return replies;
  }
};

TEST_F(ShellToolTest, RequestsAsJsonAgainstARunningEngine) {
  shell::EngineProcess engine = LaunchOnWorkspace();
  ASSERT_TRUE(WaitForDescriptor(engine));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    // The replies after the handshake's, each checked by a JSON pointer and its value.
    std::vector<std::pair<std::string, Json>> reply_fields;
  };
  const Case cases[] = {
      {"version and a ping with fields",
       {"connect", R"({"getVersion":{}})", R"({"ping":{"nonce":"7"}})"},
       0,
       {{"/getVersion/engineVersion", "0.1.0"}, {"/ping/nonce", "7"}}},
      {"the schema's own field names",
       {"connect", R"({"get_state":{}})"},
       0,
       {{"/getState/state/lifecycle", "LIFECYCLE_STATE_RUNNING"}}},
      {"an error reply",
       {"connect", R"({"shutdown":{"expectedEngineInstanceId":"someone-else"}})"},
       1,
       {{"/error/code", "ERROR_CODE_INSTANCE_MISMATCH"}}},
      {"no request: only the handshake", {"connect"}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun run = Shell(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.errors;
    std::vector<Json> replies = Replies(run.lines);
    ASSERT_EQ(replies.size(), 1 + c.reply_fields.size());
    EXPECT_EQ(replies[0]["serverHello"]["accepted"], true);
    for (std::size_t i = 0; i < c.reply_fields.size(); ++i) {
      const auto& [pointer, value] = c.reply_fields[i];
      EXPECT_EQ(replies[i + 1].value(Json::json_pointer(pointer), Json()), value) << pointer;
      // A successful reply shows no error at all; a failed one shows its code.
      EXPECT_EQ(replies[i + 1].contains("error"), c.exit_code != 0);
    }
  }

  // Watching prints the events that arrive after the replies (heartbeats every 200 ms here).
  ShellRun watched = Shell({"connect", "--watch", "1"});
  EXPECT_EQ(watched.exit_code, 0) << watched.errors;
  EXPECT_TRUE(std::any_of(watched.lines.begin(), watched.lines.end(), [](const Json& line) {
    return line.contains("event") && line["event"].contains("heartbeat");
  }));

  ShellRun stopped = Shell({"connect", "--shutdown"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.errors;
  ASSERT_EQ(Replies(stopped.lines).size(), 2u);
  EXPECT_TRUE(Replies(stopped.lines)[1].contains("shutdown"));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
}

TEST_F(ShellToolTest, UsageErrorsSendNothing) {
  // No engine runs: every case must fail before it would need one.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool with_workspace;
  };
  const Case cases[] = {
      {"JSON cut short", {"connect", R"({"getVersion":)"}, true},
      {"a field the schema lacks", {"connect", R"({"getVersions":{}})"}, true},
      {"a value of the wrong type", {"connect", R"({"ping":{"nonce":"seven"}})"}, true},
      {"an unknown option", {"connect", "--forever"}, true},
      {"no workspace", {"connect", R"({"getVersion":{}})"}, false},
      {"a watch that is no number", {"connect", "--watch", "soon"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun run = Shell(c.args, c.with_workspace);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_FALSE(run.errors.empty());
  }
}

TEST_F(ShellToolTest, NoEngineOnTheWorkspaceIsReported) {
  ShellRun run = Shell({"connect", R"({"getVersion":{}})"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_NE(run.errors.find("quarnelo-shell: connect:"), std::string::npos) << run.errors;
}

}  // namespace
}  // namespace quarnelo::test
