// The engine program as the desktop shell sees it: exit codes, usage, the runtime descriptor and
// the console signals, each case with a real quarnelo-engine process.
#include "engine_fixture.h"

#include "app/command_line.h"
#include "app/runtime_descriptor.h"
#include "core/database.h"
#include "core/text.h"

#include <cctype>
#include <iterator>
#include <map>
#include <set>

namespace quarnelo::test {
namespace {

// Starts real engine processes and judges them from outside, by exit code, captured output, JSON
// log, descriptor file and folder contents. Cases with a successful start wait for the descriptor,
// signal the engine, collect its exit status and then read the log, since the shutdown records are
// complete only once the process has ended. Cases that expect a failed start mostly use RunToEnd,
// which returns -1 if no exit code arrives within 30 s. Engines of one test share a data root and
// so a log file; loops therefore clear old state wherever an earlier run's records or files could
// satisfy a check.
class EngineProcessTest : public EngineFixture {};

// All three runs write to the same engine.out and engine.err, and whole files are compared, so
// text left from an earlier run would show up as a difference.
TEST_F(EngineProcessTest, UsageGoesToTheRightStream) {
  // Help wins over the unknown option after it: exit code 0, the usage on standard output and no
  // complaint about --nope.
  EXPECT_EQ(RunToEnd({"--help", "--nope"}, std::nullopt), 0);
  EXPECT_EQ(ReadAll(dir_ / "engine.out"), UsageText());
  EXPECT_EQ(ReadAll(dir_ / "engine.err"), "");
  EXPECT_FALSE(fs::exists(LogFile()));  // no application was created

  // An argument error sends the same usage text to standard error instead, followed by the reason,
  // and leaves standard output empty.
  EXPECT_EQ(RunToEnd({"--workspace"}, std::nullopt), kExitInvalidArguments);
  EXPECT_EQ(ReadAll(dir_ / "engine.out"), "");
  EXPECT_EQ(ReadAll(dir_ / "engine.err"),
            std::string(UsageText()) + "\nError: Missing value for --workspace\n");

  // With no payload the launch adds no bootstrap handle, so an empty command line parses but lacks
  // both ways of handing over the payload.
  EXPECT_EQ(RunToEnd({}, std::nullopt), kExitInvalidArguments);
  EXPECT_EQ(ReadAll(dir_ / "engine.err"),
            std::string(UsageText()) +
                "\nError: one of --bootstrap-handle or --bootstrap-file is required; the engine "
                "is launched by the desktop shell\n");
}

TEST_F(EngineProcessTest, StartupFailuresEndWithTheirExitCodes) {
  struct Case {
    const char* name;
    // May be null: the loop calls it only if it is set.
    std::function<void()> arrange;
    std::vector<std::string> args;
    // A function, so each payload is made when its case runs. No value means that no handle is
    // passed, while an empty string passes a handle that carries nothing; the two take different
    // paths in the engine.
    std::function<std::optional<std::string>()> payload;
    int exit_code;
    const char* event;
    bool opens_database;  // whether start-up got as far as the database
  };
  const std::string ws = workspace_.string();
  std::string upper_id = workspace_id_;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The guard lives under this name in the runtime folder; a folder of that name, made by one of
  // the cases, keeps the engine from creating it.
  const std::string lock_name = WorkspaceSingleton::MutexName(workspace_id_);
  // Several failures are provoked by putting a folder where the engine needs a file: the database,
  // the workspace guard or the descriptor's temporary file. The last column also fixes the order
  // of start-up: a failing guard leaves no database behind, so the guard comes before the
  // database, while a failing descriptor leaves one, so publishing comes after it. The lambdas
  // capture locals by reference and are valid only within this test.
  const Case cases[] = {
      {"payload names another workspace", nullptr, {"--workspace", ws},
       [&] { return Payload(1, "ffffffffffffffffffffffffffffffff"); }, kExitBootstrapFailure,
       "bootstrap_workspace_mismatch", false},
      {"payload names the workspace in other letter case", nullptr, {"--workspace", ws},
       [&] { return Payload(1, upper_id); }, kExitBootstrapFailure,
       "bootstrap_workspace_mismatch", false},
      {"payload speaks protocol major 2", nullptr, {"--workspace", ws},
       [&] { return Payload(2); }, kExitBootstrapFailure, "bootstrap_protocol_mismatch", false},
      {"payload is not JSON", nullptr, {"--workspace", ws},
       [] { return std::string("not json"); }, kExitBootstrapFailure, "bootstrap_failed", false},
      {"handle carried nothing", nullptr, {"--workspace", ws},
       [] { return std::string(); }, kExitBootstrapFailure, "bootstrap_failed", false},
      {"payload file missing", nullptr,
       {"--workspace", ws, "--bootstrap-file", (dir_ / "bootstrap-none.json").string()},
       [] { return std::nullopt; }, kExitBootstrapFailure, "bootstrap_failed", false},
      {"managed launch without a workspace", nullptr, {"--managed-kiv"},
       [&] { return Payload(); }, kExitWorkspaceFailure, "workspace_managed_requires_explicit",
       false},
      {"workspace path is a file", [&] { std::ofstream(dir_ / "file") << "x"; },
       {"--workspace", (dir_ / "file" / "ws").string()}, [&] { return Payload(); },
       kExitWorkspaceFailure, "workspace_failed", false},
      {"database path is a directory",
       [&] { fs::create_directories(Root() / "data" / "quarnelo.db"); }, {"--workspace", ws},
       [&] { return Payload(); }, kExitDatabaseFailure, "database_open_failed", true},
      {"workspace guard cannot be made",
       [&] { fs::create_directories(RuntimeDir() / lock_name); }, {"--workspace", ws},
       [&] { return Payload(); }, kExitInternalFailure, "singleton_failed", false},
      {"descriptor cannot be published",
       [&] { fs::create_directories(RuntimeDir() / (workspace_id_ + ".engine.json.tmp")); },
       {"--workspace", ws}, [&] { return Payload(); }, kExitInternalFailure,
       "descriptor_publish_failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the obstacles of the previous case along with its log, so that HasRecord below can
    // find only records of this run. The protection keys are in the config folder and stay.
    fs::remove_all(dir_ / "data", ec);
    // A managed database would be in the workspace, which the removal of the data folder does not
    // reach.
    fs::remove_all(workspace_ / "managed.db", ec);
    if (c.arrange) c.arrange();
    EXPECT_EQ(RunToEnd(c.args, c.payload()), c.exit_code);
    EXPECT_TRUE(HasRecord(c.event));
    EXPECT_FALSE(fs::exists(DescriptorPath()));
    EXPECT_FALSE(HasRecord("startup_complete"));
    // Both possible places are looked at, so a database made in the wrong one counts too.
    // fs::exists is also true for a folder, so in the case with a folder in the database's place
    // the arranged folder itself gives the true.
    const bool database_exists =
        fs::exists(Root() / "data" / "quarnelo.db") || fs::exists(workspace_ / "managed.db");
    EXPECT_EQ(database_exists, c.opens_database);
  }
}

TEST_F(EngineProcessTest, RunLogsItsStepsInOrder) {
  // A shell of another minor version is served all the same: only the major is compared.
  shell::EngineProcess engine = Launch({"--workspace", workspace_.string()}, Payload(1, "", 7));
  ASSERT_TRUE(WaitForDescriptor(engine));
  // Read while the engine runs, because a clean shutdown removes the file; the instance id is
  // needed for the log checks afterwards.
  Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
  ASSERT_TRUE(descriptor.ok());
  const pid_t pid = engine.pid();
  ASSERT_TRUE(engine.Signal(SIGINT));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));

