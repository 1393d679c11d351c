// The control channel next to the cheapest local alternative, measured in one run on one machine:
// a real quarnelo-engine answering Ping requests, and a raw Unix-socket echo process that
// answers every frame with the engine's own reply to that request (the same bytes), one thread
// per client reading and writing its own socket. Both are driven by the same client code with the
// same request bytes, in alternating turns, so drift in the machine's load hits both sides alike.
// The client decodes every frame on both sides and counts only the response whose correlation id
// is the request's: the engine also sends every client the audio levels 20 times a second, and
// an event taken for a reply would shift every later round trip.
//
// Printed: round-trip p50 and p99 of one client sending one request at a time, per turn (so a
// slow mode that only some turns fall into shows) and over all turns, and the replies per second
// of several clients each pipelining a batch of requests; then the engine/echo ratios. Not a
// test: nothing here fails on a slow machine.
//
//   channel_echo_compare [--rounds <n>] [--clients <n>] [--pipeline <n>] [--batches <n>]
//                        [--turns <n>]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/runtime_descriptor.h"
#include "control-client/control_client.h"
#include "core/paths.h"
#include "core/workspace.h"
#include "ipc/envelope.h"
#include "ipc/frame_codec.h"
#include "platform/unix_socket.h"
#include "quarnelo-shell/shell_support.h"

namespace {

namespace fs = std::filesystem;
namespace control = quarnelo::control::v1;
using Clock = std::chrono::steady_clock;
using quarnelo::Result;

struct Settings {
  int rounds = 20'000;   // latency: round trips per side
  int clients = 8;       // throughput: concurrent clients (the channel admits 8)
  int pipeline = 32;     // throughput: requests each client sends before reading
  int batches = 300;     // throughput: batches per client
  int turns = 5;         // each measurement is split in this many engine/echo turns
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "channel_echo_compare: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Check(Result<T> result, const char* what) {
  if (result.failed()) Die(std::string(what) + ": " + result.error().message);
  return std::move(result).value();
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads whole frames from one socket, many per read when they are there, so the client's own
// system calls do not cap what is measured.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buffer_(16'384) {}

  // Waits for the next whole frame and steps past it. False when the socket ends or fails.
  bool Next() {
    for (;;) {
      if (have_ - used_ >= 4) {
        const std::uint8_t* header = buffer_.data() + used_;
        const std::size_t length = header[0] | (header[1] << 8) | (header[2] << 16) |
                                   (static_cast<std::size_t>(header[3]) << 24);
        if (have_ - used_ - 4 >= length) {
          last_.assign(header + 4, header + 4 + length);
          used_ += 4 + length;
          return true;
        }
        if (4 + length > buffer_.size()) buffer_.resize(4 + length);
      }
      std::memmove(buffer_.data(), buffer_.data() + used_, have_ - used_);
      have_ -= used_;
      used_ = 0;
      const ssize_t got = ::recv(fd_, buffer_.data() + have_, buffer_.size() - have_, 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return false;
      }
      have_ += static_cast<std::size_t>(got);
    }
  }

  // Steps past frames until one is the response to the request whose message id is
  // `correlation_id`; events and other responses are decoded and skipped. False when the socket
  // ends or fails, or a frame is not an envelope.
  bool NextReply(const std::string& correlation_id) {
    while (Next()) {
      if (!envelope_.ParseFromArray(last_.data(), static_cast<int>(last_.size()))) return false;
      if (envelope_.has_response() && envelope_.correlation_id() == correlation_id) return true;
    }
    return false;
  }

  // The payload of the frame Next or NextReply stepped past.
  const std::vector<std::uint8_t>& last() const { return last_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t have_ = 0;  // bytes in buffer_
  std::size_t used_ = 0;  // bytes of buffer_ already returned
  std::vector<std::uint8_t> last_;
  control::Envelope envelope_;  // kept, so decoding reuses its storage
};

// ---- The echo process -------------------------------------------------------------------------

// Answers every whole frame read from `fd` with `reply`: one read per burst (blocking, so no
// poll) and one send per frame, the least a framed echo can do.
void EchoClient(int fd, std::vector<std::uint8_t> reply) {
  FrameReader reader(fd);
  while (reader.Next()) {
    if (!WriteAll(fd, reply.data(), reply.size())) break;
  }
  ::close(fd);
}

// Serves `listener` until killed: every frame read is answered with `reply` (a whole frame), on
// a thread per client as the engine's sessions have.
[[noreturn]] void RunEcho(int listener, const std::vector<std::uint8_t>& reply) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      std::_Exit(1);
    }
    std::thread(EchoClient, fd, reply).detach();
  }
}

