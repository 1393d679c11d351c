// quarnelo-shell run as a user runs it from a second terminal, against a real engine: requests
// written as JSON, one JSON line per reply and event, and the exit status that tells how the
// replies went. Also who it talks to: the control socket's name is in the abstract namespace,
// where any user can bind the name of an engine that died, so the shell sends nothing to a
// socket that the descriptor's own engine does not hold.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "app/runtime_descriptor.h"
#include "core/paths.h"
#include "core/process.h"
#include "engine_fixture.h"
#include "ipc/envelope.h"
#include "ipc/frame_codec.h"
#include "ipc/pipe_name.h"
#include "platform/proc.h"
#include "platform/unix_socket.h"
#include "quarnelo-shell/shell_client.h"
#include "support/other_user.h"
#include "support/programs.h"

namespace quarnelo::test {
namespace {

namespace control = quarnelo::control::v1;
using Environment = std::vector<std::pair<std::string, std::string>>;

struct ShellRun {
  int exit_code = -1;
  std::string output;       // standard output
  std::vector<Json> lines;  // the same, one JSON value per line
  std::string errors;       // standard error
};

// Binds the abstract name argv[1] and counts the connections and bytes it is given until SIGTERM,
// then prints "connections <n> bytes <m>": somebody holding a name that is not theirs.
constexpr char kListenerScript[] = R"(
import select, signal, socket, sys
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind("\0" + sys.argv[1])
server.listen(8)
server.setblocking(False)
print("ready", flush=True)
connections, accepted, received = [], 0, 0
def drain():
    global accepted, received
    while True:
        try:
            connection, _ = server.accept()
        except BlockingIOError:
            break
        connection.setblocking(False)
        connections.append(connection)
        accepted += 1
    for connection in list(connections):
        while True:
            try:
                data = connection.recv(65536)
            except BlockingIOError:
                break
            if not data:
                connections.remove(connection)
                break
            received += len(data)
while not stop:
    select.select([server] + connections, [], [], 0.05)
    drain()
drain()
print(f"connections {accepted} bytes {received}", flush=True)
)";

class ShellToolTest : public EngineFixture {
 protected:
  // Runs quarnelo-shell with `args` (the workspace is passed first) and waits for it.
  ShellRun Shell(std::vector<std::string> args, bool with_workspace = true, Environment environment = {}) {
    if (with_workspace) args.insert(args.begin() + 1, {"--workspace", workspace_.string()});
    shell::LaunchOptions options;
    options.program = ProgramPath("quarnelo-shell");
    options.arguments = std::move(args);
    options.environment = std::move(environment);
    return Run(std::move(options));
  }