  // The complete list of app.engine records of a plain run: a step added, dropped or moved in the
  // engine has to be changed here too.
  const std::pair<const char*, const char*> expected[] = {
      {"startup_begin", "Engine starting"},
      {"ndi_runtime_unavailable", "The optional NDI runtime is unavailable"},
      {"scene_collections_restored", "The scene collection library was restored"},
      {"startup_complete", "Engine is running"},
      {"shutdown_begin", "Engine shutting down"},
      {"shutdown_complete", "Engine stopped cleanly"},
  };
  std::vector<Json> records;
  // Other components write to the same log; their records may come in between and are not part of
  // the order checked here.
  for (const Json& r : LogRecords()) {
    if (r.value("component", "") == "app.engine") records.push_back(r);
  }
  // Fatal on purpose: the checks below index records by position, such as records[3] for
  // startup_complete.
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(records[i]["event"], expected[i].first);
    EXPECT_EQ(records[i]["message"], expected[i].second);
    EXPECT_EQ(records[i]["level"], "info");
  }
  // A copy, because the one field that depends on the build is checked for its type and then
  // erased, so the rest can be compared as a whole. An unexpected extra field fails that
  // comparison.
  Json begin = records[0]["fields"];
  EXPECT_TRUE(begin["build_configuration"].is_string());
  begin.erase("build_configuration");
  // The minor version is the engine's own 19, not the 7 that the payload named. The managed flag
  // is logged as a string, not as a JSON boolean.
  EXPECT_EQ(begin, Json({{"engine_version", "0.1.0"},
                         {"protocol_major", 1},
                         {"protocol_minor", 19},
                         {"managed_kiv", "false"},
                         {"handoff", "inherited-handle"}}));
  // A new data root starts with one collection holding one scene, so the restored counts are not
  // zero.
  EXPECT_EQ(records[2]["fields"], Json({{"collections", 1}, {"scenes", 1}}));
  const Json& complete = records[3];
  EXPECT_EQ(complete["fields"], Json({{"pid", pid},
                                      {"engine_instance_id", descriptor->engine_instance_id},
                                      {"workspace_id", workspace_id_}}));
  // Records after the workspace and the instance are known carry their identifiers.
  EXPECT_EQ(complete["workspace_id"], workspace_id_);
  EXPECT_EQ(complete["engine_instance_id"], descriptor->engine_instance_id);
  EXPECT_FALSE(records[0].contains("workspace_id"));
}

