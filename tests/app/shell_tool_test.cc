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

TEST_F(ShellToolTest, UsageErrorsSayWhatWasRefusedAndSendNothing) {
  // No engine runs: every case must fail before it would need one.
  struct Case {
    std::vector<std::string> args;
    bool with_workspace;
    const char* says;  // after "quarnelo-shell: "
    bool usage;        // the usage lines follow
  };
  const Case cases[] = {
      {{"connect", R"({"getVersion":)"}, true, "request 1: The request is not valid JSON of a Request", false},
      {{"connect", R"({"getVersion":{}})", R"({"getVersions":{}})"}, true, "request 2: ", false},
      {{"connect", R"({"ping":{"nonce":"seven"}})"}, true, "request 1: ", false},
      {{"connect", "--forever"}, true, "connect has no option \"--forever\"", true},
      {{"connect", R"({"getVersion":{}})"}, false, "connect needs --workspace <dir>", true},
      {{"connect", "--watch", "soon"}, true, "--watch \"soon\" is not a number of seconds", true},
      {{"connect", "--watch", "1", "--follow"}, true, "--watch and --follow exclude each other", true},
      {{"connect", "--timeout", "0"}, true, "--timeout \"0\" leaves no time to wait", true},
      {{"payload", "--protocol-major", "x"}, true, "--protocol-major \"x\" is not a whole number", true},
      {{"texture", "name", "--timeout", "5000ms"}, false, "--timeout \"5000ms\" is not a number of seconds", true},
      {{"listen"}, false, "there is no command \"listen\": give payload, connect or texture", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    ShellRun run = Shell(c.args, c.with_workspace);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_TRUE(run.errors.starts_with(std::string("quarnelo-shell: ") + c.says)) << run.errors;
    EXPECT_EQ(run.errors.find("\nusage: quarnelo-shell payload") != std::string::npos, c.usage) << run.errors;
  }
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(ShellToolTest, NoEngineOnTheWorkspaceIsReported) {
  ShellRun run = Shell({"connect", R"({"getVersion":{}})"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_TRUE(run.lines.empty());
  EXPECT_NE(run.errors.find("quarnelo-shell: connect:"), std::string::npos) << run.errors;
}

}  // namespace
}  // namespace quarnelo::test