  // Runs the program `options` name; `json`: its standard output must be JSON lines.
  ShellRun Run(shell::LaunchOptions options, bool json = true) {
    options.stdout_file = dir_ / "shell.out";
    options.stderr_file = dir_ / "shell.err";
    Result<shell::EngineProcess> process = shell::EngineProcess::Launch(options);
    EXPECT_TRUE(process.ok()) << process.error().message;
    ShellRun run;
    if (process.failed()) return run;
    run.exit_code = process->Wait(30s).value_or(-1);
    run.output = ReadAll(dir_ / "shell.out");
    std::istringstream out(run.output);
    for (std::string line; json && std::getline(out, line);) {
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

  // Publishes the workspace's descriptor as an engine does, naming `process`, `instance` and the
  // socket `socket_name`, with the fixture's token.
  void PublishDescriptor(const ProcessIdentity& process, const std::string& instance,
                         const std::string& socket_name) {
    RuntimeDescriptor descriptor;
    descriptor.engine_instance_id = instance;
    descriptor.pid = process.pid;
    descriptor.process_creation_time_100ns = process.creation_time_100ns;
    descriptor.process_start_unix_ms = process.StartUnixMilliseconds();
    descriptor.workspace_id = workspace_id_;
    descriptor.pipe_name = "\\\\.\\pipe\\" + socket_name;
    descriptor.protocol_major = 1;
    descriptor.protocol_minor = 19;
    descriptor.engine_version = "0.1.0";
    ASSERT_TRUE(ProtectSessionToken(descriptor, token_).ok());
    ASSERT_TRUE(PublishRuntimeDescriptor(DescriptorPath().string(), descriptor).ok());
  }

  // The published descriptor. REQUIRES: one is published.
  RuntimeDescriptor Descriptor() const {
    Result<RuntimeDescriptor> descriptor = ReadRuntimeDescriptor(DescriptorPath().string());
    EXPECT_TRUE(descriptor.ok()) << descriptor.error().message;
    return descriptor.ok() ? *descriptor : RuntimeDescriptor();
  }

  // A listener on the abstract `name`, of another user (OtherUser) when `as_other`, else of this
  // user.
  struct Listener {
    shell::EngineProcess process;
    fs::path output;

    // Ends it; what it was given ("connections <n> bytes <m>").
    std::string Summary() {
      process.Signal(SIGTERM);
      (void)process.Wait(10s);
      std::istringstream lines(ReadAll(output));
      std::string last;
      for (std::string line; std::getline(lines, line);) last = line;
      return last;
    }
  };
  std::optional<Listener> Listen(const std::string& name, bool as_other) {
    shell::LaunchOptions options;
    options.program = "/usr/bin/python3";
    options.arguments = {"-I", "-c", kListenerScript, name};
    if (as_other) {
      const OtherAccount other = *OtherUser();
      options.arguments.insert(options.arguments.begin(),
                               {"--reuid=" + std::to_string(other.uid), "--regid=" + std::to_string(other.gid),
                                "--clear-groups", options.program});
      options.program = "/usr/bin/setpriv";
    }
    const fs::path output = dir_ / ("listener" + std::to_string(++listeners_) + ".out");
    options.stdout_file = output;
    options.stderr_file = dir_ / ("listener" + std::to_string(listeners_) + ".err");
    Result<shell::EngineProcess> process = shell::EngineProcess::Launch(options);
    EXPECT_TRUE(process.ok()) << process.error().message;
    if (process.failed()) return std::nullopt;
    const bool ready = Eventually([&] { return ReadAll(output).starts_with("ready"); }, 30s);
    EXPECT_TRUE(ready) << ReadAll(*options.stderr_file);
    if (!ready) return std::nullopt;
    return Listener{std::move(process).value(), output};
  }

  int listeners_ = 0;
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

// Asked alone or after a command, wherever an option may stand, and whatever else is given: the
// usage on standard output, nothing checked, made or sent.
TEST_F(ShellToolTest, HelpPrintsTheUsage) {
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"-h"},
      {"connect", "--help"},
      {"connect", "--workspace", workspace_.string(), R"({"getVersion":{}})", "-h"},
      {"texture", "--help"},
      {"texture", "name", "--timeout", "0", "--help"},
      {"payload", "--workspace", (dir_ / "never-made").string(), "--help"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::string trace;
    for (const std::string& argument : arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    shell::LaunchOptions options;
    options.program = ProgramPath("quarnelo-shell");
    options.arguments = arguments;
    ShellRun run = Run(std::move(options), /*json=*/false);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.output.starts_with("usage: quarnelo-shell payload --workspace <dir>")) << run.output;
    EXPECT_NE(run.output.find("quarnelo-shell texture <name>"), std::string::npos) << run.output;
    EXPECT_EQ(run.errors, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  EXPECT_FALSE(fs::exists(dir_ / "never-made"));
}

// A name nothing is published under, mistyped or of a session that has stopped, is said to be so.
TEST_F(ShellToolTest, ATextureNobodyPublishedIsNamedSo) {
  const std::string name = "Local\\ZorviQuarnelo.preview.quarnelo-shell-test-" + std::to_string(::getpid());
  shell::LaunchOptions options;
  options.program = ProgramPath("quarnelo-shell");
  options.arguments = {"texture", name, "--timeout", "1"};
  ShellRun run = Run(std::move(options), /*json=*/false);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "quarnelo-shell: open " + name + ": No texture is published under this name: nothing is "
                        "at /dev/shm/ZorviQuarnelo.preview.quarnelo-shell-test-" + std::to_string(::getpid()) +
                        ". Give the name the engine's reply reported, such as "
                        "'Local\\ZorviQuarnelo.preview.<id>', while its session runs (shm.open, 2)\n");
}

TEST_F(ShellToolTest, ConnectCreatesNothingAndSaysWhereItLooked) {
  const fs::path relative = "quarnelo-shell-test-" + dir_.filename().string();
  struct Case {
    const char* name;
    Environment environment;
    fs::path data_root;  // as it must be named
  };
  const Case cases[] = {
      {"an absolute data root", {{"QUARNELO_DATA_ROOT", (dir_ / "absent").string()}}, dir_ / "absent"},
      {"a relative data root", {{"QUARNELO_DATA_ROOT", (relative / "data").string()}},
       fs::absolute(relative / "data")},
      {"no data root: the user's data folder",
       {{"QUARNELO_DATA_ROOT", ""}, {"XDG_DATA_HOME", (dir_ / "xdg").string()}},
       dir_ / "xdg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun run = Shell({"connect", R"({"getVersion":{}})"}, true, c.environment);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(run.lines.empty());
    const fs::path descriptor = c.data_root / "ZorviQuarnelo" / "runtime" / (workspace_id_ + ".engine.json");
    EXPECT_NE(run.errors.find("quarnelo-shell: connect: No runtime descriptor is published for this workspace: "
                              "nothing at " + descriptor.string() + " under the data root " +
                              c.data_root.string() + ". Start the engine on this workspace first, or set "
                              "QUARNELO_DATA_ROOT to the data root the engine runs with."),
              std::string::npos)
        << run.errors;
    EXPECT_FALSE(fs::exists(c.data_root));
  }
  EXPECT_FALSE(fs::exists(relative));
  std::error_code ec;
  fs::remove_all(relative, ec);  // a shell that made it must not leave it in the build tree
}

TEST_F(ShellToolTest, PayloadFoldersAreOnlyTheUsersUnderAnyUmask) {
  // Every folder of the payload's making is new: the data root, the key folder, the workspace.
  workspace_ = dir_ / "made" / "by" / "payload";
  workspace_id_ = ResolveWorkspace(workspace_)->workspace_id;
  shell::LaunchOptions umask_002;
  umask_002.program = "/bin/sh";
  umask_002.arguments = {"-c", "umask 002 && exec \"$0\" \"$@\"", ProgramPath("quarnelo-shell"), "payload",
                         "--workspace", workspace_.string()};
  ShellRun payload = Run(umask_002, /*json=*/false);
  ASSERT_EQ(payload.exit_code, 0) << payload.errors;
  std::vector<fs::path> folders = {dir_ / "data", dir_ / "config", dir_ / "made"};
  for (std::size_t i = 0; i < 3; ++i) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folders[i])) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
  }
  EXPECT_GT(folders.size(), 10u);
  for (const fs::path& folder : folders) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  // The payload file it printed starts an engine, which accepts those folders.
  const std::string file = payload.output.substr(0, payload.output.find('\n'));
  shell::EngineProcess engine = Launch({"--bootstrap-file", file, "--workspace", workspace_.string()}, std::nullopt);
  EXPECT_TRUE(WaitForDescriptor(engine)) << ReadAll(dir_ / "engine.err");
  engine.Signal(SIGTERM);
  EXPECT_EQ(engine.Wait(20s), std::optional<int>(0));
}

TEST_F(ShellToolTest, PayloadShowsAFolderRefusalWhole) {
  // A data folder that others can write: what the engine's own folder code says of it is what
  // the user must read, to the last word.
  fs::create_directories(Root());
  fs::permissions(Root(), fs::perms::all);
  Result<AppPaths> expected = CreateAppDirectories("ZorviQuarnelo");
  ASSERT_TRUE(expected.failed());
  ShellRun run = Shell({"payload"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.errors, "quarnelo-shell: data folders: " + expected.error().message + " (" +
                            expected.error().code + ", " + std::to_string(expected.error().win32) + ")\n");
}

TEST_F(ShellToolTest, ADeadEnginesNameHeldByAnotherUserGetsNothing) {
  if (const std::string why = WhyNotRootForOtherUsers(); !why.empty()) GTEST_SKIP() << why;
  shell::EngineProcess engine = LaunchOnWorkspace();
  ASSERT_TRUE(WaitForDescriptor(engine));
  const RuntimeDescriptor left = Descriptor();
  engine.Signal(SIGKILL);  // it leaves its descriptor behind
  ASSERT_EQ(engine.Wait(20s), std::optional<int>(128 + SIGKILL));
  const std::string name = ipc::ControlSocketName(left.pipe_name);

  struct Case {
    const char* name;
    bool names_the_listener;  // the descriptor names the listener's process instead of the engine's
    const char* connections;
  };
  const Case cases[] = {
      {"the descriptor as the engine left it", false, "connections 0 bytes 0"},
      {"a descriptor naming the listener's process", true, "connections 1 bytes 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Listener> listener = Listen(name, /*as_other=*/true);
    ASSERT_TRUE(listener.has_value());
    std::string why = "It names process " + std::to_string(left.pid) + ", and no process has that id now.";
    if (c.names_the_listener) {
      const auto pid = static_cast<std::uint32_t>(listener->process.pid());
      Result<ProcessIdentity> identity = OpenProcessById(pid);
      ASSERT_TRUE(identity.ok());
      PublishDescriptor(*identity, left.engine_instance_id, name);
      why = "The control socket @" + name + " is held by process " + std::to_string(pid) + " of uid " +
            std::to_string(OtherUser()->uid) + ", not by "
            "process " + std::to_string(pid) + " of uid 0 as expected; nothing was sent.";
    }
    ShellRun run = Shell({"connect", R"({"getVersion":{}})",
                          R"({"startStream":{"serverUrl":"rtmp://127.0.0.1/live","streamKey":"live_secret"}})"});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(run.errors.find("quarnelo-shell: connect: The engine that published this descriptor is no longer "
                              "running. " + why + " Start the engine on this workspace again"),
              std::string::npos)
        << run.errors;
    EXPECT_EQ(listener->Summary(), c.connections);
  }
}

TEST_F(ShellToolTest, ANameHeldByAnotherProcessOfThisUserGetsNothing) {
  // The descriptor names a process that runs (this test), but another one holds the socket.
  const std::string name = "ZorviQuarnelo." + workspace_id_ + ".held-elsewhere.control";
  Result<ProcessIdentity> self = CurrentProcessIdentity();
  ASSERT_TRUE(self.ok());
  PublishDescriptor(*self, "held-elsewhere", name);
  std::optional<Listener> listener = Listen(name, /*as_other=*/false);
  ASSERT_TRUE(listener.has_value());
  ShellRun run = Shell({"connect", R"({"getVersion":{}})"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_TRUE(run.lines.empty());
  const std::string uid = std::to_string(::geteuid());
  EXPECT_NE(run.errors.find("The control socket @" + name + " is held by process " +
                            std::to_string(listener->process.pid()) + " of uid " + uid + ", not by process " +
                            std::to_string(self->pid) + " of uid " + uid + " as expected; nothing was sent."),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(listener->Summary(), "connections 1 bytes 0");
}

// Holds a socket name in this process and answers the first ClientHello with a ServerHello it is
// given, then counts the bytes that still come until the client closes.
class HelloAnswerer {
 public:
  HelloAnswerer(const std::string& name, control::ServerHello hello) {
    Result<platform::UniqueFd> listener = platform::ListenAbstract(name, 4, 1 << 16, "test", "Could not listen");
    EXPECT_TRUE(listener.ok()) << listener.error().message;
    if (listener.ok()) listener_ = std::move(listener).value();
    thread_ = std::thread([this, hello = std::move(hello)] { Serve(hello); });
  }
  ~HelloAnswerer() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the client to close. Bytes sent after the hello; -1 when no hello came.
  long BytesAfterHello() {
    thread_.join();
    return after_hello_;
  }

 private:
  // Waits until `fd` is readable; false at the deadline.
  bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 && ::poll(&entry, 1, static_cast<int>(left.count())) == 1;
  }

  void Serve(const control::ServerHello& hello) {
    if (!listener_.valid() || !Readable(listener_.get())) return;
    Result<platform::UniqueFd> accepted = platform::AcceptConnection(listener_.get(), "test", "Could not accept");
    if (accepted.failed()) return;
    const int fd = accepted->get();
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[4096];
    for (;;) {
      if (bytes.size() >= 4) {
        const std::size_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::size_t{bytes[3]} << 24;
        if (bytes.size() >= 4 + length) {
          control::Envelope request;
          if (!request.ParseFromArray(bytes.data() + 4, static_cast<int>(length))) return;
          after_hello_ = static_cast<long>(bytes.size() - 4 - length);
          control::Envelope reply = ipc::MakeEnvelope();
          reply.set_correlation_id(request.message_id());
          *reply.mutable_response()->mutable_server_hello() = hello;
          Result<std::vector<std::uint8_t>> frame = ipc::EncodeFrame(reply);
          if (frame.ok()) (void)platform::SendSome(fd, *frame);
          break;
        }
      }
      const std::int64_t n = Receive(fd, buffer);
      if (n < 0) return;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    for (std::int64_t n; (n = Receive(fd, buffer)) >= 0;) after_hello_ += n;
  }

  // What one read brings once `fd` is readable: 0 or more bytes, or -1 at the end of the stream,
  // on an error or at the deadline.
  std::int64_t Receive(int fd, std::span<std::uint8_t> buffer) {
    if (!Readable(fd)) return -1;
    const std::int64_t n = platform::ReceiveSome(fd, buffer);
    if (n > 0) return n;
    return n < 0 && errno == EAGAIN ? 0 : -1;
  }

  platform::UniqueFd listener_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + 60s;
  long after_hello_ = -1;
  std::thread thread_;
};

TEST_F(ShellToolTest, AServerHelloOfAnotherEngineEndsTheSession) {
  // This process holds the socket the descriptor names and is the process it names, so only the
  // ServerHello can tell; the second request carries a stream key.
  Result<ProcessIdentity> self = CurrentProcessIdentity();
  ASSERT_TRUE(self.ok());
  struct Case {
    const char* name;
    std::string instance;
    std::uint32_t pid;
    const char* says;  // empty: the session goes on
  };
  const Case cases[] = {
      {"another instance", "not-the-engine", self->pid,
       "answered as engine instance \"not-the-engine\", process "},
      {"another process", "the-engine", 1, "answered as engine instance \"the-engine\", process 1, not as"},
      {"another instance with control characters", "a\x1b[2Jb", self->pid, "answered as engine instance \"a\\u001b[2Jb\""},
      {"the descriptor's own engine", "the-engine", self->pid, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ZorviQuarnelo." + workspace_id_ + ".answerer" + std::to_string(++round) + ".control";
    PublishDescriptor(*self, "the-engine", name);
    control::ServerHello hello;
    hello.set_accepted(true);
    hello.set_engine_instance_id(c.instance);
    hello.set_pid(c.pid);
    hello.set_workspace_id(workspace_id_);
    HelloAnswerer answerer(name, hello);
    ShellRun run = Shell({"connect", "--timeout", "2", R"({"getVersion":{}})",
                          R"({"startStream":{"serverUrl":"rtmp://127.0.0.1/live","streamKey":"live_secret"}})"});
    const long after_hello = answerer.BytesAfterHello();
    EXPECT_EQ(run.exit_code, 3);  // the last case: no engine answers the requests
    if (std::string_view(c.says).empty()) {
      EXPECT_GT(after_hello, 0);
      EXPECT_EQ(Replies(run.lines).size(), 1u);
      continue;
    }
    EXPECT_EQ(after_hello, 0);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_NE(run.errors.find("quarnelo-shell: connect: The engine that published this descriptor is no longer "
                              "running. The process holding its control socket "),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("The session is ended; nothing more was sent."), std::string::npos) << run.errors;
  }
}

// Boot times as a clock stepped by `g_boot_time_step` seconds since the engine started shows them.
std::atomic<std::int64_t> g_boot_time_step{0};
Result<std::uint64_t> SteppedBootTime() {
  Result<std::uint64_t> boot = platform::ReadBootTimeSeconds("test", "Could not read the boot time");
  if (boot.failed()) return boot;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(*boot) + g_boot_time_step.load());
}

TEST_F(ShellToolTest, TheEngineIsKnownAcrossClockSteps) {
  shell::EngineProcess engine = LaunchOnWorkspace();
  ASSERT_TRUE(WaitForDescriptor(engine));
  SetBootTimeSourceForTesting(&SteppedBootTime);
  for (const std::int64_t step : {std::int64_t{0}, std::int64_t{3600}, std::int64_t{-86'400 * 400}}) {
    SCOPED_TRACE("a clock stepped by " + std::to_string(step) + " s");
    g_boot_time_step = step;
    Result<shell::ShellClient> client = shell::ShellClient::ConnectToWorkspace(workspace_);
    ASSERT_TRUE(client.ok()) << client.error().message;
    Result<control::Envelope> hello = client->AwaitServerHello(20s);
    ASSERT_TRUE(hello.ok()) << hello.error().message;
    EXPECT_TRUE(hello->response().server_hello().accepted());
  }
  SetBootTimeSourceForTesting(nullptr);

  // A process whose start differs below the second is another one, whatever the clock did.
  RuntimeDescriptor published = Descriptor();
  Json file = Json::parse(ReadAll(DescriptorPath()));
  file["process_creation_time_100ns"] = published.process_creation_time_100ns + 100'000;  // 10 ms
  std::ofstream(DescriptorPath()) << file.dump(2);
  Result<shell::ShellClient> client = shell::ShellClient::ConnectToWorkspace(workspace_);
  ASSERT_TRUE(client.failed());
  EXPECT_EQ(client.error().code, "shell.engine_gone");
  EXPECT_NE(client.error().message.find(": a later process got the id."), std::string::npos) << client.error().message;
}

}  // namespace
}  // namespace quarnelo::test