// A workspace folder whose name is not UTF-8 is served; what the engine stores and logs about it
// is UTF-8 (LogRecords would throw on anything else).
TEST_F(EngineProcessTest, WorkspacePathThatIsNotUtf8IsStoredAsUtf8) {
  // The byte 0xFF never occurs in valid UTF-8, so the path cannot be stored or logged as it is.
  const fs::path folder = dir_ / "ws-\xff";
  fs::create_directories(folder);
  Result<ResolvedWorkspace> resolved = ResolveWorkspace(folder);
  ASSERT_TRUE(resolved.ok());
  // Payload() would name the fixture's workspace and be refused as a mismatch, so this one is
  // built from the id and path of the folder just resolved.
  Result<std::string> payload = shell::MakeBootstrapPayload(
      {resolved->workspace_id, resolved->canonical_path.string(), 1, 19, token_});
  ASSERT_TRUE(payload.ok());
  shell::EngineProcess engine = Launch({"--workspace", folder.string()}, *payload);
  const fs::path descriptor = RuntimeDir() / (resolved->workspace_id + ".engine.json");
  // WaitForDescriptor watches only the fixture's own workspace, hence a separate wait here: 1000
  // rounds of 20 ms, about 20 s at most.
  for (int i = 0; i < 1000 && !fs::exists(descriptor); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(descriptor));
  ASSERT_TRUE(engine.Signal(SIGINT));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
  EngineDatabase database;
  ASSERT_TRUE(database.Open(Root() / "data" / "quarnelo.db").ok());
  Result<std::string> stored = database.QueryText("SELECT canonical_path FROM workspaces");
  ASSERT_TRUE(stored.ok());
  // The expected text comes from the conversion function itself, so the check is that the engine
  // stores the converted path, not which replacement is used.
  EXPECT_EQ(*stored, MakeValidUtf8(resolved->canonical_path.string()));
  EXPECT_NO_THROW(LogRecords());
}

// Nothing can be logged then, so standard error says which folder or file failed and why,
// whatever --log-to-stderr says.
TEST_F(EngineProcessTest, UnusableDataFoldersOrLogEndWithInternalFailure) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string err;
  };
  // The first case blocks the whole data root, the second only the log file inside a usable one.
  // The messages contain this test's own paths, so they are put together at run time.
  const Case cases[] = {
      {"data root is a file", [&] { std::ofstream(dir_ / "data") << "not a folder"; },
       "quarnelo-engine: Could not create an application directory: " + (dir_ / "data").string() +
           " is not a folder (paths.create_directory, 20)\n"},
      {"log file is a folder", [&] { fs::create_directories(LogFile()); },
       "quarnelo-engine: Could not open the log file: " + LogFile().string() +
           " is not a regular file of yours; move it away (logger.open_file, 0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Also removes the plain file that the first case puts in the folder's place; without that the
    // second case could not create its folders.
    fs::remove_all(dir_ / "data", ec);
    c.arrange();
    EXPECT_EQ(RunToEnd({"--workspace", workspace_.string()}, Payload()), kExitInternalFailure);
    EXPECT_EQ(ReadAll(dir_ / "engine.out"), "");
    EXPECT_EQ(ReadAll(dir_ / "engine.err"), c.err);
    // In the first case this path leads through a plain file; fs::exists reports that as not found
    // and does not throw.
    EXPECT_FALSE(fs::exists(DescriptorPath()));
  }
}

