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
#include "support/other_user.h"

namespace quarnelo::test {
namespace {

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

// Every folder the engine or the shell's payload makes or uses, changed so that only the user, a
// shared group or another user can change it; and a new workspace in another user's folder or
// below another user's link. The engine and the shell refuse what others can change, on standard
// error (before any log for the data folders, beside the log for the workspace), naming the
// folder and a fix that fits its owner, and make nothing below it.
TEST_F(PrivateFoldersTest, FoldersOthersCanChangeAreRefusedByName) {
  if (const std::string why = WhyNotRootForOtherUsers(); !why.empty()) GTEST_SKIP() << why;
  const OtherAccount other = *OtherUser();
  const std::string other_group = ::getgrgid(other.gid)->gr_name;
  // As root the group root is root's own: nobody else has it.
  ASSERT_TRUE(platform::IsPrivateGroup(0, 0));
  ASSERT_FALSE(platform::IsPrivateGroup(other.gid, 0));
  enum class Change {
    kPrivateGroupWrites,
    kSharedGroupWrites,
    kAnotherOwner,
    kInAnotherUsersOpenFolder,
    kBelowAnotherUsersLink,
  };
  const auto described = [](Change change) -> std::string {
    switch (change) {
      case Change::kPrivateGroupWrites: return "the user's private group writes it";
      case Change::kSharedGroupWrites: return "a shared group writes it";
      case Change::kAnotherOwner: return "another user owns it";
      case Change::kInAnotherUsersOpenFolder: return "new, in another user's folder open to all";
      case Change::kBelowAnotherUsersLink: return "new, below another user's link";
    }
    return "?";
  };
  struct Case {
    const char* name;
    fs::path folder;
    bool workspace;     // refused with the workspace's exit code, else before any log
    std::string theirs;  // the fix for another user's
    Change change;
  };
  const fs::path data_root = dir_ / "data";
  const fs::path logs = Root() / "logs";
  const fs::path sticky = dir_ / "sticky";
  const std::string data_elsewhere = "set QUARNELO_DATA_ROOT to a folder of your own";
  const std::string workspace_elsewhere = "give --workspace a folder of your own";
  std::vector<Case> cases;
  for (const auto& [name, folder, workspace, theirs] :
       {std::tuple{"data root", data_root, false, "ask root to give it to you or to root, or " + data_elsewhere},
        {"tree folder", logs, false, "ask root to give it to you, or " + data_elsewhere},
        {"folder above", dir_, false, "ask root to give it to you or to root, or " + data_elsewhere},
        {"workspace", workspace_, true, "ask root to give it to you, or " + workspace_elsewhere}}) {
    for (Change change : {Change::kPrivateGroupWrites, Change::kSharedGroupWrites, Change::kAnotherOwner}) {
      cases.push_back({name, folder, workspace, theirs, change});
    }
  }
  // A new workspace in another user's folder that all can write, and one below another user's
  // link in a sticky folder (they can point it anywhere): nothing is made there.
  cases.push_back({"workspace", dir_ / "theirs" / "workspace", true,
                   "ask root to give it to you or to root, or " + workspace_elsewhere,
                   Change::kInAnotherUsersOpenFolder});
  cases.push_back({"workspace", sticky / "link" / "workspace", true, "", Change::kBelowAnotherUsersLink});
  const std::string payload = Payload();  // made while the key folder is still usable
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + described(c.change));
    std::error_code ignored;
    fs::remove_all(data_root, ignored);
    fs::remove_all(sticky, ignored);
    fs::remove_all(dir_ / "theirs", ignored);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(workspace_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(workspace_.c_str(), 0, 0), 0);
    fs::create_directories(logs);
    std::string why;
    fs::path never_made;  // a folder the refusals must not have made
    switch (c.change) {
      case Change::kPrivateGroupWrites:
        ASSERT_EQ(::chmod(c.folder.c_str(), 0775), 0);
        break;
      case Change::kSharedGroupWrites:
        ASSERT_EQ(::chown(c.folder.c_str(), 0, other.gid), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), 0775), 0);
        why = "can be changed by other users: group " + other_group + ", which is not yours alone, can write it; " +
              Fix(c.folder);
        break;
      case Change::kAnotherOwner:
        ASSERT_EQ(::chown(c.folder.c_str(), other.uid, other.gid), 0);
        ASSERT_EQ(::chmod(c.folder.c_str(), 0755), 0);
        why = "can be changed by other users: it belongs to " + other.name + ", " +
              (c.folder == logs || c.workspace ? "not to you" : "neither to you nor to root") + "; " + c.theirs;
        break;
      case Change::kInAnotherUsersOpenFolder:
        fs::create_directories(dir_ / "theirs");
        ASSERT_EQ(::chown((dir_ / "theirs").c_str(), other.uid, other.gid), 0);
        ASSERT_EQ(::chmod((dir_ / "theirs").c_str(), 0777), 0);
        why = (dir_ / "theirs").string() + " (owner " + other.name + ", group " + other_group +
              ", mode 0777), on the way to " + c.folder.string() + ", can be changed by other users: it belongs to " +
              other.name + ", neither to you nor to root; " + c.theirs;
        never_made = c.folder;
        break;
      case Change::kBelowAnotherUsersLink:
        fs::create_directories(sticky);
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        fs::create_directory_symlink(workspace_, sticky / "link");
        ASSERT_EQ(::lchown((sticky / "link").c_str(), other.uid, other.gid), 0);
        why = "the link " + (sticky / "link").string() + " belongs to " + other.name +
              ", who can point it elsewhere; name the folder it leads to instead";
        never_made = workspace_ / "workspace";
        break;
    }
    const fs::path workspace = c.workspace ? c.folder : workspace_;
    shell::EngineProcess engine =
        Launch({"--workspace", workspace.string(), "--heartbeat-interval", "200"}, payload);
    if (why.empty()) {
      ASSERT_TRUE(WaitForDescriptor(engine)) << ReadAll(dir_ / "engine.err");
      ASSERT_TRUE(engine.Signal(SIGTERM));
      EXPECT_EQ(engine.Wait(30s), std::optional<int>(0));
      continue;
    }
    const std::optional<int> exit_code = engine.Wait(60s);
    // On standard error, whatever --log-to-stderr says.
    const std::string err = ReadAll(dir_ / "engine.err");
    const std::string shown = c.change >= Change::kInAnotherUsersOpenFolder ? "" : Described(c.folder);
    if (c.workspace) {
      EXPECT_EQ(exit_code, std::optional<int>(kExitWorkspaceFailure));
      const std::optional<Json> record = FindRecord("workspace_failed");
      ASSERT_TRUE(record.has_value());
      const std::string message = (*record)["message"];
      EXPECT_EQ(message.rfind("Could not create the workspace directory: " + shown, 0), 0u) << message;
      EXPECT_NE(message.find(why), std::string::npos) << message;
      EXPECT_EQ((*record)["fields"]["error_code"], "workspace.create");
      EXPECT_EQ(err.rfind("quarnelo-engine: Could not create the workspace directory: " + shown, 0), 0u) << err;
      EXPECT_NE(err.find(why + " (workspace.create, 1)\n"), std::string::npos) << err;
      fs::remove(LogFile(), ignored);
      fs::remove_all(data_root, ignored);
    } else {
      EXPECT_EQ(exit_code, std::optional<int>(kExitInternalFailure));
      EXPECT_EQ(err.rfind("quarnelo-engine: Could not create an application directory: " + shown, 0), 0u) << err;
      EXPECT_NE(err.find(why), std::string::npos) << err;
      EXPECT_NE(err.find("(paths.create_directory, 1)\n"), std::string::npos) << err;
    }
    // The shell meets the same folders and says the same, having made nothing.
    const ProgramRun shell =
        RunProgram(ProgramPath("quarnelo-shell"), {"payload", "--workspace", workspace.string()}, "shell");
    EXPECT_EQ(shell.exit_code, 1);
    const std::string said = c.workspace ? "quarnelo-shell: workspace: Could not create the workspace directory: "
                                         : "quarnelo-shell: data folders: Could not create an application directory: ";
    EXPECT_EQ(shell.err.rfind(said + shown, 0), 0u) << shell.err;
    EXPECT_NE(shell.err.find(why), std::string::npos) << shell.err;
    EXPECT_TRUE(shell.out.empty()) << shell.out;
    if (!never_made.empty()) {
      EXPECT_FALSE(fs::exists(never_made));
    }
  }
}

