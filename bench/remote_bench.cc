// Remote control: frame decoding against a plain copy, a GetVersion round trip of an identified
// client against a raw loopback ping-pong of the same sizes, and requests per second of one client
// against eight together.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "remote/remote_control.h"
#include "remote/websocket_codec.h"

namespace {

using quarnelo::platform::UniqueFd;
using Json = nlohmann::json;

// Shared by StartService, which configures the service with it, and Client, which derives its
// authentication response from it; the two must match for a client to identify.
constexpr char kPassword[] = "bench password";

// Builds one complete masked text frame. The payload size picks the length form: 5 bytes give 0x85
// alone, 300 give 0xFE 0x01 0x2C, and above 65535 the marker is followed by eight bytes, highest
// first.
std::string MaskedFrame(const std::string& payload) {
  std::string frame = "\x81";
  const std::uint64_t length = payload.size();
  if (length < 126) {
    frame.push_back(static_cast<char>(0x80 | length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  }
  // A constant key makes equal payloads give equal frames; the receiver undoes the masking by
  // repeating the same XOR.
  const char key[4] = {0x1A, 0x2B, 0x3C, 0x4D};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ key[i % 4]);
  return frame;
}

// SendSome may accept only part of the bytes, so the loop advances past what was sent until
// nothing is left. An empty input succeeds without a send.
bool SendAll(int fd, std::string_view bytes) {
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                     bytes.size());
  while (!rest.empty()) {
    const auto sent = quarnelo::platform::SendSome(fd, rest);
    if (sent <= 0) return false;
    rest = rest.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until `buffer` holds `count` bytes.
bool Fill(int fd, std::string& buffer, std::size_t count) {
  // A read may bring in more than was asked for. The surplus stays in `buffer`, so callers erase
  // only what they consume, and a later call may return without reading at all.
  std::uint8_t chunk[65536];
  while (buffer.size() < count) {
    const auto received = quarnelo::platform::ReceiveSome(fd, chunk);
    if (received <= 0) return false;
    buffer.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(received));
  }
  return true;
}

// A minimal client: upgrade, identify, then request/reply.
class Client {
 public:
  // Every early return leaves ok_ false, so callers test ok() before timing anything.
  explicit Client(std::uint16_t port) {
    auto fd = quarnelo::platform::ConnectTcp4Loopback(port, "bench", "connect");
    if (fd.failed()) return;
    fd_ = std::move(fd.value());
    SendAll(fd_.get(), "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5a2V5\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n");
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      // Asking for one byte more than is held forces at least one read per pass, since the length
      // of the response headers isn't known beforehand.
      if (!Fill(fd_.get(), buffer_, buffer_.size() + 1)) return;
    }
    // Removes the headers only: the first frame may have arrived in the same read, and ReadText
    // needs it intact.
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    const Json hello = Json::parse(ReadText());
    const auto& auth = hello["d"]["authentication"];
    const auto response = quarnelo::remote::ComputeAuthenticationResponse(
        kPassword, auth["salt"].get<std::string>(), auth["challenge"].get<std::string>());
    SendText(Json{{"op", 1}, {"d", {{"rpcVersion", 1}, {"authentication", response.value()}}}}.dump());
    // A failed read yields "{}", whose missing "op" compares unequal to 2, so ok_ stays false.
    ok_ = Json::parse(ReadText())["op"] == 2;
  }
  bool ok() const { return ok_; }
  void SendText(const std::string& text) { SendAll(fd_.get(), MaskedFrame(text)); }
  // Takes one frame off the front of buffer_ and returns its payload, or "{}" if the connection
  // ends first. It expects unmasked frames, with the payload directly after the length.
  std::string ReadText() {
    if (!Fill(fd_.get(), buffer_, 2)) return "{}";
    std::size_t header = 2;
    std::uint64_t length = static_cast<std::uint8_t>(buffer_[1]) & 0x7F;
    if (length >= 126) {
      // Marker 126 means two length bytes follow, 127 means eight. Bytes 0x01 0x2C give (1 << 8) |
      // 44 = 300; the unsigned cast keeps bytes above 0x7F from being sign-extended.
      header = length == 126 ? 4 : 10;
      if (!Fill(fd_.get(), buffer_, header)) return "{}";
      length = 0;
      for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[i]);
    }
    if (!Fill(fd_.get(), buffer_, header + length)) return "{}";
    std::string text = buffer_.substr(header, length);
    buffer_.erase(0, header + length);
    return text;
  }

 private:
  UniqueFd fd_;
  // Bytes received but not yet consumed; between ReadText calls that succeed it begins at a frame
  // boundary.
  std::string buffer_;
  bool ok_ = false;
};

const std::string& GetVersionRequest() {
  // Serialized once, so the timed loops don't pay for building JSON, and initialization is
  // thread-safe for the parallel clients. One fixed id is enough because each client awaits its
  // reply before sending again.
  static const std::string request =
      Json{{"op", 6}, {"d", {{"requestType", "GetVersion"}, {"requestId", "b"}}}}.dump();
  return request;
}