// A database failure comes late enough that the engine still goes through its logged shutdown. The
// reason is UNSPECIFIED here, whereas a console signal gives USER_REQUEST.
TEST_F(EngineProcessTest, FailureAfterTheLifecycleStillLogsShutdown) {
  fs::create_directories(Root() / "data" / "quarnelo.db");
  EXPECT_EQ(RunToEnd({"--workspace", workspace_.string()}, Payload()), kExitDatabaseFailure);
  const std::optional<Json> begin = FindRecord("shutdown_begin");
  ASSERT_TRUE(begin.has_value());
  EXPECT_EQ((*begin)["fields"]["reason"], "UNSPECIFIED");
  EXPECT_TRUE(HasRecord("shutdown_complete"));
}

TEST_F(EngineProcessTest, ManagedLaunchKeepsItsDatabaseInTheWorkspace) {
  shell::EngineProcess engine = LaunchOnWorkspace({"--managed-kiv"});
  ASSERT_TRUE(WaitForDescriptor(engine));
  EXPECT_TRUE(fs::exists(workspace_ / "managed.db"));
  // The shared database must not appear either: a managed engine uses its own instead of the
  // common one, not in addition to it.
  EXPECT_FALSE(fs::exists(Root() / "data" / "quarnelo.db"));
  ASSERT_TRUE(engine.Signal(SIGTERM));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
  EXPECT_TRUE(HasRecord("database_managed_isolated"));
  EXPECT_EQ(FindRecord("startup_begin").value()["fields"]["managed_kiv"], "true");
}

TEST_F(EngineProcessTest, PayloadFileIsReadDeletedAndItsNameKeptOutOfTheLog) {
  // No engine has run yet in this test, so the runtime folder that is to hold the payload file
  // does not exist.
  fs::create_directories(RuntimeDir());
  Result<fs::path> file = shell::WriteBootstrapFile(RuntimeDir(), Payload());
  ASSERT_TRUE(file.ok());
  shell::EngineProcess engine =
      Launch({"--workspace", workspace_.string(), "--bootstrap-file", file->string()},
             std::nullopt);
  ASSERT_TRUE(WaitForDescriptor(engine));
  // The engine must have deleted the file by the time start-up is complete, not just at its exit.
  EXPECT_FALSE(fs::exists(*file));
  ASSERT_TRUE(engine.Signal(SIGINT));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
  EXPECT_EQ(FindRecord("startup_begin").value()["fields"]["handoff"], "file");
  // Searching for the bare file name also catches a record that holds the full path.
  EXPECT_EQ(ReadAll(LogFile()).find(file->filename().string()), std::string::npos);
}

TEST_F(EngineProcessTest, SecondEngineOnTheWorkspaceLeavesTheFirstUntouched) {
  // Separate tags keep the output files of the two engines apart, as both run at the same time.
  shell::EngineProcess first = LaunchOnWorkspace({}, "first");
  ASSERT_TRUE(WaitForDescriptor(first));
  // Kept as raw text, so that even a rewrite with the same fields in another form would be
  // noticed.
  const std::string descriptor = ReadAll(DescriptorPath());
  shell::EngineProcess second = LaunchOnWorkspace({}, "second");
  EXPECT_EQ(second.Wait(20s), std::optional<int>(kExitAlreadyRunning));
  EXPECT_EQ(ReadAll(DescriptorPath()), descriptor);
  const std::optional<Json> record = FindRecord("already_running");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["level"], "info");
  EXPECT_EQ((*record)["message"],
            "Another engine already owns this workspace; exiting without changes");
  ASSERT_TRUE(first.Signal(SIGINT));
  EXPECT_EQ(first.Wait(20s), std::optional<int>(0));
  // One shutdown: the second engine wrote no shutdown records of its own.
  int shutdowns = 0;
  // The comparison adds 1 for a match and 0 otherwise. Both engines write to this one log, so a
  // shutdown record of the second would make the count 2.
  for (const Json& r : LogRecords()) shutdowns += r.value("event", "") == "shutdown_begin";
  EXPECT_EQ(shutdowns, 1);
}