// The demo under the umask of a desktop that shares files with its group, run by a user whose
// group is not theirs alone: what the script makes is accepted by the engine, a managed launch
// included, and the command it prints works from any folder. The build is left out (a stand-in
// cmake) and the demo runs this build's programs.
TEST_F(PrivateFoldersTest, DemoScriptMakesFoldersTheEngineAccepts) {
  if (const std::string why = WhyNotRootForOtherUsers(); !why.empty()) GTEST_SKIP() << why;
  const gid_t shared_group = OtherUser()->gid;  // another account's group: not the user's alone
  const fs::path build = FakeBuild();
  const fs::path run_folder = dir_ / "run";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(run_folder);
  fs::create_directories(elsewhere);
  // The workspace comes from QUARNELO_DEMO_WORKSPACE, or from --workspace (which the refusals of a
  // workspace others can change advise), and then the variable names a folder never made.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool workspace_option;
  };
  const Case cases[] = {
      {"plain", {}, false},
      {"managed", {"--managed-kiv"}, false},
      {"workspace option", {}, true},
  };
  const fs::path unused = dir_ / "demo" / "unused";
  for (const Case& c : cases) {
    const std::string name = c.name;
    SCOPED_TRACE(name);
    const fs::path workspace = dir_ / "demo" / name / "nested" / "workspace";
    std::vector<std::string> options = c.options;
    if (c.workspace_option) options.insert(options.end(), {"--workspace", workspace.string()});
    // A relative data root: the demo must still print where it is.
    std::vector<std::string> args{
        "-c",
        "umask 002 && cd \"$1\" && shift && export PATH=\"$1\" QUARNELO_DEMO_BUILD_DIR=\"$2\" "
        "QUARNELO_DEMO_WORKSPACE=\"$3\" QUARNELO_DATA_ROOT=demo-data && shift 3 && "
        "group=\"$1\" && shift && exec setpriv --regid=\"$group\" --clear-groups -- bash \"$@\"",
        "demo", run_folder.string(), PathWithFakeTools(), build.string(),
        (c.workspace_option ? unused : workspace).string(),
        std::to_string(shared_group),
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
    EXPECT_FALSE(fs::exists(unused));
  }
  // No build ran beyond the stand-in's.
  EXPECT_NE(ReadAll(dir_ / "cmake.calls").find("--target quarnelo-engine quarnelo-shell"),
            std::string::npos);
}