// ---- The engine -------------------------------------------------------------------------------

struct Engine {
  quarnelo::shell::EngineProcess process;
  quarnelo::RuntimeDescriptor descriptor;
  quarnelo::Bytes token;
};

Engine StartEngine(const fs::path& dir) {
  ::setenv("QUARNELO_DATA_ROOT", (dir / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const fs::path workspace = dir / "workspace";
  fs::create_directories(workspace);
  auto resolved = Check(quarnelo::ResolveWorkspace(workspace), "workspace");
  quarnelo::Bytes token = Check(quarnelo::shell::NewSessionToken(), "token");
  quarnelo::shell::PayloadSpec spec{resolved.workspace_id, workspace.string(), 1, 19, token};
  quarnelo::shell::LaunchOptions options;
  options.program = QUARNELO_ENGINE_PROGRAM;
  // No heartbeat during the run, which only measures replies (the audio levels still arrive).
  options.arguments = {"--workspace", workspace.string(), "--heartbeat-interval",
                       "4000000000",  "--log-level",      "warn"};
  options.handle_payload = Check(quarnelo::shell::MakeBootstrapPayload(spec), "payload");
  Engine engine{Check(quarnelo::shell::EngineProcess::Launch(options), "launch"), {}, token};
  auto paths = Check(quarnelo::CreateAppDirectories("ZorviQuarnelo"), "data folders");
  const fs::path descriptor = quarnelo::RuntimeDescriptorPath(paths, resolved.workspace_id);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!fs::exists(descriptor)) {
    if (Clock::now() > deadline) Die("the engine did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  engine.descriptor = Check(quarnelo::ReadRuntimeDescriptor(descriptor.string()), "descriptor");
  return engine;
}

// A socket of a client that completed the handshake.
quarnelo::client::ControlClient ConnectEngine(const Engine& engine) {
  auto client = Check(
      quarnelo::client::ControlClient::Connect(engine.descriptor.pipe_name, "bench"), "connect");
  quarnelo::client::HelloOptions hello;
  hello.workspace_id = engine.descriptor.workspace_id;
  hello.session_token = engine.token;
  Check(client.SendRequest(quarnelo::client::HelloRequest(hello)), "hello");
  auto reply = Check(client.Receive(Clock::now() + std::chrono::seconds(10)), "server hello");
  if (!reply.response().server_hello().accepted()) Die("the engine refused the handshake");
  return client;
}

// ---- Measurements -----------------------------------------------------------------------------

// One request frame, sent as the same bytes to both sides, and the message id its replies carry.
struct Request {
  std::vector<std::uint8_t> bytes;
  std::string id;
};

// Round trips of one request at a time on `fd`, in microseconds.
std::vector<double> RoundTrips(int fd, const Request& request, int rounds) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  FrameReader reader(fd);
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!WriteAll(fd, request.bytes.data(), request.bytes.size()) || !reader.NextReply(request.id)) {
      Die("a round trip failed");
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return times;
}

// Replies per second of one client per fd, each sending `pipeline` requests in one write and
// then reading their replies, `batches` times.
double Throughput(const std::vector<int>& fds, const Request& request, int pipeline, int batches) {
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < pipeline; ++i) {
    burst.insert(burst.end(), request.bytes.begin(), request.bytes.end());
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([fd, &burst, &request, pipeline, batches] {
      FrameReader reader(fd);
      for (int b = 0; b < batches; ++b) {
        if (!WriteAll(fd, burst.data(), burst.size())) Die("a pipelined write failed");
        for (int i = 0; i < pipeline; ++i) {
          if (!reader.NextReply(request.id)) Die("a pipelined read failed");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(fds.size()) * pipeline * batches / seconds;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

int ParseArgument(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 10'000'000) Die("bad number");
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    int* target = option == "--rounds"     ? &settings.rounds
                  : option == "--clients"  ? &settings.clients
                  : option == "--pipeline" ? &settings.pipeline
                  : option == "--batches"  ? &settings.batches
                  : option == "--turns"    ? &settings.turns
                                           : nullptr;
    if (target == nullptr)
      Die("usage: channel_echo_compare [--rounds n] [--clients n] "
          "[--pipeline n] [--batches n] [--turns n]");
    *target = ParseArgument(argv[i + 1]);
  }
  quarnelo::platform::IgnoreSigpipe();
  char pattern[] = "/tmp/quarnelo-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) Die("no temporary folder");
  const fs::path dir = pattern;

  Engine engine = StartEngine(dir);
  control::Envelope ping = quarnelo::ipc::MakeEnvelope();
  ping.mutable_request()->mutable_ping()->set_nonce(42);
  const Request request{Check(quarnelo::ipc::EncodeFrame(ping), "encode"), ping.message_id()};

  // As many engine clients as the channel admits at once; the first also measures latency.
  std::vector<quarnelo::client::ControlClient> engine_clients;
  std::vector<int> engine_fds;
  for (int i = 0; i < settings.clients; ++i) {
    engine_clients.push_back(ConnectEngine(engine));
    engine_fds.push_back(engine_clients.back().fd());
  }
  const int engine_single = engine_fds.front();

  // The engine's reply, which the echo sends back as it is.
  FrameReader probe(engine_single);
  if (!WriteAll(engine_single, request.bytes.data(), request.bytes.size()) ||
      !probe.NextReply(request.id)) {
    Die("no reply to a ping");
  }
  std::vector<std::uint8_t> reply(4);
  const auto length = static_cast<std::uint32_t>(probe.last().size());
  for (int i = 0; i < 4; ++i) reply[i] = static_cast<std::uint8_t>(length >> (8 * i));
  reply.insert(reply.end(), probe.last().begin(), probe.last().end());

  const std::string echo_name = "quarnelo-bench-echo-" + std::to_string(::getpid());
  auto listener = Check(
      quarnelo::platform::ListenAbstract(echo_name, 64, 65'536, "bench.listen", "Could not listen"),
      "echo listener");
  // The echo listens with a blocking accept; the parent has no threads yet, so fork is safe.
  const pid_t echo = ::fork();
  if (echo < 0) Die("fork failed");
  if (echo == 0) {
    const int flags = ::fcntl(listener.get(), F_GETFL);
    ::fcntl(listener.get(), F_SETFL, flags & ~O_NONBLOCK);
    RunEcho(listener.get(), reply);
  }
  listener.reset();

  auto connect_echo = [&] {
    return Check(quarnelo::platform::ConnectAbstract(echo_name, "bench.connect", "connect"),
                 "echo connect");
  };
  std::vector<quarnelo::platform::UniqueFd> echo_clients;
  std::vector<int> echo_fds;
  for (int i = 0; i < settings.clients; ++i) {
    echo_clients.push_back(connect_echo());
    echo_fds.push_back(echo_clients.back().get());
  }
  const int echo_single = echo_fds.front();

  // Warm both sides up, then alternate.
  RoundTrips(engine_single, request, 1'000);
  RoundTrips(echo_single, request, 1'000);
  std::printf(
      "request %zu bytes, reply %zu bytes; %d round trips per side in %d turns; %d clients x %d "
      "pipelined x %d batches\n",
      request.bytes.size(), reply.size(), settings.rounds, settings.turns, settings.clients,
      settings.pipeline, settings.batches);
  std::printf("%-8s %5s %10s %10s %10s %10s\n", "turn", "", "engine p50", "p99", "echo p50",
              "p99");
  std::vector<double> engine_times, echo_times;
  double engine_rate = 0, echo_rate = 0;
  const int turns = settings.turns;
  for (int turn = 0; turn < turns; ++turn) {
    const auto e = RoundTrips(engine_single, request, settings.rounds / turns);
    engine_times.insert(engine_times.end(), e.begin(), e.end());
    const auto x = RoundTrips(echo_single, request, settings.rounds / turns);
    echo_times.insert(echo_times.end(), x.begin(), x.end());
    std::printf("%-8d %5s %10.1f %10.1f %10.1f %10.1f\n", turn + 1, "us", Percentile(e, 0.5),
                Percentile(e, 0.99), Percentile(x, 0.5), Percentile(x, 0.99));
    engine_rate += Throughput(engine_fds, request, settings.pipeline, settings.batches / turns);
    echo_rate += Throughput(echo_fds, request, settings.pipeline, settings.batches / turns);
  }
  engine_rate /= turns;
  echo_rate /= turns;

  const double engine_p50 = Percentile(engine_times, 0.5), echo_p50 = Percentile(echo_times, 0.5);
  std::printf("%-8s %12s %12s %16s\n", "side", "p50 us", "p99 us", "replies/s");
  std::printf("%-8s %12.1f %12.1f %16.0f\n", "engine", engine_p50, Percentile(engine_times, 0.99),
              engine_rate);
  std::printf("%-8s %12.1f %12.1f %16.0f\n", "echo", echo_p50, Percentile(echo_times, 0.99),
              echo_rate);
  std::printf("ratio    p50 %.2fx the echo's, throughput %.2fx the echo's\n", engine_p50 / echo_p50,
              engine_rate / echo_rate);

  ::kill(echo, SIGKILL);
  ::waitpid(echo, nullptr, 0);
  engine.process.Signal(SIGTERM);
  (void)engine.process.Wait(std::chrono::seconds(10));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