TEST_F(EngineProcessTest, PayloadFileOfAnEngineEndingBeforeReadingItIsDeleted) {
  struct Case {
    const char* name;
    bool first_engine_running;
    bool workspace_is_a_file;
    int exit_code;
  };
  const Case cases[] = {
      {"already running", true, false, kExitAlreadyRunning},
      {"workspace failure", false, true, kExitWorkspaceFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the if so that the first engine keeps running while the second is tried; it
    // stays empty in the case without one.
    std::optional<shell::EngineProcess> first;
    if (c.first_engine_running) {
      first.emplace(LaunchOnWorkspace({}, "first"));
      ASSERT_TRUE(WaitForDescriptor(*first));
    }
    const fs::path workspace = c.workspace_is_a_file ? dir_ / "plain-file" : workspace_;
    if (c.workspace_is_a_file) std::ofstream(workspace) << "x";
    fs::create_directories(RuntimeDir());
    Result<fs::path> file = shell::WriteBootstrapFile(RuntimeDir(), Payload());
    ASSERT_TRUE(file.ok());
    // The payload always names the fixture's workspace. In the second case that does not matter,
    // because the engine fails on the workspace folder before it compares the two.
    EXPECT_EQ(RunToEnd({"--workspace", workspace.string(), "--bootstrap-file", file->string()},
                       std::nullopt),
              c.exit_code);
    EXPECT_FALSE(fs::exists(*file));
    if (first) {
      ASSERT_TRUE(first->Signal(SIGINT));
      EXPECT_EQ(first->Wait(20s), std::optional<int>(0));
    }
  }
}

TEST_F(EngineProcessTest, FoldersTheEngineMakesArePrivateWhateverTheUmask) {
  const fs::path outer = dir_ / "made";
  const fs::path workspace = outer / "by-the-engine";
  // With a umask of 0 nothing is masked out, so the modes found below are exactly those the engine
  // asked for.
  const mode_t saved = ::umask(0);  // inherited by the engine
  // The payload names the fixture's workspace, not this one, so the engine ends by itself with a
  // mismatch, but only after making the folders. With a matching payload it would keep running and
  // RunToEnd would time out.
  const int exit_code = RunToEnd({"--workspace", workspace.string()}, Payload());
  ::umask(saved);
  EXPECT_NE(exit_code, -1);
  for (const fs::path& folder : {outer, workspace, Root(), Root() / "logs", RuntimeDir()}) {
    SCOPED_TRACE(folder.string());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask 07777 includes the set-id and sticky bits, so these must be clear as well. The
    // outer folder is checked too, since the engine creates it on the way to the workspace.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
}

TEST_F(EngineProcessTest, DescriptorDescribesTheRunningEngineAndGoesAway) {
  shell::EngineProcess engine = LaunchOnWorkspace();
  ASSERT_TRUE(WaitForDescriptor(engine));
  struct stat info {};
  ASSERT_EQ(::stat(DescriptorPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = ReadAll(DescriptorPath());
  EXPECT_EQ(text.back(), '}');  // two-space indentation, no final newline
  Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
  ASSERT_TRUE(descriptor.ok()) << descriptor.error().code;
  EXPECT_EQ(descriptor->pid, static_cast<std::uint32_t>(engine.pid()));
  EXPECT_EQ(descriptor->workspace_id, workspace_id_);
  EXPECT_EQ(descriptor->engine_version, "0.1.0");
  EXPECT_EQ(descriptor->protocol_major, 1u);
  EXPECT_EQ(descriptor->protocol_minor, 19u);
  EXPECT_EQ(descriptor->pipe_name, "\\\\.\\pipe\\ZorviQuarnelo." + workspace_id_ + "." +
                                       descriptor->engine_instance_id + ".control");
  // The token is stored protected. The test can open it because SetUp points its own process and
  // the engine at the same key folder, and because it passes the same entropy.
  Result<Bytes> token =
      DpapiUnprotect(descriptor->session_token, AsBytes(RuntimeDescriptorEntropy()));
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, token_);
  ASSERT_TRUE(engine.Signal(SIGINT));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
  EXPECT_FALSE(fs::exists(DescriptorPath()));
  EXPECT_EQ(FindRecord("shutdown_begin").value()["fields"]["reason"], "USER_REQUEST");
}

TEST_F(EngineProcessTest, DescriptorOfAnotherInstanceIsLeftInPlace) {
  shell::EngineProcess engine = LaunchOnWorkspace();
  ASSERT_TRUE(WaitForDescriptor(engine));
  Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
  ASSERT_TRUE(descriptor.ok());
  // Rewrites the file under the running engine as if another instance had taken over. At its exit
  // the engine must see the foreign id, leave the file alone and still end with 0.
  descriptor->engine_instance_id = "another-instance";
  ASSERT_TRUE(PublishRuntimeDescriptor(DescriptorPath().string(), *descriptor).ok());
  ASSERT_TRUE(engine.Signal(SIGINT));
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
  EXPECT_TRUE(fs::exists(DescriptorPath()));
  EXPECT_TRUE(HasRecord("descriptor_remove_skipped"));
}

TEST_F(EngineProcessTest, EveryConsoleSignalEndsTheEngineCleanly) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    std::error_code ec;
    // FindRecord returns the first match, so without this the later rounds would read the shutdown
    // of the first signal.
    fs::remove(LogFile(), ec);
    shell::EngineProcess engine = LaunchOnWorkspace();
    ASSERT_TRUE(WaitForDescriptor(engine));
    ASSERT_TRUE(engine.Signal(signal_number));
    EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
    EXPECT_EQ(FindRecord("shutdown_begin").value()["fields"]["reason"], "USER_REQUEST");
    EXPECT_TRUE(HasRecord("shutdown_complete"));
  }
}

TEST_F(EngineProcessTest, ControlChannelThatCannotStartEndsWithIpcFailure) {
  // Built by hand because the fixture's Launch has no way to deny sockets.
  shell::LaunchOptions options;
  options.program = EngineProgram();
  options.arguments = {"--workspace", workspace_.string()};
  options.handle_payload = Payload();
  options.deny_sockets = true;
  Result<shell::EngineProcess> engine = shell::EngineProcess::Launch(options);
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(engine->Wait(30s), std::optional<int>(kExitIpcFailure));
  const std::optional<Json> record = FindRecord("pipe_start_failed");
  ASSERT_TRUE(record.has_value());
  // Despite its name the field carries an errno value here, the one the refused socket call gave.
  EXPECT_EQ((*record)["fields"]["win32"], EACCES);
  EXPECT_TRUE(HasRecord("shutdown_complete"));
  EXPECT_FALSE(fs::exists(DescriptorPath()));
}

// Running out of file descriptors at any step of start-up ends the engine with that step's exit
// code, never abnormally; one of the steps is the control channel's start (exit code 15). Skipped
// under the sanitizers, whose own checks need descriptors and report false errors without them.
TEST_F(EngineProcessTest, DescriptorExhaustionEndsWithTheFailingStepsExitCode) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes misreport when no descriptor is left";
#endif
  // The exit codes a start may end with when descriptors run out. An empty event means the code is
  // accepted without looking for a particular record, as with the database and internal failures.
  const std::map<int, std::string> events{
      {kExitBootstrapFailure, "bootstrap_failed"}, {kExitWorkspaceFailure, "workspace_failed"},
      {kExitDatabaseFailure, ""},                  {kExitIpcFailure, "pipe_start_failed"},
      {kExitInternalFailure, ""}};
  std::set<int> seen;
  // Each round allows one more descriptor, so the failure moves to later and later steps until a
  // start succeeds and the loop breaks.
  for (std::uint64_t limit = 4; limit < 64; ++limit) {
    SCOPED_TRACE("open file limit " + std::to_string(limit));
    std::error_code ec;
    fs::remove_all(dir_ / "data", ec);
    shell::LaunchOptions options;
    options.program = EngineProgram();
    options.arguments = {"--workspace", workspace_.string()};
    options.handle_payload = Payload();
    options.max_open_files = limit;
    Result<shell::EngineProcess> launched = shell::EngineProcess::Launch(options);
    ASSERT_TRUE(launched.ok());
    std::optional<int> code;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for whichever comes first: an exit code, a published descriptor or the deadline. Wait
    // gives no value when its 20 ms pass, which also paces the loop.
    while (!code && !fs::exists(DescriptorPath()) && std::chrono::steady_clock::now() < deadline) {
      code = launched->Wait(20ms);
    }
    // A start that hung until the deadline gets here as well, and then fails on the missing
    // descriptor.
    if (!code) {  // it runs: every step had what it needed
      ASSERT_TRUE(fs::exists(DescriptorPath()));
      ASSERT_TRUE(launched->Signal(SIGINT));
      EXPECT_EQ(launched->Wait(20s), std::optional<int>(0));
      break;
    }
    // Below a few descriptors the dynamic loader itself cannot start the program.
    if (*code == 127 && seen.empty()) continue;
    // Fatal because events.at() below would throw for an unknown code. A 127 that comes after a
    // code of the engine itself ends up here too and is not excused.
    ASSERT_EQ(events.count(*code), 1u) << "exit code " << *code;
    // With very few descriptors even the log cannot be opened, so the record is demanded only if
    // there is a log.
    if (!events.at(*code).empty() && fs::exists(LogFile())) {
      EXPECT_TRUE(HasRecord(events.at(*code))) << "exit code " << *code;
    }
    seen.insert(*code);
  }
  // Shows that the sweep really reached these two steps; otherwise a start that never failed there
  // would pass unnoticed.
  EXPECT_EQ(seen.count(kExitIpcFailure), 1u);
  EXPECT_EQ(seen.count(kExitDatabaseFailure), 1u);
}