// Each script answers --help (and -h) before it builds anything, naming the variables it reads.
TEST_F(PrivateFoldersTest, ScriptsAnswerHelpBeforeBuilding) {
  FakeBuild();
  struct Case {
    const char* script;
    std::vector<std::string> before;  // arguments given before the help
    std::vector<std::string> named;   // what the usage must name
  };
  const Case cases[] = {
      {"test.sh", {"-R", "x"}, {"QUARNELO_JOBS"}},
      {"run-demo.sh",
       {},
       {"--workspace <dir>", "QUARNELO_DEMO_WORKSPACE", "QUARNELO_DEMO_BUILD_DIR", "QUARNELO_DATA_ROOT",
        "QUARNELO_JOBS"}},
  };
  for (const Case& c : cases) {
    for (const char* help : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(c.script) + " " + help);
      std::vector<std::string> args{
          "-c",
          "PATH=\"$1\" QUARNELO_TEST_BUILD_DIR=\"$2\" QUARNELO_DEMO_BUILD_DIR=\"$2\" && shift 2 && "
          "export PATH QUARNELO_TEST_BUILD_DIR QUARNELO_DEMO_BUILD_DIR && exec bash \"$@\"",
          "script", PathWithFakeTools(), (dir_ / "never-built").string(),
          std::string(QUARNELO_SCRIPTS_DIR) + "/" + c.script};
      args.insert(args.end(), c.before.begin(), c.before.end());
      args.emplace_back(help);
      const ProgramRun run = RunProgram("/bin/bash", args, "script");
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out.rfind(std::string("usage: scripts/") + c.script, 0), 0u) << run.out;
      for (const std::string& named : c.named) {
        EXPECT_NE(run.out.find(named), std::string::npos) << named << " is not named in\n" << run.out;
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "cmake.calls"));
  EXPECT_FALSE(fs::exists(dir_ / "never-built"));
}

}  // namespace
}  // namespace quarnelo::test
