/*
 * Runs a private PulseAudio daemon as a child process and plays into it, records from it, delays
 * its answers and measures the sound that comes back. The helper programs go through Spawn, which
 * wires their standard streams, and whoever spawned one reaps it with waitpid. The server has to
 * start first, as the player, the recorder and the proxy take its address. Samples travel as
 * interleaved stereo floats at 48 kHz, the layout that Measure and SineFrequency expect. The
 * player and the proxy own threads, which their destructors signal and join before closing the
 * descriptors those threads use.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <algorithm>
#include <filesystem>

extern char** environ;

namespace quarnelo::test {
namespace {

// Start() waits until each of these occurs in pactl's list, so a name here needs a matching
// sink_name in DeviceModules(); one without a module would make every start run into the 10 s
// limit.
constexpr const char* kSinkNames[] = {"speakers", "phones", "mic_feed"};

// Spawns `argv` with `env` (the process environment when empty), standard input from `stdin_fd`
// (or /dev/null when -1) and standard output into `stdout_fd` (or /dev/null when -1).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int stdin_fd = -1, int stdout_fd = -1) {
  // posix_spawnp takes arrays of mutable char pointers ended by a null. The pointers borrow the
  // strings of `argv` and `env`, which outlive the call, and `argv` needs at least the program's
  // name.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    // The duplicate on descriptor 0 does not carry the close-on-exec flag, so the child keeps this
    // one end of an O_CLOEXEC pipe while the originals close at its exec.
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Returns an error number instead of setting errno; callers see any failure as -1.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                                env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end and collects its standard output.
PulseServer::Output Capture(const std::vector<std::string>& argv) {
  PulseServer::Output output;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return output;
  // The parent's write end must be closed after the spawn, or read would never return 0 and the
  // loop below would hang. Reading to the end comes before waitpid because a child that has filled
  // the pipe blocks until somebody drains it.
  const pid_t pid = Spawn(argv, {}, -1, fds[1]);
  ::close(fds[1]);
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) output.text.append(buffer, n);
  ::close(fds[0]);
  // Without a child the loop above ended at once, and waitpid with -1 would wait for any other
  // child of the test program.
  if (pid < 0) return output;
  int status = 0;
  ::waitpid(pid, &status, 0);
  output.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

// The single quotes keep a property list with spaces in its double-quoted values together as one
// module argument, as in sink_properties='device.description="Studio Phones"'.
std::string NullSink(const std::string& name, const std::string& properties) {
  return "module-null-sink sink_name=" + name + " rate=48000 channels=2" +
         (properties.empty() ? "" : " sink_properties='" + properties + "'");
}

}  // namespace

// The order counts: the remapped source names mic_feed's monitor as its master, so that sink has
// to be loaded before it.
std::vector<std::string> PulseServer::DeviceModules() {
  return {
      NullSink("speakers", "device.description=\"Studio Speakers\" device.product.name=\"Test Adapter\""),
      NullSink("phones", "device.description=\"Studio Phones\""),
      NullSink("mic_feed", "device.description=\"Microphone Feed\""),
      "module-remap-source source_name=mic master=mic_feed.monitor "
      "source_properties='device.description=\"Studio Mic\"'"};
}

bool PulseServer::LoadDeviceModules() const {
  bool ok = true;
  for (const std::string& module : DeviceModules()) {
    // pactl takes the module name and its arguments as one text each, split at the first space.
    const std::size_t space = module.find(' ');
    // The call stands left of `&& ok` so that one failed module does not keep the later ones from
    // being tried. For "phones" the split gives "module-null-sink" and "sink_name=phones
    // rate=48000 ...".
    ok = Pactl({"load-module", module.substr(0, space), module.substr(space + 1)}).ok && ok;
  }
  return ok;
}

// Once the PulseServer object exists it owns process and folder, so the timeout at the end cleans
// up just by returning null. The failed spawn before that point has to remove the folder itself.
std::unique_ptr<PulseServer> PulseServer::Start() {
  char pattern[] = "/tmp/quarnelo-pulse-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return nullptr;
  }
  const std::string folder = pattern;
  ::chmod(folder.c_str(), 0700);
  std::filesystem::create_directories(folder + "/home");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // These would lead the daemon to the user's own session; the last two are set again below,
    // inside the private folder. The '=' belongs to the match, so a variable such as HOMEPAGE is
    // kept.
    for (const char* drop : {"DBUS_SESSION_BUS_ADDRESS=", "PULSE_SERVER=", "XDG_RUNTIME_DIR=", "HOME="}) {
      // A break would leave the inner loop alone and still copy the entry.
      if (entry.rfind(drop, 0) == 0) goto skip;
    }
    env.push_back(entry);
  skip:;
  }
  env.push_back("XDG_RUNTIME_DIR=" + folder);
  env.push_back("HOME=" + folder + "/home");
  // -n leaves out the default start script, so the modules given here are the ones loaded.
  // --daemonize=no keeps the spawned pid the daemon's own, which the destructor and Kill() signal,
  // and --exit-idle-time=-1 keeps the daemon alive while no client is connected.
  std::vector<std::string> argv = {
      "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
      "--realtime=yes", "--high-priority=yes", "--disable-shm=yes", "--log-target=stderr",
      "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + folder + "/native"};
  for (const std::string& module : PulseServer::DeviceModules()) {
    argv.push_back("-L");
    argv.push_back(module);
  }
  const pid_t pid = Spawn(argv, env);
  if (pid < 0) {
    ADD_FAILURE() << "pulseaudio could not start";
    std::filesystem::remove_all(folder);
    return nullptr;
  }
  std::unique_ptr<PulseServer> server(new PulseServer(pid, folder));
  ::setenv("PULSE_SERVER", server->address_.c_str(), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the daemon listens, pactl fails and `ok` is false, which counts as not ready yet.
    const Output sinks = server->Pactl({"list", "short", "sinks"});
    bool all = sinks.ok;
    for (const char* name : kSinkNames) all = all && sinks.text.find(name) != std::string::npos;
    if (all) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "pulseaudio did not list its sinks within 10 s";
  return nullptr;
}

// address_ is built from the member folder_, which is declared earlier and so already set; the
// parameter has been moved from by then.
PulseServer::PulseServer(pid_t pid, std::string folder)
    : pid_(pid), folder_(std::move(folder)), address_("unix:" + folder_ + "/native") {}

PulseServer::~PulseServer() {
  // After Kill() pid_ is -1, and kill(-1, ...) would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void PulseServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Marks the child as reaped, so a second Kill() and the destructor pass over it.
  pid_ = -1;
}

PulseServer::Output PulseServer::Pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv = {"pactl", "--server", address_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return Capture(argv);
}

// Gives pacat a pipe as standard input and starts a thread that keeps it filled. Nothing paces the
// thread but the pipe itself: when it is full, the feeder waits until pacat has read some.
SinePlayer::SinePlayer(const PulseServer& server, const std::string& sink, float amplitude,
                       double hertz) {
  ::signal(SIGPIPE, SIG_IGN);  // a pacat that ended must not end the test with it
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // A deep buffer in the server: a null sink that wakes late renders the whole time it missed at
  // once, and whatever of it the player has not queued yet comes out as exact silence (a daemon
  // stalled 200 ms cut a 90 ms hole into the monitor with 200 ms asked for). A second keeps the
  // tone whole through any stall short of that.
  pid_ = Spawn({"pacat", "--server", server.address(), "--raw", "--playback",
                "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=2000",
                "--device=" + sink},
               {}, fds[0]);
  ::close(fds[0]);
  // The feeder uses pipe_ without a lock, so it is set before the thread starts and closed after
  // the thread was joined.
  pipe_ = fds[1];
  // The feeder starts even then; its first write finds no reader, fails and ends the thread.
  if (pid_ < 0) ADD_FAILURE() << "pacat could not start";
  feeder_ = std::thread([this, amplitude, hertz] {
    // 480 stereo frames are 10 ms, or 480 * 2 * 4 = 3,840 bytes.
    std::vector<float> block(2 * 480);
    // Counts on across blocks to keep the phase continuous: at 440 Hz a block holds 4.4 cycles, so
    // starting again at 0 would put a jump into every block border.
    std::uint64_t frame = 0;
    while (!stop_.load()) {
      for (std::size_t i = 0; i < 480; ++i, ++frame) {
        const float v = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hertz * static_cast<double>(frame) / 48000.0));
        block[2 * i] = block[2 * i + 1] = v;
      }
      const char* bytes = reinterpret_cast<const char*>(block.data());
      std::size_t left = block.size() * sizeof(float);
      while (left > 0 && !stop_.load()) {
        pollfd p{pipe_, POLLOUT, 0};
        // The 50 ms limit brings the loop back to stop_ while pacat reads nothing; an endless wait
        // would hold up the destructor's join.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::write(pipe_, bytes, left);
        if (n <= 0) return;
        bytes += n;
        left -= static_cast<std::size_t>(n);
      }
    }
  });
}

SinePlayer::~SinePlayer() {
  stop_.store(true);
  // Joining comes before the close, or the feeder could write to a descriptor number already
  // reused elsewhere. No thread exists when the pipe could not be made.
  if (feeder_.joinable()) feeder_.join();
  if (pipe_ >= 0) ::close(pipe_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// The result is empty when the pipe fails, parec does not start or no bytes come within 5 s; if
// parec ends early, it holds what arrived until then.
std::vector<float> RecordSource(const PulseServer& server, const std::string& source,
                                double seconds, const std::function<void()>& on_flowing) {
  std::vector<float> samples;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return samples;
  const pid_t pid = Spawn({"parec", "--server", server.address(), "--raw", "--format=float32le",
                           "--rate=48000", "--channels=2", "--latency-msec=20",
                           "--device=" + source},
                          {}, -1, fds[1]);
  ::close(fds[1]);
  // The clock starts with the first bytes (an idle null sink wakes in its own time, up to 5 s).
  std::string bytes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool flowing = false;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[8192];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (!flowing) {
      flowing = true;
      // The recording time replaces the waiting limit: 0.5 seconds gives 500 ms from now.
      deadline = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<int>(seconds * 1000));
      // Runs after the new deadline is set, so the time it takes counts as recording time, while
      // parec's output waits in the pipe.
      if (on_flowing) on_flowing();
    }
  }
  // The read end goes before the signal: parec writes what it gathered in one blocking write,
  // and one that began after its SIGTERM was handled (a recorder that fell behind on a loaded
  // machine, the test having stopped reading) would wait forever for a reader, and the waitpid
  // below with it. With no reader left that write fails at once.
  ::close(fds[0]);
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // Bytes of an incomplete last sample are dropped: 10 bytes give 2 floats.
  samples.resize(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

MeasuredLevel Measure(const std::vector<float>& samples) {
  // Median over 100 ms windows: a loaded machine may starve a player for a moment.
  constexpr std::size_t kWindow = 2 * 4800;
  std::vector<double> peaks;
  std::vector<double> rms;
  // A tail shorter than a window is left out unless it is all there is: 25,000 samples give
  // windows at 0 and 9,600 and drop the last 5,800, while 5,000 samples give one window of 5,000.
  for (std::size_t at = 0; at + kWindow <= samples.size() || (at == 0 && !samples.empty());
       at += kWindow) {
    const std::size_t end = std::min(samples.size(), at + kWindow);
    double peak = 0.0;
    double squares = 0.0;
    for (std::size_t i = at; i < end; ++i) {
      peak = std::max(peak, static_cast<double>(std::fabs(samples[i])));
      squares += static_cast<double>(samples[i]) * samples[i];
    }
    const double window_rms = std::sqrt(squares / static_cast<double>(end - at));
    // Silence gets the floor directly, as log10(0) is minus infinity. A peak of 0.5 gives about
    // -6.02 dB.
    peaks.push_back(peak > 0.0 ? std::max(-120.0, 20.0 * std::log10(peak)) : -120.0);
    rms.push_back(window_rms > 0.0 ? std::max(-120.0, 20.0 * std::log10(window_rms)) : -120.0);
  }
  MeasuredLevel level;
  if (peaks.empty()) return level;
  // nth_element puts the middle value in its place without a full sort; of an even count it is the
  // upper of the two middle ones. Peak and RMS are ordered apart, so they may come from different
  // windows.
  std::nth_element(peaks.begin(), peaks.begin() + peaks.size() / 2, peaks.end());
  std::nth_element(rms.begin(), rms.begin() + rms.size() / 2, rms.end());
  level.peak_db = peaks[peaks.size() / 2];
  level.rms_db = rms[rms.size() / 2];
  return level;
}

double SineFrequency(const std::vector<float>& samples) {
  constexpr float kBand = 0.05f;
  std::vector<std::size_t> distances;
  bool below = false;
  std::size_t last = 0;
  bool seen = false;
  for (std::size_t frame = 0; 2 * frame < samples.size(); ++frame) {
    const float left = samples[2 * frame];
    if (left < -kBand) below = true;
    // The band keeps small wiggles around zero from counting, and a cycle counts once. A sine with
    // an amplitude of 0.05 or less gives no pass and so the result 0.
    if (!below || left <= kBand) continue;
    below = false;
    if (seen) distances.push_back(frame - last);
    last = frame;
    seen = true;
  }
  if (distances.empty()) return 0.0;
  std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
  // Distances are whole frames, which limits the precision: 440 Hz has 109.09 frames a cycle, so
  // the median 109 gives 440.37 Hz.
  return 48000.0 / static_cast<double>(distances[distances.size() / 2]);
}

SlowPulseProxy::SlowPulseProxy(const PulseServer& server,
                               std::vector<std::chrono::milliseconds> delays)
    : server_path_(server.address().substr(std::string_view("unix:").size())),
      delays_(std::move(delays)) {
  char pattern[] = "/tmp/quarnelo-pulse-proxy-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  folder_ = pattern;
  const std::string path = folder_ + "/native";
  address_ = "unix:" + path;
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener_, 16) != 0) {
    ADD_FAILURE() << "proxy socket: " << std::strerror(errno);
    return;
  }
  // Has to exist before the acceptor starts, as Accept() and the pumps poll it.
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { Accept(); });
}

SlowPulseProxy::~SlowPulseProxy() {
  if (stop_ >= 0) {
    // Nobody reads the eventfd, so this one write leaves it readable and wakes the acceptor and
    // every pump.
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
  }
  // The acceptor goes first: once it has ended, pumps_ no longer grows. Holding mutex_ during the
  // joins is no deadlock, as Pump() does not take it.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (std::thread& pump : pumps_) pump.join();
  }
  if (listener_ >= 0) ::close(listener_);
  if (stop_ >= 0) ::close(stop_);
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Pairs each client with a connection of its own to the real server and hands both descriptors to
// a Pump() thread, which closes them. Finished pumps stay in pumps_ until the destructor joins
// them.
void SlowPulseProxy::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, server_path_.c_str(), sizeof at.sun_path - 1);
    // Closing the client shows it a lost connection instead of leaving it waiting for answers.
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    std::lock_guard lock(mutex_);
    pumps_.emplace_back([this, client, server] { Pump(client, server); });
  }
}

// One thread serves both directions: requests go on at once, answers wait in `held` until they are
// due. The loop ends when either side closes, a send falls short or stop_ is signalled, and
// answers still held then are dropped.
void SlowPulseProxy::Pump(int client, int server) {
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Held> held;  // the server's answers, oldest first
  // A piece is whatever one read returns, not a message of the protocol.
  std::size_t pieces = 0;  // read from the server so far
  char buffer[65536];
  for (bool open = true; open;) {
    int timeout_ms = -1;
    if (!held.empty()) {
      // Sleeps until the oldest piece is due. Rounding up, 2.3 ms to 3, keeps poll from waking
      // early and spinning, and an overdue piece gives 0, since a negative timeout would wait
      // forever.
      const auto wait = held.front().due - Clock::now();
      timeout_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 3, timeout_ms) < 0 && errno != EINTR) break;
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      open = n > 0 && ::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
    }
    if (open && fds[1].revents != 0) {
      const ssize_t n = ::read(server, buffer, sizeof buffer);
      if (n > 0) {
        // With delays {0ms, 0ms, d}, pieces 0 and 1 pass at once and min(2, 2), min(3, 2) and so
        // on pick d.
        const auto delay = delays_[std::min(pieces++, delays_.size() - 1)];
        held.push_back({Clock::now() + delay, std::string(buffer, static_cast<size_t>(n))});
      }
      open = n > 0;
    }
    // Looks at the front alone, so a piece with a short delay waits behind a longer one and the
    // byte stream keeps its order.
    while (open && !held.empty() && held.front().due <= Clock::now()) {
      const std::string& bytes = held.front().bytes;
      const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      open = sent == static_cast<ssize_t>(bytes.size());
      held.pop_front();
    }
  }
  ::close(client);
  ::close(server);
}

namespace {
std::unique_ptr<PulseServer> g_environment_server;
}  // namespace

void PulseServerEnvironment::SetUp() { g_environment_server = PulseServer::Start(); }
// Ends the daemon while GoogleTest still runs, not during static destruction; after a failed start
// there is nothing to reset.
void PulseServerEnvironment::TearDown() { g_environment_server.reset(); }
PulseServer* PulseServerEnvironment::server() { return g_environment_server.get(); }

}  // namespace quarnelo::test
