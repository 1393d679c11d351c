// A scripted RTMP server for the client's tests, on 127.0.0.1 and an ephemeral port. Each
// accepted connection runs the test's script on the server's thread (one connection at a time);
// the script drives the connection with the helpers of `FakeRtmpConnection`: raw reads and
// writes, the handshake with its faults, messages through the engine's own chunk reader and
// writer, and the usual answers to connect, createStream and publish.
//
// Also here: a listener whose backlog is full, so that a connect to it hangs (SYNs are dropped).
//
// Thread-safety: the script runs on the server thread; the test thread may read the atomic
// counters and call Stop. A read ends when its data arrives, the peer closes, its own time-out
// (if the script gave one) passes, or at Stop: Stop (or the destructor) wakes a script blocked
// in a read, a write or `WaitForStop`. The helpers that play a server's part have no time-out of
// their own, so that a slow client is never failed by the fake server: the test's own deadlines
// and the client's bounds end a test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "output/amf0.h"
#include "output/rtmp_chunk.h"
#include "output/rtmp_client.h"
#include "platform/event_fd.h"
#include "platform/unique_fd.h"

namespace quarnelo::test {

using Bytes = std::vector<std::uint8_t>;

// A read's time-out meaning none: it waits for its data, the peer's close or Stop.
inline constexpr std::chrono::milliseconds kUntilStop{-1};

class FakeRtmpConnection {
 public:
  FakeRtmpConnection(platform::UniqueFd fd, const platform::EventFd& stop);

  // Raw I/O. Reads fail (false / nothing) on time-out, close or Stop. Every `timeout` may be
  // kUntilStop.
  [[nodiscard]] std::optional<Bytes> ReadExact(std::size_t n, std::chrono::milliseconds timeout);
  // Whatever arrives within `timeout` (empty on time-out); nothing when the peer closed.
  [[nodiscard]] std::optional<Bytes> ReadSome(std::size_t max, std::chrono::milliseconds timeout);
  bool Write(std::span<const std::uint8_t> bytes);
  // Blocks until Stop; used by scripts that go silent or stop reading.
  void WaitForStop();
  // The peer has closed (or reset) the connection within `timeout`; what it sends meanwhile is
  // read and dropped.
  bool WaitForClose(std::chrono::milliseconds timeout = kUntilStop);

  // Reads C0 + C1 (kept in c0c1()), sends S0 = `version`, S1 (random-ish) and S2 = C1, plus
  // `extra` bytes right behind S2, then reads C2 (kept in c2()). `reply_bytes` cuts S0+S1+S2 short.
  // No time-out of its own.
  bool AcceptHandshake(std::uint8_t version = 3, const Bytes& extra = {},
                       std::size_t reply_bytes = 3073);
  [[nodiscard]] const Bytes& c0c1() const { return c0c1_; }
  [[nodiscard]] const Bytes& c2() const { return c2_; }
  [[nodiscard]] const Bytes& s1() const { return s1_; }

  // The next message from the client (the reader follows the client's Set Chunk Size).
  [[nodiscard]] std::optional<output::rtmp::RtmpMessage> ReadMessage(
      std::chrono::milliseconds timeout = kUntilStop);
  // The next message of `type_id`, skipping others (kept in received()).
  [[nodiscard]] std::optional<output::rtmp::RtmpMessage> ReadMessageOfType(
      std::uint8_t type_id, std::chrono::milliseconds timeout = kUntilStop);
  // Every message read so far, in order.
  [[nodiscard]] const std::vector<output::rtmp::RtmpMessage>& received() const { return received_; }

  // Sends a message at the server's chunk size (128 unless SendChunkSize changed it).
  bool Send(const output::rtmp::RtmpMessage& message);
  bool SendChunkSize(std::uint32_t size);
  // An AMF0 command (type 20, chunk stream 3) made of `values`, on message stream `stream`.
  bool SendCommand(std::initializer_list<output::rtmp::AmfValue> values, std::uint32_t stream = 0);
  // onStatus with an info object {level, code}.
  bool SendOnStatus(const std::string& level, const std::string& code, std::uint32_t stream = 1);

  // Reads the command `name` and answers as a server that accepts it: connect with _result,
  // createStream with _result and `stream_id`, publish with onStatus NetStream.Publish.Start.
  bool ServeConnect();
  bool ServeCreateStream(double stream_id = 1);
  bool ServePublish();
  // Handshake and the three commands.
  bool ServePublishSession();

  // The AMF0 values of a command message's payload.
  [[nodiscard]] static std::vector<output::rtmp::AmfValue> Values(const output::rtmp::RtmpMessage& m);

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  int WaitReadable(std::chrono::milliseconds timeout);

  platform::UniqueFd fd_;
  const platform::EventFd& stop_;
  output::rtmp::ChunkReader reader_;
  std::vector<output::rtmp::RtmpMessage> ready_;
  std::vector<output::rtmp::RtmpMessage> received_;
  std::uint32_t out_chunk_size_ = 128;
  Bytes c0c1_;
  Bytes c2_;
  Bytes s1_;
};

struct FakeRtmpServerOptions {
  int receive_buffer_bytes = 0;  // SO_RCVBUF of accepted connections; 0: the system's
};

class FakeRtmpServer {
 public:
  using Script = std::function<void(FakeRtmpConnection&)>;

  // Listens at once; `script` runs for every accepted connection, in order.
  explicit FakeRtmpServer(Script script, FakeRtmpServerOptions options = {});
  ~FakeRtmpServer();
  FakeRtmpServer(const FakeRtmpServer&) = delete;
  FakeRtmpServer& operator=(const FakeRtmpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // rtmp://127.0.0.1:<port>/<app>
  [[nodiscard]] output::rtmp::RtmpTarget Target(const std::string& app = "live") const;
  // Scripts that ran to their end.
  [[nodiscard]] int finished() const { return finished_.load(); }
  // Wakes every wait of the running script, ends the thread and closes the listener.
  void Stop();

 private:
  void Run();

  Script script_;
  FakeRtmpServerOptions options_;
  platform::EventFd stop_;
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> finished_{0};
  std::thread thread_;
};

// A listener on 127.0.0.1 with a backlog of 0 whose queue is filled by connections nobody
// accepts: a further connect gets no answer and hangs until its own time-out. The constructor
// returns once the queue is full.
class HangingListener {
 public:
  HangingListener();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Connects to the port still waiting for an answer, the listener's own fillers left out (as
  // /proc/net/tcp lists them): a client inside its connect.
  [[nodiscard]] std::size_t WaitingConnects() const;

 private:
  platform::UniqueFd listener_;
  std::vector<platform::UniqueFd> fillers_;
  std::vector<std::uint16_t> filler_ports_;
  std::uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
[[nodiscard]] std::uint16_t UnusedLoopbackPort();

}  // namespace quarnelo::test
