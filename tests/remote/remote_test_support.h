// Test helpers of the remote-control tests: a raw WebSocket client over a plain TCP socket (it
// sends exactly the bytes a test gives, masked or not), frame builders, a capture of the real
// logger's records, and the steps of identifying with a RemoteControl. Test code only.
//
// Thread-safety: a RawClient belongs to one thread; LogCapture points the process-wide logger at
// a temporary folder for its life.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "platform/poll.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"
#include "remote/remote_control.h"
#include "remote/websocket_codec.h"

namespace quarnelo::testing {

using Json = nlohmann::json;

// A masked client frame; `mask` false leaves the MASK bit clear (and sends no key).
inline std::string ClientFrame(std::uint8_t first_byte, std::string_view payload, bool mask = true,
                               std::optional<std::uint64_t> announced = std::nullopt) {
  std::string frame(1, static_cast<char>(first_byte));
  const std::uint64_t length = announced.value_or(payload.size());
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  if (length < 126) {
    frame.push_back(static_cast<char>(mask_bit | length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return frame;
}

inline std::string TextFrame(std::string_view text) { return ClientFrame(0x81, text); }

inline std::string UpgradeRequest(std::string_view extra_headers = "") {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         std::string(extra_headers) + "\r\n";
}

// One server frame as read by the client.
struct ServerFrame {
  std::uint8_t first_byte = 0;
  std::string payload;
  std::uint8_t opcode() const { return first_byte & 0x0F; }
  // The close code of a close frame (0 when it has none).
  std::uint16_t close_code() const {
    if (payload.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                      static_cast<std::uint8_t>(payload[1]));
  }
  std::string close_reason() const { return payload.size() < 2 ? "" : payload.substr(2); }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    auto fd = platform::ConnectTcp4Loopback(port, "test.connect", "Could not connect");
    if (fd.ok()) fd_ = std::move(fd.value());
  }
  // Speaks over a socket the test connected itself (for example one end of a socket pair).
  explicit RawClient(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  bool Send(std::string_view bytes) {
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size());
    while (!rest.empty()) {
      const std::int64_t sent = platform::SendSome(fd_.get(), rest);
      if (sent <= 0) return false;
      rest = rest.subspan(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads until `bytes` hold at least `count` bytes or `timeout_ms` pass; false on end of stream
  // or time-out.
  bool Fill(std::size_t count, int timeout_ms = 5000) {
    const std::int64_t deadline = platform::MonotonicMilliseconds() + timeout_ms;
    while (buffer_.size() < count) {
      const std::int64_t remaining = deadline - platform::MonotonicMilliseconds();
      if (remaining <= 0) return false;
      pollfd fd{fd_.get(), POLLIN, 0};
      if (platform::PollFor({&fd, 1}, remaining) <= 0) return false;
      std::uint8_t chunk[65536];
      const std::int64_t received = platform::ReceiveSome(fd_.get(), chunk);
      if (received <= 0) return false;
      buffer_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(received));
    }
    return true;
  }

  // Everything up to and including the first blank line (an HTTP reply head), or "".
  std::string ReadHead(int timeout_ms = 5000) {
    const std::int64_t deadline = platform::MonotonicMilliseconds() + timeout_ms;
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      const auto remaining = deadline - platform::MonotonicMilliseconds();
      if (remaining <= 0 || !Fill(buffer_.size() + 1, static_cast<int>(remaining))) return "";
    }
    const std::size_t end = buffer_.find("\r\n\r\n") + 4;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return head;
  }

  // Sends the upgrade request and reads the 101 head; true when it came.
  bool Upgrade(std::string_view extra_headers = "") {
    return Send(UpgradeRequest(extra_headers)) &&
           ReadHead().starts_with("HTTP/1.1 101 Switching Protocols\r\n");
  }

  // The next server frame, or nullopt on end of stream or time-out.
  std::optional<ServerFrame> ReadFrame(int timeout_ms = 5000) {
    if (!Fill(2, timeout_ms)) return std::nullopt;
    std::size_t header = 2;
    std::uint64_t length = static_cast<std::uint8_t>(buffer_[1]) & 0x7F;
    if (length == 126) header = 4;
    if (length == 127) header = 10;
    if (!Fill(header, timeout_ms)) return std::nullopt;
    if (header > 2) {
      length = 0;
      for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[i]);
    }
    if (!Fill(header + length, timeout_ms)) return std::nullopt;
    ServerFrame frame{static_cast<std::uint8_t>(buffer_[0]), buffer_.substr(header, length)};
    buffer_.erase(0, header + length);
    return frame;
  }

  // The next text message parsed as JSON (null on anything else).
  Json ReadJson(int timeout_ms = 5000) {
    auto frame = ReadFrame(timeout_ms);
    if (!frame || frame->opcode() != 1) return nullptr;
    return Json::parse(frame->payload, nullptr, false);
  }

  bool SendJson(const Json& message) { return Send(TextFrame(message.dump())); }

  // True when the server ends the stream within `timeout_ms` (remaining frames are skipped).
  bool WaitForEnd(int timeout_ms = 5000) {
    const std::int64_t deadline = platform::MonotonicMilliseconds() + timeout_ms;
    while (platform::MonotonicMilliseconds() < deadline) {
      const auto remaining = deadline - platform::MonotonicMilliseconds();
      if (!Fill(buffer_.size() + 1, static_cast<int>(remaining))) {
        return platform::MonotonicMilliseconds() < deadline;
      }
    }
    return false;
  }

  // Bytes received and not yet taken.
  std::string& pending() { return buffer_; }

 private:
  platform::UniqueFd fd_;
  std::string buffer_;
};

// Points the process-wide logger at a fresh temporary folder for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    static std::atomic<int> counter{0};
    directory_ = std::filesystem::temp_directory_path() /
                 ("quarnelo-remote-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter.fetch_add(1)));
    LoggerOptions options;
    options.directory = directory_;
    options.process_name = "remote";
    options.min_level = LogLevel::kTrace;
    Status status = Logger::Instance().Initialize(options);
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
  }
  ~LogCapture() {
    Logger::Instance().Close();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::ifstream file(directory_ / "remote.jsonl");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  // Records with the given event, in order.
  std::vector<Json> Events(std::string_view event) const {
    std::vector<Json> matching;
    std::ifstream file(directory_ / "remote.jsonl");
    std::string line;
    while (std::getline(file, line)) {
      Json record = Json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == event) matching.push_back(record);
    }
    return matching;
  }

 private:
  std::filesystem::path directory_;
};

// Waits up to `timeout_ms` for `condition`; true when it held.
template <typename Condition>
bool WaitUntil(Condition condition, int timeout_ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Upgrades, reads the Hello and sends Identify with the response computed from `password`.
// Returns the Hello (null when it did not come).
inline Json Hello(RawClient& client) {
  if (!client.Upgrade()) return nullptr;
  return client.ReadJson();
}

inline Json IdentifyMessage(const Json& hello, const std::string& password) {
  const auto& auth = hello["d"]["authentication"];
  auto response = remote::ComputeAuthenticationResponse(
      password, auth["salt"].get<std::string>(), auth["challenge"].get<std::string>());
  return {{"op", 1}, {"d", {{"rpcVersion", 1}, {"authentication", response.value()}}}};
}

// A connected client that has identified (ASSERTs inside the caller's test on failure).
inline bool Identify(RawClient& client, const std::string& password) {
  const Json hello = Hello(client);
  if (!hello.is_object()) return false;
  if (!client.SendJson(IdentifyMessage(hello, password))) return false;
  const Json identified = client.ReadJson();
  return identified.is_object() && identified.value("op", -1) == 2;
}

inline Json RequestMessage(std::string_view type, std::string_view id = "r1",
                           Json data = nullptr) {
  Json d = {{"requestType", type}, {"requestId", id}};
  if (!data.is_null()) d["requestData"] = std::move(data);
  return {{"op", 6}, {"d", std::move(d)}};
}

}  // namespace quarnelo::testing
