// Folders only their user can change, end to end: real engines, the shell's payload command and
// the project's scripts against a data root, a tree folder, a folder above them and a workspace
// that other users can or cannot change; the refusals as the user reads them.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/command_line.h"
#include "engine_fixture.h"
#include "platform/folder_rule.h"
#include "support/eventually.h"

namespace quarnelo::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

#ifndef QUARNELO_SCRIPTS_DIR
#error "QUARNELO_SCRIPTS_DIR must name the repository's scripts folder"
#endif

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class PrivateFoldersTest : public EngineFixture {
 protected:
  // Runs `program` with `args` to its end (a generous bound only catches a hang).
  ProgramRun RunProgram(const std::string& program, std::vector<std::string> args,
                 const std::string& tag) {
    shell::LaunchOptions options;
    options.program = program;
    options.arguments = std::move(args);
    options.stdout_file = dir_ / (tag + ".out");
    options.stderr_file = dir_ / (tag + ".err");
    Result<shell::EngineProcess> process = shell::EngineProcess::Launch(options);
    EXPECT_TRUE(process.ok()) << process.error().message;
    ProgramRun run;
    if (process.failed()) return run;
    run.exit_code = process->Wait(120s).value_or(-1);
    run.out = ReadAll(dir_ / (tag + ".out"));
    run.err = ReadAll(dir_ / (tag + ".err"));
    return run;
  }

  // A folder holding stand-ins for the programs the scripts would build and run: `cmake` writes
  // its arguments to `cmake.calls` and succeeds; bin/ links to this build's engine and shell.
  fs::path FakeBuild() {
    const fs::path build = dir_ / "fake-build";
    fs::create_directories(build / "bin");
    fs::create_directories(dir_ / "fake-tools");
    const fs::path cmake = dir_ / "fake-tools" / "cmake";
    std::ofstream(cmake) << "#!/bin/sh\necho \"$*\" >> " << (dir_ / "cmake.calls").string()
                         << "\n";
    fs::permissions(cmake, fs::perms::owner_all);
    fs::create_symlink(EngineProgram(), build / "bin" / "quarnelo-engine");
    fs::create_symlink(ProgramPath("quarnelo-shell"), build / "bin" / "quarnelo-shell");
    return build;
  }
  std::string PathWithFakeTools() const {
    const char* path = std::getenv("PATH");
    return (dir_ / "fake-tools").string() + ":" + (path ? path : "/usr/bin:/bin");
  }
};

// `folder` in a refusal: its description, and the fix when chmod is the fix.
std::string Described(const fs::path& folder) { return folder.string() + " (owner "; }
std::string Fix(const fs::path& folder) {
  return "run `chmod go-w " + platform::ShellQuoted(folder.string()) + "`";
}

