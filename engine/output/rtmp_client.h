// An RTMP publishing client over plain TCP: parses "rtmp://" URLs, connects, performs the
// handshake, sends connect, createStream and publish and waits for their answers, then carries
// FLV tag bodies as audio, video and data messages, answers pings, follows the acknowledgement
// window and turns an onStatus of level "error" into a failure. It also measures the upload rate
// to an ingest. Stopping a stream is closing the socket; no other command is ever sent.
//
// Every wait (connect, handshake, answers, receive, a send that makes no progress) polls the
// socket together with the client's abort event and is bounded by `RtmpClientOptions`; `Abort`
// ends whichever wait is in progress at once, from any thread. Name resolution alone cannot be
// interrupted (getaddrinfo blocks).
//
// Thread-safety: a client is used by one thread at a time, except `Abort`, which any thread may
// call at any time, also while another thread is inside `Connect`, a send or `Poll`. The client
// never logs or keeps the stream key; it uses it only as the publish name.
//
// Errors are of area "rtmp" with errno (or getaddrinfo's code for "rtmp.resolve") as win32:
//   "rtmp.resolve"   "The server name could not be resolved"
//   "rtmp.connect"   "The server could not be reached" (0; ETIMEDOUT after connect_timeout_ms
//                    over all addresses; ECANCELED when aborted)
//   "rtmp.handshake" "The server did not complete the handshake" / "The server speaks an unknown
//                    RTMP version"
//   "rtmp.protocol"  "The server sent a malformed chunk stream"
//   "rtmp.timeout"   "The server did not answer: " + "connect" | "createStream" | "publish"
//   "rtmp.rejected"  "The server refused the connection" / "The server did not accept the
//                    publish" / the code of an onStatus of level "error" (or "The server
//                    rejected the stream" without a code)
//   "rtmp.recv"      "The connection failed while waiting" / "The connection dropped while
//                    receiving" (ECANCELED when aborted)
//   "rtmp.closed"    "The server closed the connection"
//   "rtmp.send"      "The connection dropped while sending" (ETIMEDOUT after a stall of
//                    send_stall_timeout_ms, ECANCELED when aborted); "The message is too large
//                    to send" (EMSGSIZE) for a payload of kMaxOutgoingMessage bytes or more,
//                    the connection left as it was
//   "output.key"     "The stream key is too long", "output.url" "Only rtmp:// URLs are
//                    supported": a key, app or tcUrl longer than an AMF0 string holds
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "output/output_records.h"

namespace quarnelo::output::rtmp {

struct RtmpTarget {
  std::string host;  // host name or IPv4 address as written in the URL
  std::uint16_t port = 1935;
  std::string app;     // everything after the first "/" behind the host, "/" and "?" included
  std::string tc_url;  // "rtmp://" + host + (":" + port unless 1935) + "/" + app
};

// The target of an "rtmp://host[:port]/app" URL (exact-case scheme). Nothing for an empty host
// or app, a port outside 1..65535 or not all digits, an IPv6 literal, any other scheme, or a URL
// whose tcUrl would be longer than an AMF0 string holds.
[[nodiscard]] std::optional<RtmpTarget> ParseRtmpUrl(const std::string& url);

// Bounds of the client's waits, in milliseconds. The defaults are the engine's; tests shorten
// them.
struct RtmpClientOptions {
  std::int64_t connect_timeout_ms = 10'000;    // one connect attempt over all addresses
  std::int64_t handshake_timeout_ms = 10'000;  // S0 + S1 + S2 after C0 + C1
  std::int64_t command_timeout_ms = 10'000;    // each of the connect, createStream, publish answers
  std::int64_t send_stall_timeout_ms = 10'000;  // a send making no progress
  std::int64_t probe_send_stall_timeout_ms = 2'000;  // the same during an upload measurement
};

class RtmpClient {
 public:
  // A closed client. Transaction ids start at 1 and continue across connections.
  explicit RtmpClient(RtmpClientOptions options = {});
  ~RtmpClient();  // closes the connection
  RtmpClient(const RtmpClient&) = delete;
  RtmpClient& operator=(const RtmpClient&) = delete;

  // Closes any previous connection and runs the whole publish sequence. Success: publishing on
  // the server's stream id (the server answered NetStream.Publish.Start). Failure: one of the
  // errors above; the socket stays open until the next Connect, Close or the destructor.
  [[nodiscard]] Status Connect(const RtmpTarget& target, const std::string& stream_key);

  // One message each: audio (type 8, chunk stream 4), video (type 9, chunk stream 6) at the given
  // time, data (type 18, chunk stream 3) at time 0, on the published stream. Success: all bytes
  // handed to the kernel. Failure: "rtmp.send"; the connection is then unusable.
  [[nodiscard]] Status SendVideo(std::uint32_t timestamp_ms, std::span<const std::uint8_t> payload);
  [[nodiscard]] Status SendAudio(std::uint32_t timestamp_ms, std::span<const std::uint8_t> payload);
  [[nodiscard]] Status SendData(std::span<const std::uint8_t> payload);

  // Handles what the server sent, without waiting: answers pings, takes a new acknowledgement
  // window, sends an Acknowledgement when the window is reached, keeps command messages (at most
  // the 64 newest) for the command waits. Failure: a receive error, "rtmp.protocol", or
  // "rtmp.rejected" for an onStatus of level "error" (publishing ends).
  [[nodiscard]] Status Poll();

  // Closes the socket when open; publishing ends. Never fails.
  void Close();

  // Bytes handed to the kernel since the client was made, handshake and chunk headers included.
  [[nodiscard]] std::uint64_t BytesSent() const;
  [[nodiscard]] bool IsPublishing() const;
  // Command messages received and not consumed by a wait.
  [[nodiscard]] std::size_t PendingCommandCount() const;

  // Publishes, then pushes 16 KiB AMF0 data messages as fast as the socket takes them, capped at
  // `max_kbps` (clamped to 500..50,000), for `duration_ms` (clamped to 100..10,000), and closes.
  // `upload_kbps` counts the bytes the peer acknowledged (those still queued in the kernel at the
  // end are left out), capped at the ceiling; `bytes_sent` counts all bytes handed over.
  // Failure: the error of Connect, a send (stalled 2 s: ETIMEDOUT) or Poll; the client is closed.
  [[nodiscard]] Result<UploadMeasurement> ProbeUpload(const RtmpTarget& target,
                                                      const std::string& stream_key,
                                                      std::uint32_t duration_ms,
                                                      std::uint32_t max_kbps);

  // Ends any wait in progress and every later one at once (ECANCELED errors). The client stays
  // aborted: it is meant for stopping the stream that owns it. Safe from any thread.
  void Abort();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarnelo::output::rtmp