std::unique_ptr<quarnelo::remote::RemoteControl> StartService() {
  auto control = std::make_unique<quarnelo::remote::RemoteControl>();
  if (control->Apply({true, 0, false, kPassword}).failed()) return nullptr;
  return control;
}

void BM_DecodeUnmask1MiB(benchmark::State& state) {
  std::string payload(quarnelo::remote::kMaxMessageBytes, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  // Framed once outside the loop, so masking isn't timed.
  const std::string frame = MaskedFrame(payload);
  for (auto _ : state) {
    auto decoded = quarnelo::remote::DecodeWebSocketFrame(
        reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size(),
        quarnelo::remote::kMaxMessageBytes);
    benchmark::DoNotOptimize(decoded);
  }
  // Counts payload bytes without the frame header, so the rate compares directly with
  // BM_Memcpy1MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeUnmask1MiB);

void BM_Memcpy1MiB(benchmark::State& state) {
  const std::string source(quarnelo::remote::kMaxMessageBytes, 'x');
  for (auto _ : state) {
    // Allocating and zero-filling a new string is part of each timed iteration.
    std::string copy(source.size(), '\0');
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Memcpy1MiB);

void BM_GetVersionRoundTrip(benchmark::State& state) {
  auto control = StartService();
  Client client(control ? control->Port() : 0);
  if (!client.ok()) {
    state.SkipWithError("could not identify");
    return;
  }
  std::size_t reply_bytes = 0;
  for (auto _ : state) {
    client.SendText(GetVersionRequest());
    reply_bytes = client.ReadText().size();
  }
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
// Wall time is needed because much of an iteration is spent waiting for the reply, which this
// thread's CPU time would miss.
BENCHMARK(BM_GetVersionRoundTrip)->UseRealTime();

// The same sizes over a plain loopback TCP connection answered by an echo-sized thread.
void BM_RawLoopbackPingPong(benchmark::State& state) {
  auto control = StartService();
  Client probe(control ? control->Port() : 0);
  probe.SendText(GetVersionRequest());
  const std::size_t reply_size = probe.ReadText().size() + 4;  // plus a frame header
  // The 57-byte request becomes 63 bytes: two of header, four of key, then the payload.
  const std::size_t request_size = MaskedFrame(GetVersionRequest()).size();
  // Stops the service before the timing, once its reply has been measured.
  control.reset();

  auto listener = quarnelo::platform::CreateTcp4Socket("bench", "socket");
  (void)quarnelo::platform::BindTcp4(listener->get(), 0, false, "bench", "bind");
  (void)quarnelo::platform::ListenOn(listener->get(), 4, "bench", "listen");
  // Binding to port 0 lets the system choose, so the actual port is read back here.
  const std::uint16_t port = *quarnelo::platform::LocalPort(listener->get());
  std::thread server([&] {
    auto peer = quarnelo::platform::AcceptTcp(listener->get(), "bench", "accept");
    if (peer.failed()) return;
    const std::string reply(reply_size, 'r');
    std::string buffer;
    while (Fill(peer->get(), buffer, request_size)) {
      buffer.erase(0, request_size);
      if (!SendAll(peer->get(), reply)) return;
    }
  });
  // The socket is already listening, so the connection can complete before the server thread
  // reaches accept.
  auto client = quarnelo::platform::ConnectTcp4Loopback(port, "bench", "connect");
  const std::string request(request_size, 'q');
  std::string buffer;
  for (auto _ : state) {
    SendAll(client->get(), request);
    Fill(client->get(), buffer, reply_size);
    buffer.erase(0, reply_size);
  }
  // Must come before the join: closing this end makes the server's Fill fail and its loop finish.
  // Joined first, the thread would wait forever for another request.
  client->reset();
  server.join();
}
BENCHMARK(BM_RawLoopbackPingPong)->UseRealTime();

// Requests per second with `range(0)` identified clients sending at once, 200 each per round.
void BM_ParallelClients(benchmark::State& state) {
  auto control = StartService();
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    // Connecting and identifying happen before the timed loop.
    clients.push_back(std::make_unique<Client>(control->Port()));
    if (!clients.back()->ok()) {
      state.SkipWithError("could not identify");
      return;
    }
  }
  constexpr int kPerClient = 200;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (auto& client : clients) {
      // Each thread drives its own Client, so no buffer_ is shared; the vector isn't changed while
      // the references are in use. Starting and joining the threads counts towards the round.
      threads.emplace_back([&client] {
        for (int i = 0; i < kPerClient; ++i) {
          client->SendText(GetVersionRequest());
          benchmark::DoNotOptimize(client->ReadText());
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  // With eight clients a round is 8 * 200 = 1600 requests.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count * kPerClient));
}
BENCHMARK(BM_ParallelClients)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