TEST_F(PrivateFoldersTest, FoldersOthersCanChangeAreRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to another group or user needs root";
  // As root the group root is root's own: nobody else has it.
  ASSERT_TRUE(platform::IsPrivateGroup(0, 0));
  ASSERT_FALSE(platform::IsPrivateGroup(kNogroup, 0));
  enum class Change { kPrivateGroupWrites, kSharedGroupWrites, kAnotherOwner };
  struct Case {
    const char* name;
    fs::path folder;
    bool workspace;  // refused with the workspace's exit code and in the log, else before any log
    Change change;
  };
  const fs::path data_root = dir_ / "data";
  const fs::path logs = Root() / "logs";
  std::vector<Case> cases;
  for (const auto& [name, folder, workspace] :
       {std::tuple{"data root", data_root, false}, {"tree folder", logs, false},
        {"folder above", dir_, false}, {"workspace", workspace_, true}}) {
    cases.push_back({name, folder, workspace, Change::kPrivateGroupWrites});
    cases.push_back({name, folder, workspace, Change::kSharedGroupWrites});
    cases.push_back({name, folder, workspace, Change::kAnotherOwner});
  }
  const std::string payload = Payload();  // made while the key folder is still usable
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.change)));
    std::error_code ignored;
    fs::remove_all(data_root, ignored);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(workspace_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(workspace_.c_str(), 0, 0), 0);
    fs::create_directories(logs);
    switch (c.change) {
      case Change::kPrivateGroupWrites:
        ASSERT_EQ(::chmod(c.folder.c_str(), 0775), 0);
        break;
      case Change::kSharedGroupWrites:
        ASSERT_EQ(::chown(c.folder.c_str(), 0, kNogroup), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), 0775), 0);
        break;
      case Change::kAnotherOwner:
        ASSERT_EQ(::chown(c.folder.c_str(), kNobody, kNogroup), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), 0755), 0);
        break;
    }
    shell::EngineProcess engine = Launch(
        {"--workspace", workspace_.string(), "--heartbeat-interval", "200"}, payload);
    if (c.change == Change::kPrivateGroupWrites) {
      ASSERT_TRUE(WaitForDescriptor(engine)) << ReadAll(dir_ / "engine.err");
      ASSERT_TRUE(engine.Signal(SIGTERM));
      EXPECT_EQ(engine.Wait(30s), std::optional<int>(0));
      continue;
    }
    const std::string why = c.change == Change::kAnotherOwner
                                ? "can be changed by other users: it belongs to nobody"
                                : "can be changed by other users: group nogroup, which is not "
                                  "yours alone, can write it; " + Fix(c.folder);
    const std::optional<int> exit_code = engine.Wait(60s);
    if (c.workspace) {
      EXPECT_EQ(exit_code, std::optional<int>(kExitWorkspaceFailure));
      const std::optional<Json> record = FindRecord("workspace_failed");
      ASSERT_TRUE(record.has_value());
      const std::string message = (*record)["message"];
      EXPECT_EQ(message.rfind("Could not create the workspace directory: " +
                                  Described(c.folder), 0),
                0u)
          << message;
      EXPECT_NE(message.find(why), std::string::npos) << message;
      EXPECT_EQ((*record)["fields"]["error_code"], "workspace.create");
      fs::remove(LogFile(), ignored);
      continue;
    }
    // Before any log: on standard error, whatever --log-to-stderr says.
    EXPECT_EQ(exit_code, std::optional<int>(kExitInternalFailure));
    const std::string err = ReadAll(dir_ / "engine.err");
    EXPECT_EQ(err.rfind("quarnelo-engine: Could not create an application directory: " +
                            Described(c.folder), 0),
              0u)
        << err;
    EXPECT_NE(err.find(why), std::string::npos) << err;
    EXPECT_NE(err.find("(paths.create_directory, 1)\n"), std::string::npos) << err;
    // The shell meets the same tree and says the same.
    const ProgramRun shell =
        RunProgram(ProgramPath("quarnelo-shell"), {"payload", "--workspace", workspace_.string()},
                   "shell");
    EXPECT_EQ(shell.exit_code, 1);
    EXPECT_NE(shell.err.find("Could not create an application directory: " + Described(c.folder)),
              std::string::npos)
        << shell.err;
    EXPECT_NE(shell.err.find(why), std::string::npos) << shell.err;
  }
}