// True once the process blocks SIGINT, which the engine does first thing in main.
bool BlocksSigint(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) {
      // The mask is hexadecimal with signal n at bit n - 1. SIGINT is 2, so a mask of
      // 0000000000000002 shifted right by 1 gives 1. The 7 skips the label, and stoull skips the
      // white space after it.
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    }
  }
  // Also the answer for a process that is gone, as its status file cannot be opened; callers must
  // look for the end of the process separately.
  return false;
}

TEST_F(EngineProcessTest, SignalDuringStartupIsHonouredAfterStartup) {
  shell::EngineProcess engine = LaunchOnWorkspace();
  // A loaded machine stretches the way to the engine's main, and then its start-up and stop, past
  // any fixed bound: each wait lasts while the engine works (uses processor time), and one that
  // stopped working has hung. A signal sent before the block would end the engine the default
  // way, which is not the case here.
  const std::string stat = "/proc/" + std::to_string(engine.pid()) + "/stat";
  std::optional<int> ended;
  // Stores the exit status in ended as a side effect, so that later checks can use it without
  // another Wait.
  const auto end_seen = [&] { return (ended = engine.Wait(1ms)).has_value(); };
  // The wait is over either when the signal is blocked or when the engine has ended; the test of
  // ended afterwards tells the two apart, and it has to come after the wait that sets it.
  const bool blocked = EventuallyWhileProgressing([&] { return BlocksSigint(engine.pid()) || end_seen(); },
                                                  [&] { return TaskCpuSeconds(stat); }, 60s) &&
                       !ended;
  ASSERT_TRUE(blocked) << "the engine never blocked SIGINT, the first thing its main does: "
                       << (ended ? "it ended with status " + std::to_string(*ended)
                                 : std::string("it stopped working before"));
  // Sent as soon as the block is seen, usually long before start-up is done. A blocked signal
  // stays pending, so it is not lost.
  ASSERT_TRUE(engine.Signal(SIGINT));
  EXPECT_TRUE(EventuallyWhileProgressing(end_seen, [&] { return TaskCpuSeconds(stat); }, 60s))
      << "the engine stopped working before it ended";
  EXPECT_EQ(ended, std::optional<int>(0));
  const std::optional<Json> begin = FindRecord("shutdown_begin");
  ASSERT_TRUE(begin.has_value());
  EXPECT_EQ((*begin)["fields"]["reason"], "USER_REQUEST");
  // Together with the reason above this shows that the early signal did not cut start-up short:
  // the engine completed it and then shut down.
  EXPECT_TRUE(HasRecord("startup_complete"));
  EXPECT_FALSE(fs::exists(DescriptorPath()));
}

}  // namespace
}  // namespace quarnelo::test