// The demo under the umask of a desktop that shares files with its group, run by a user whose
// group is not theirs alone: what the script makes is accepted by the engine, a managed launch
// included, and the command it prints works from any folder. The build is left out (a stand-in
// cmake) and the demo runs this build's programs.
TEST_F(PrivateFoldersTest, DemoScriptMakesFoldersTheEngineAccepts) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the demo with a shared group needs root";
  const fs::path build = FakeBuild();
  const fs::path run_folder = dir_ / "run";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(run_folder);
  fs::create_directories(elsewhere);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"plain", {}},
      {"managed", {"--managed-kiv"}},
  };
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    const fs::path workspace = dir_ / "demo" / name / "nested" / "workspace";
    // A relative data root: the demo must still print where it is.
    std::vector<std::string> args{
        "-c",
        "umask 002 && cd \"$1\" && shift && export PATH=\"$1\" QUARNELO_DEMO_BUILD_DIR=\"$2\" "
        "QUARNELO_DEMO_WORKSPACE=\"$3\" QUARNELO_DATA_ROOT=demo-data && shift 3 && "
        "exec setpriv --regid=65534 --clear-groups -- bash \"$@\"",
        "demo", run_folder.string(), PathWithFakeTools(), build.string(), workspace.string(),
        std::string(QUARNELO_SCRIPTS_DIR) + "/run-demo.sh"};
    args.insert(args.end(), options.begin(), options.end());
    shell::LaunchOptions launch;
    launch.program = "/bin/bash";
    launch.arguments = args;
    launch.stdout_file = dir_ / "demo.out";
    launch.stderr_file = dir_ / "demo.err";
    Result<shell::EngineProcess> demo = shell::EngineProcess::Launch(launch);
    ASSERT_TRUE(demo.ok()) << demo.error().message;
    // Whatever fails below, the demo is asked to stop (it stops its engine) before it is killed.
    struct StopDemo {
      shell::EngineProcess& demo;
      ~StopDemo() {
        if (demo.Signal(SIGINT)) (void)demo.Wait(60s);
      }
    } stop_demo{*demo};
    // The engine is ready once the demo has printed the command that reaches it, whole.
    const std::string ready = "run-demo: engine on ";
    const auto printed_command = [&]() -> std::optional<std::string> {
      const std::string err = ReadAll(dir_ / "demo.err");
      const std::size_t line = err.find(ready);
      if (line == std::string::npos) return std::nullopt;
      const std::size_t start = err.find("\n  ", line);
      if (start == std::string::npos) return std::nullopt;
      const std::size_t end = err.find('\n', start + 3);
      if (end == std::string::npos) return std::nullopt;
      return err.substr(start + 3, end - start - 3);
    };
    const std::string stat = "/proc/" + std::to_string(demo->pid()) + "/stat";
    ASSERT_TRUE(Eventually(
        [&] { return printed_command().has_value() || TaskState(stat) == 'Z'; }, 120s));
    const std::optional<std::string> printed = printed_command();
    ASSERT_TRUE(printed.has_value()) << ReadAll(dir_ / "demo.err");
    const std::string& command = *printed;

    // The printed command, pasted into a shell somewhere else, reaches the engine and makes
    // nothing there.
    EXPECT_NE(command.find("QUARNELO_DATA_ROOT=" + (run_folder / "demo-data").string() + " "),
              std::string::npos)
        << command;
    const ProgramRun connect = RunProgram(
        "/bin/bash", {"-c", "cd \"$1\" && eval \"$2\"", "paste", elsewhere.string(), command},
        "connect");
    EXPECT_EQ(connect.exit_code, 0) << connect.err;
    EXPECT_NE(connect.out.find("engineVersion"), std::string::npos) << connect.out;
    EXPECT_TRUE(fs::is_empty(elsewhere));

    ASSERT_TRUE(demo->Signal(SIGINT));
    EXPECT_EQ(demo->Wait(60s), std::optional<int>(0)) << ReadAll(dir_ / "demo.err");
    EXPECT_NE(ReadAll(dir_ / "demo.err").find("the engine exited with status 0 (a clean stop)"),
              std::string::npos);
    for (const fs::path& folder :
         {dir_ / "demo", dir_ / "demo" / name, workspace.parent_path(), workspace}) {
      SCOPED_TRACE(folder.string());
      struct stat info {};
      ASSERT_EQ(::stat(folder.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
  }
  // No build ran beyond the stand-in's.
  EXPECT_NE(ReadAll(dir_ / "cmake.calls").find("--target quarnelo-engine quarnelo-shell"),
            std::string::npos);
}

TEST_F(PrivateFoldersTest, TestScriptAnswersHelpBeforeBuilding) {
  FakeBuild();
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const ProgramRun run = RunProgram(
        "/bin/bash",
        {"-c", "PATH=\"$1\" QUARNELO_TEST_BUILD_DIR=\"$2\" exec bash \"$3\" -R x \"$4\"", "test",
         PathWithFakeTools(), (dir_ / "never-built").string(),
         std::string(QUARNELO_SCRIPTS_DIR) + "/test.sh", help},
        "test-script");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("usage: scripts/test.sh", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("QUARNELO_JOBS"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ / "cmake.calls"));
  EXPECT_FALSE(fs::exists(dir_ / "never-built"));
}

}  // namespace
}  // namespace quarnelo::test
