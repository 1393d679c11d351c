/*
 * Publishes a live stream to an RTMP server over one non-blocking TCP socket, and measures upload
 * speed over the same path. Connecting runs a fixed sequence: resolve, connect, handshake,
 * announce a larger chunk size, then send the connect, createStream and publish commands, waiting
 * for the answer to each. Incoming bytes pass through the chunk reader into `pending`; polling
 * handles pings, windows and error statuses there and keeps the commands, from which a waiting
 * step takes its answer. Outgoing messages are cut into chunks and pushed until the kernel has
 * taken them all. The owning thread drives everything, while the abort flag and event let another
 * thread break its waits.
 */
#include "output/rtmp_client.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include "core/logger.h"
#include "core/url_redaction.h"
#include "output/amf0.h"
#include "output/rtmp_chunk.h"
#include "platform/event_fd.h"
#include "platform/poll.h"
#include "platform/posix.h"
#include "platform/unique_fd.h"

namespace quarnelo::output::rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint16_t kDefaultPort = 1935;
constexpr std::size_t kHandshakePartSize = 1536;
constexpr std::size_t kHandshakeReplySize = 1 + 2 * kHandshakePartSize;  // S0 + S1 + S2
constexpr std::uint8_t kRtmpVersion = 0x03;
// Must equal the four bytes that Connect sends in Set Chunk Size: 00 00 10 00 is 0x1000, or 4096.
constexpr std::uint32_t kOutputChunkSize = 4096;
// In force until the server sends its own Window Acknowledgement Size.
constexpr std::uint32_t kDefaultAckWindow = 2'500'000;
constexpr std::size_t kMaxPendingCommands = 64;
constexpr std::size_t kReceiveBytes = 16'384;
// Longest single wait inside the receive loops and SendAll, which then look at their own time
// limits again.
constexpr std::int64_t kReceiveSliceMs = 250;

// These ids must stay within 2..63, since WriteChunks writes a 1-byte basic header.
constexpr std::uint32_t kControlChunkStream = 2;
constexpr std::uint32_t kCommandChunkStream = 3;
constexpr std::uint32_t kAudioChunkStream = 4;
constexpr std::uint32_t kVideoChunkStream = 6;

constexpr char kComponent[] = "output.rtmp";
constexpr char kSendFailed[] = "The connection dropped while sending";
constexpr char kReceiveFailed[] = "The connection dropped while receiving";
constexpr char kMalformed[] = "The server sent a malformed chunk stream";

// `errno_value` becomes the numeric code of the Error; 0 means there is no system cause.
// OpenSocket also passes getaddrinfo codes through it.
Error RtmpError(const char* code, std::string message, int errno_value = 0) {
  return Error(code, std::move(message), static_cast<std::uint32_t>(errno_value));
}

// Accepts decimal digits only, so a sign or a space is refused, and so is port 0. Leading zeros
// are fine: "0080" gives 80.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Leaving here also keeps the arithmetic small: `value` is at most 65535 before a digit is
    // added, so it cannot exceed 655359.
    if (value > 65535) return std::nullopt;  // however many digits follow
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Up to `count` AMF0 values from the start of `payload`; fewer when one does not decode.
std::vector<AmfValue> DecodeValues(ByteSpan payload, std::size_t count) {
  std::vector<AmfValue> values;
  std::size_t offset = 0;
  // Each value starts where the one before it ended, so a value that does not decode hides all
  // behind it. Callers must check the size of the result before indexing.
  while (values.size() < count) {
    auto decoded = DecodeAmf0Value(payload, offset);
    if (!decoded) break;
    values.push_back(std::move(decoded->value));
    offset = decoded->offset;
  }
  return values;
}

// False for a missing index or a value of another kind, so callers need no check of their own
// first.
bool IsString(const std::vector<AmfValue>& values, std::size_t index, std::string_view text) {
  return values.size() > index && values[index].kind() == AmfValue::Kind::kString &&
         values[index].string() == text;
}

Bytes EncodeValues(std::initializer_list<AmfValue> values) {
  Bytes out;
  for (const AmfValue& value : values) value.Encode(out);
  return out;
}

// Reads exactly four bytes, so the caller checks the length first. 00 26 25 A0 gives 2,500,000.
std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

std::optional<RtmpTarget> ParseRtmpUrl(const std::string& url) {
  constexpr std::string_view kScheme = "rtmp://";
  if (url.size() < 8 || url.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  // Refuses a URL without a slash, with nothing before it, or with nothing behind it.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::nullopt;
  }
  const std::string_view authority = rest.substr(0, slash);
  RtmpTarget target;
  target.app = std::string(rest.substr(slash + 1));
  const std::size_t colon = authority.find(':');
  // Without a colon `colon` is npos, and substr then takes the whole authority.
  target.host = std::string(authority.substr(0, colon));
  target.port = kDefaultPort;
  if (colon != std::string_view::npos) {
    // A colon with nothing behind it is an error, not the default port, because ParsePort refuses
    // empty text.
    const auto port = ParsePort(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    target.port = *port;
  }
  if (target.host.empty()) return std::nullopt;
  // Built by appends: GCC 12 warns falsely (-Wrestrict) about chained operator+ here.
  target.tc_url.append("rtmp://").append(target.host);
  if (target.port != kDefaultPort) target.tc_url.append(":").append(std::to_string(target.port));
  target.tc_url.append("/").append(target.app);
  // ConnectApp sends this text as an AMF0 string, so its length is limited here; Connect checks
  // again for targets filled in some other way.
  if (target.tc_url.size() > kAmf0MaxShortString) return std::nullopt;
  return target;
}

// All that the client holds. The options, abort flag and abort event outlive a connection;
// ResetConnection clears most of the rest.
struct RtmpClient::State {
  explicit State(RtmpClientOptions options_in) : options(options_in) {
    // Made once and used across reconnects. A failure is not reported here: the event stays
    // invalid and Connect then refuses with EMFILE.
    auto made = platform::EventFd::Create("rtmp.connect", "The server could not be reached");
    if (made.ok()) abort_event = std::move(made).value();
  }

  // Constant after construction, except the event's signalled state.
  const RtmpClientOptions options;
  platform::EventFd abort_event;  // invalid only when the system had no descriptor to give
  // Nothing sets this back to false, so an aborted client cannot connect again.
  std::atomic<bool> aborted{false};

  // Used by the owning thread only.
  platform::UniqueFd socket;
  ChunkReader reader;
  // Payload bytes per outgoing chunk. It may change only after the peer has been told, or the peer
  // would look for chunk headers in the wrong places.
  std::uint32_t output_chunk_size = kDefaultChunkSize;
  // The id the server gave in its createStream answer; publish, audio, video and data messages
  // carry it.
  std::uint32_t stream_id = 0;
  // Goes up by one per command and runs on across reconnects. Answers are matched by command name
  // and shape, not by this number.
  double next_transaction_id = 1.0;
  bool publishing = false;
  // Counts chunk headers and handshake bytes too, and is not reset by a new connection, so a
  // measurement must take a difference.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  // The value of `bytes_received` when the last acknowledgement went out.
  std::uint64_t bytes_acknowledged = 0;
  // A window of 0 turns acknowledgements off.
  std::uint32_t ack_window = kDefaultAckWindow;
  // Holds both messages fresh from the reader and commands kept by an earlier Poll; Poll walks
  // through the two alike.
  std::vector<RtmpMessage> pending;
  // ProbeUpload replaces this after connecting; the next ResetConnection restores the normal
  // limit.
  std::int64_t send_stall_ms = options.send_stall_timeout_ms;

  void ResetConnection();
  [[nodiscard]] Status OpenSocket(const RtmpTarget& target);
  [[nodiscard]] Status Handshake();
  [[nodiscard]] Status ConnectApp(const RtmpTarget& target);
  [[nodiscard]] Status CreateStream();
  [[nodiscard]] Status Publish(const std::string& stream_key);

  // Waits up to `timeout_ms` for the socket (`events`) or the abort event. 1: ready, 0: time-out,
  // -1: poll failed (errno set), -2: aborted.
  int WaitSocket(short events, std::int64_t timeout_ms);
  [[nodiscard]] Result<Bytes> ReceiveSome(std::int64_t timeout_ms);
  [[nodiscard]] Status SendAll(ByteSpan bytes);
  // Bytes handed to the kernel that the peer has not acknowledged yet.
  [[nodiscard]] std::int64_t QueuedBytes() const;
  [[nodiscard]] Status SendMessage(std::uint8_t type_id, std::uint32_t chunk_stream_id,
                                   std::uint32_t message_stream_id, std::uint32_t timestamp,
                                   ByteSpan payload);
  [[nodiscard]] Status SendCommand(const char* name, std::uint32_t message_stream_id,
                                   std::initializer_list<AmfValue> arguments);
  [[nodiscard]] Status FeedReader(ByteSpan bytes);
  [[nodiscard]] Status WaitFor(const std::function<bool()>& predicate, std::int64_t timeout_ms,
                               const char* name);
  // Handles what has arrived, in order. With `answered`, asks it after each message kept: once
  // it holds, the messages behind wait for the next poll, so a wait sees its answer before any
  // message that followed it (an error, or commands that would push it out of the pending list).
  [[nodiscard]] Status Poll(const std::function<bool()>* answered = nullptr);
  [[nodiscard]] Status HandleMessage(RtmpMessage& message, std::vector<RtmpMessage>& kept);
  // Removes and returns the first pending command accepted by `match`.
  std::optional<std::vector<AmfValue>> TakePending(
      std::size_t value_count, const std::function<bool(const std::vector<AmfValue>&)>& match);
  void SleepUntil(std::chrono::steady_clock::time_point due);
};

void RtmpClient::State::ResetConnection() {
  socket.reset();
  publishing = false;
  // Half-gathered messages and the chunk size set by the old peer mean nothing to the new one.
  reader = ChunkReader();
  pending.clear();
  output_chunk_size = kDefaultChunkSize;
  bytes_received = 0;
  bytes_acknowledged = 0;
  ack_window = kDefaultAckWindow;
  send_stall_ms = options.send_stall_timeout_ms;
}

// An abort wins over a ready socket. Ready also covers an error or hang-up on the socket, which
// poll reports unasked; the caller's next recv, send or getsockopt then finds the cause.
int RtmpClient::State::WaitSocket(short events, std::int64_t timeout_ms) {
  if (aborted.load()) return -2;
  pollfd fds[2] = {{socket.get(), events, 0}, {abort_event.fd(), POLLIN, 0}};
  // With no valid abort event only the socket entry is polled, and `fds[1].revents` keeps its
  // initial 0.
  const int rc = platform::PollFor({fds, abort_event.valid() ? 2u : 1u}, timeout_ms);
  if (rc < 0) return -1;
  if (aborted.load() || (fds[1].revents & POLLIN) != 0) return -2;
  return rc == 0 ? 0 : 1;
}

// An empty result means that nothing arrived in time, not that the stream ended: a close by the
// server is the error "rtmp.closed". With a time-out of 0 it only looks.
Result<Bytes> RtmpClient::State::ReceiveSome(std::int64_t timeout_ms) {
  const int ready = WaitSocket(POLLIN, timeout_ms);
  if (ready == -1) return LastWin32Error("rtmp.recv", "The connection failed while waiting");
  if (ready == -2) return RtmpError("rtmp.recv", kReceiveFailed, ECANCELED);
  if (ready == 0) return Bytes{};
  Bytes bytes(kReceiveBytes);
  const ssize_t n =
      platform::RetryEintr([&] { return ::recv(socket.get(), bytes.data(), bytes.size(), 0); });
  if (n == 0) return RtmpError("rtmp.closed", "The server closed the connection");
  if (n < 0) {
    // The socket is non-blocking, so a wake-up without data ends here and counts as nothing
    // received.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Bytes{};
    return LastWin32Error("rtmp.recv", kReceiveFailed);
  }
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// A failed query reads as an empty queue.
std::int64_t RtmpClient::State::QueuedBytes() const {
  int queued = 0;
  if (::ioctl(socket.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return queued;
}

// Returns success only once the kernel has taken every byte, which may need many partial sends.
// After a failure part of a message may already be out, so the chunk stream cannot be continued on
// this connection.
Status RtmpClient::State::SendAll(ByteSpan bytes) {
  std::size_t sent = 0;
  // A stall is time without progress: neither a send taking bytes nor the kernel's queue
  // draining. Writability alone would not tell, since the kernel reports room only once a good
  // part of a large send buffer has drained, which takes long on a slow link.
  std::int64_t last_progress = platform::MonotonicMilliseconds();
  // -1 means there is no queue sample since the last send that took bytes.
  std::int64_t last_queued = -1;
  while (sent < bytes.size()) {
    const ssize_t n = platform::RetryEintr([&] {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
      // could end the process.
      return ::send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    });
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      last_progress = platform::MonotonicMilliseconds();
      // The new bytes have made the queue longer, so comparing with the old sample would hide
      // draining.
      last_queued = -1;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return LastWin32Error("rtmp.send", kSendFailed);
    }
    // The short slice makes the loop sample the queue about four times a second even while the
    // socket never becomes writable.
    const int ready = WaitSocket(POLLOUT, kReceiveSliceMs);
    if (ready == -1) return LastWin32Error("rtmp.send", kSendFailed);
    if (ready == -2) return RtmpError("rtmp.send", kSendFailed, ECANCELED);
    if (ready == 1) continue;
    const std::int64_t queued = QueuedBytes();
    const std::int64_t now = platform::MonotonicMilliseconds();
    // The first sample is only a baseline. If 90,000 queued bytes become 80,000 a slice later, the
    // peer is still taking data and the stall clock starts again.
    if (last_queued >= 0 && queued < last_queued) last_progress = now;
    last_queued = queued;
    if (now - last_progress >= send_stall_ms) {
      return RtmpError("rtmp.send", kSendFailed, ETIMEDOUT);
    }
  }
  // Added only for a complete send; the bytes of one that failed half-way are not counted.
  bytes_sent += bytes.size();
  return {};
}

Status RtmpClient::State::SendMessage(std::uint8_t type_id, std::uint32_t chunk_stream_id,
                                      std::uint32_t message_stream_id, std::uint32_t timestamp,
                                      ByteSpan payload) {
  // The limit itself is refused too: 16,777,214 bytes is the largest payload that goes out.
  if (payload.size() >= kMaxOutgoingMessage) {
    return RtmpError("rtmp.send", "The message is too large to send", EMSGSIZE);
  }
  // Reached when sending before Connect or after Close.
  if (!socket.valid()) return RtmpError("rtmp.send", kSendFailed, ENOTCONN);
  RtmpMessage message{type_id, chunk_stream_id, message_stream_id, timestamp,
                      Bytes(payload.begin(), payload.end())};
  const Bytes chunks = WriteChunks(message, output_chunk_size);
  return SendAll(chunks);
}

// Encodes the name, the transaction id and then the arguments, in that order. The command object
// that RTMP expects third must be the first argument.
Status RtmpClient::State::SendCommand(const char* name, std::uint32_t message_stream_id,
                                      std::initializer_list<AmfValue> arguments) {
  Bytes payload;
  AmfValue(name).Encode(payload);
  AmfValue(next_transaction_id).Encode(payload);
  next_transaction_id += 1.0;
  for (const AmfValue& argument : arguments) argument.Encode(payload);
  return SendMessage(kTypeCommandAmf0, kCommandChunkStream, message_stream_id, 0, payload);
}

Status RtmpClient::State::FeedReader(ByteSpan bytes) {
  // Raw bytes, chunk headers included, since this total is what an acknowledgement reports. The
  // handshake reply itself does not pass through here.
  bytes_received += bytes.size();
  if (!reader.Feed(bytes, pending)) return RtmpError("rtmp.protocol", kMalformed);
  return {};
}

// Tries the resolved addresses in order until one connects. An address that fails makes way for
// the next, but a time-out or an abort ends the whole attempt.
Status RtmpClient::State::OpenSocket(const RtmpTarget& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(target.port);
  const int gai = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0 || list == nullptr) {
    if (list != nullptr) ::freeaddrinfo(list);
    // EAI_SYSTEM only says that the real cause is in errno.
    const int code = gai == EAI_SYSTEM ? errno : gai;
    return RtmpError("rtmp.resolve", "The server name could not be resolved", code);
  }
  // Frees the list on each return below; `list` stays usable for the loop meanwhile.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(list, &::freeaddrinfo);

  // One deadline for all addresses together, started after the name lookup.
  const std::int64_t deadline = platform::MonotonicMilliseconds() + options.connect_timeout_ms;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking mode lets connect be bounded by WaitSocket, and the send and receive loops rely
    // on it later.
    socket.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol));
    if (!socket.valid()) continue;
    if (::connect(socket.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        socket.reset();
        continue;
      }
      // Clamped so that a deadline already passed becomes a plain look at the socket, not a
      // negative wait.
      const std::int64_t left = std::max<std::int64_t>(0, deadline - platform::MonotonicMilliseconds());
      const int ready = WaitSocket(POLLOUT, left);
      if (ready == -2) return RtmpError("rtmp.connect", "The server could not be reached", ECANCELED);
      if (ready == 0) return RtmpError("rtmp.connect", "The server could not be reached", ETIMEDOUT);
      // Writable only means that the connection attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int so_error = 0;
      socklen_t length = sizeof so_error;
      if (ready < 0 ||
          ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 ||
          so_error != 0) {
        socket.reset();
        continue;
      }
    }
    // Turns off Nagle's delay so small messages leave at once. The result is ignored, as the
    // connection works without it.
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
  }
  return RtmpError("rtmp.connect", "The server could not be reached");
}

// Sends C0 and C1, gathers the whole reply of 3073 bytes, returns S1 as C2, and hands anything
// behind S2 to the reader.
Status RtmpClient::State::Handshake() {
  Bytes c0c1(1 + kHandshakePartSize, 0);
  c0c1[0] = kRtmpVersion;
  std::random_device device;
  std::mt19937 generator(device());
  // Bytes 1 to 8 are the time and zero fields of C1 and stay 0, so the random filler starts at
  // index 9.
  for (std::size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = static_cast<std::uint8_t>(generator());
  QUARNELO_TRY(SendAll(c0c1));

  Bytes reply;
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(options.handshake_timeout_ms);
  while (reply.size() < kHandshakeReplySize) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= limit) {
      return RtmpError("rtmp.handshake", "The server did not complete the handshake");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed);
    // The added millisecond makes up for rounding down: with 0.4 ms left the count is 0, and a
    // wait of 0 would spin until the limit.
    QUARNELO_ASSIGN_OR_RETURN(Bytes bytes, ReceiveSome(std::min<std::int64_t>(kReceiveSliceMs, left.count() + 1)));
    reply.insert(reply.end(), bytes.begin(), bytes.end());
  }
  if (reply[0] != kRtmpVersion) {
    return RtmpError("rtmp.handshake", "The server speaks an unknown RTMP version");
  }
  // C2 is an echo of S1, which lies right behind the version byte: bytes 1 to 1536 of the reply.
  QUARNELO_TRY(SendAll(ByteSpan(reply).subspan(1, kHandshakePartSize)));
  // A server may send its first control messages right behind S2.
  return FeedReader(ByteSpan(reply).subspan(kHandshakeReplySize));
}

// Alternates between Poll and short receives until `predicate` holds or the time is up. Polling
// comes before the time check, so an answer that has already arrived is still found at the limit.
// An error from Poll, such as a rejected stream, ends the wait early.
Status RtmpClient::State::WaitFor(const std::function<bool()>& predicate, std::int64_t timeout_ms,
                                  const char* name) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(timeout_ms);
  bool answered = false;
  // Remembers the result because a predicate that finds its answer also removes it from `pending`;
  // asked again, it would say no.
  const std::function<bool()> check = [&] { return answered = predicate(); };
  for (;;) {
    // Messages left behind an earlier answer are handled first, in the order they came.
    QUARNELO_TRY(Poll(&check));
    // `answered` must come first for that reason. The second call covers a Poll that had no
    // message to walk, in which case `check` never ran.
    if (answered || predicate()) return {};
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= limit) {
      std::string message = "The server did not answer: ";
      message.append(name);
      return RtmpError("rtmp.timeout", std::move(message));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed);
    QUARNELO_ASSIGN_OR_RETURN(Bytes bytes, ReceiveSome(std::min<std::int64_t>(kReceiveSliceMs, left.count() + 1)));
    if (!bytes.empty()) QUARNELO_TRY(FeedReader(bytes));
  }
}

// Decodes at most `value_count` values per message, oldest message first. `match` may get fewer
// values and must allow for that.
std::optional<std::vector<AmfValue>> RtmpClient::State::TakePending(
    std::size_t value_count, const std::function<bool(const std::vector<AmfValue>&)>& match) {
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    std::vector<AmfValue> values = DecodeValues(it->payload, value_count);
    if (match(values)) {
      // The erase invalidates `it`, so the loop cannot go on from here.
      pending.erase(it);
      return values;
    }
  }
  return std::nullopt;
}

Status RtmpClient::State::ConnectApp(const RtmpTarget& target) {
  AmfPropertyList properties;
  properties.push_back({"app", AmfValue(target.app)});
  properties.push_back({"type", AmfValue("nonprivate")});
  properties.push_back({"flashVer", AmfValue("FMLE/3.0 (ZorviQuarnelo)")});
  properties.push_back({"tcUrl", AmfValue(target.tc_url)});
  // Goes out on message stream 0, as no stream exists yet.
  QUARNELO_TRY(SendCommand("connect", 0, {AmfValue::Object(std::move(properties))}));
  bool accepted = false;
  QUARNELO_TRY(WaitFor(
      [&] {
        // "_error" is taken as an answer too, so a refusal is reported at once and not as a
        // time-out. One decoded value, the name, is enough to tell.
        auto answer = TakePending(1, [](const std::vector<AmfValue>& values) {
          return IsString(values, 0, "_result") || IsString(values, 0, "_error");
        });
        if (answer) accepted = IsString(*answer, 0, "_result");
        return answer.has_value();
      },
      options.command_timeout_ms, "connect"));
  if (!accepted) return RtmpError("rtmp.rejected", "The server refused the connection");
  return {};
}

Status RtmpClient::State::CreateStream() {
  QUARNELO_TRY(SendCommand("createStream", 0, {AmfValue()}));
  return WaitFor(
      [&] {
        // An id the message stream field cannot hold is not taken for an answer.
        const auto answer = TakePending(4, [](const std::vector<AmfValue>& values) {
          // The stream id is the fourth value, behind the name, the transaction id and the command
          // object.
          if (!IsString(values, 0, "_result") || values.size() < 4 ||
              values[3].kind() != AmfValue::Kind::kNumber) {
            return false;
          }
          const double id = values[3].number();
          // NaN fails both comparisons. The open bounds admit fractions that truncate into range:
          // 4294967295.5 becomes 4294967295, and -0.5 is raised to 0 below.
          return id > -1.0 && id < 4294967296.0;
        });
        if (answer) stream_id = static_cast<std::uint32_t>(std::trunc(std::max(0.0, (*answer)[3].number())));
        return answer.has_value();
      },
      options.command_timeout_ms, "createStream");
}

Status RtmpClient::State::Publish(const std::string& stream_key) {
  QUARNELO_TRY(SendCommand("publish", stream_id, {AmfValue(), AmfValue(stream_key), AmfValue("live")}));
  bool accepted = false;
  QUARNELO_TRY(WaitFor(
      [&] {
        // Takes the first onStatus with four values, whatever its code, as the answer; the code
        // then decides.
        const auto answer = TakePending(4, [](const std::vector<AmfValue>& values) {
          return IsString(values, 0, "onStatus") && values.size() == 4;
        });
        if (answer) {
          // A status of level "error" does not get this far: HandleMessage fails on it first, with
          // the code as its message. A missing code compares unequal and counts as refused.
          accepted = FindStringProperty(&(*answer)[3], "code") == "NetStream.Publish.Start";
        }
        return answer.has_value();
      },
      options.command_timeout_ms, "publish"));
  if (!accepted) return RtmpError("rtmp.rejected", "The server did not accept the publish");
  return {};
}

// Answers pings, records the window size, fails on an error status and moves other commands into
// `kept`. The remaining types are dropped; the reader has already applied Set Chunk Size by then.
Status RtmpClient::State::HandleMessage(RtmpMessage& message, std::vector<RtmpMessage>& kept) {
  const Bytes& payload = message.payload;
  switch (message.type_id) {
    case kTypeUserControl:
      // Event type 6 is a ping request: 2 bytes of type and 4 of timestamp, hence at least 6
      // bytes. The reply is the same payload with type 7.
      if (payload.size() >= 6 && payload[0] == 0x00 && payload[1] == 0x06) {
        Bytes response = payload;
        response[1] = 0x07;
        return SendMessage(kTypeUserControl, kControlChunkStream, 0, 0, response);
      }
      return {};
    case kTypeWindowAckSize:
      if (payload.size() >= 4) ack_window = ReadBigEndian32(payload.data());
      return {};
    case kTypeCommandAmf0: {
      const std::vector<AmfValue> values = DecodeValues(payload, 4);
      // Checked for each command, waited for or not, so a rejection in the middle of the stream
      // surfaces from the next Poll.
      if (IsString(values, 0, "onStatus")) {
        const AmfValue* info = values.size() == 4 ? &values[3] : nullptr;
        if (FindStringProperty(info, "level") == "error") {
          publishing = false;
          return RtmpError("rtmp.rejected", FindStringProperty(info, "code")
                                                .value_or("The server rejected the stream"));
        }
      }
      kept.push_back(std::move(message));
      return {};
    }
    default:
      return {};
  }
}

// Drains the socket without waiting, handles the messages in order, trims the kept commands and
// acknowledges received bytes when due. With a closed socket it still works through what is
// pending.
Status RtmpClient::State::Poll(const std::function<bool()>* answered) {
  while (socket.valid()) {
    QUARNELO_ASSIGN_OR_RETURN(Bytes bytes, ReceiveSome(0));
    if (bytes.empty()) break;
    QUARNELO_TRY(FeedReader(bytes));
  }
  // Moved out first because HandleMessage appends the kept commands to `pending` while the walk
  // goes on. Commands kept earlier are walked again and keep their place.
  std::vector<RtmpMessage> walk = std::move(pending);
  pending.clear();
  for (auto it = walk.begin(); it != walk.end(); ++it) {
    QUARNELO_TRY(HandleMessage(*it, pending));
    if (answered != nullptr && (*answered)()) {
      // The unhandled rest goes behind the kept commands, which preserves arrival order. Returning
      // here skips the trimming below, so none of it is discarded unseen; a due acknowledgement
      // waits for a later Poll.
      pending.insert(pending.end(), std::make_move_iterator(it + 1), std::make_move_iterator(walk.end()));
      return {};
    }
  }
  // Commands nobody waits for (onBWDone, later onStatus) would otherwise pile up for the whole
  // connection.
  if (pending.size() > kMaxPendingCommands) {
    // The oldest go first: with 70 pending, the first 6 are dropped.
    pending.erase(pending.begin(),
                  pending.begin() + static_cast<std::ptrdiff_t>(pending.size() - kMaxPendingCommands));
  }
  if (ack_window != 0 && bytes_received - bytes_acknowledged >= ack_window) {
    // The field has 4 bytes, so the total wraps at 2^32: after 4,294,967,301 bytes it reads 5.
    const auto low = static_cast<std::uint32_t>(bytes_received);
    const std::uint8_t ack[4] = {static_cast<std::uint8_t>(low >> 24),
                                 static_cast<std::uint8_t>(low >> 16),
                                 static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low)};
    QUARNELO_TRY(SendMessage(kTypeAcknowledgement, kControlChunkStream, 0, 0, ack));
    // Moved forward only after a successful send, so the next window counts from the total just
    // reported.
    bytes_acknowledged = bytes_received;
  }
  return {};
}

// Waits on the abort event and not in a plain sleep, so Abort ends the pause at once. Rounding
// down to milliseconds can make it return slightly early.
void RtmpClient::State::SleepUntil(std::chrono::steady_clock::time_point due) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      due - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  if (abort_event.valid()) {
    (void)abort_event.Wait(left.count());
  }
}

RtmpClient::RtmpClient(RtmpClientOptions options) : state_(std::make_unique<State>(options)) {}

RtmpClient::~RtmpClient() { Close(); }

// Can be called again on the same client, since it starts by dropping the old connection.
// `publishing` turns true only after the last step. After a failure the socket may stay open until
// Close or the next Connect.
Status RtmpClient::Connect(const RtmpTarget& target, const std::string& stream_key) {
  State& s = *state_;
  s.ResetConnection();
  if (stream_key.size() > kAmf0MaxShortString) {
    return Error("output.key", "The stream key is too long");
  }
  if (target.app.size() > kAmf0MaxShortString || target.tc_url.size() > kAmf0MaxShortString) {
    return Error("output.url", "Only rtmp:// URLs are supported");
  }
  if (!s.abort_event.valid()) {
    return RtmpError("rtmp.connect", "The server could not be reached", EMFILE);
  }
  if (s.aborted.load()) {
    return RtmpError("rtmp.connect", "The server could not be reached", ECANCELED);
  }
  QUARNELO_TRY(s.OpenSocket(target));
  QUARNELO_TRY(s.Handshake());
  const std::uint8_t chunk_size[4] = {0x00, 0x00, 0x10, 0x00};
  QUARNELO_TRY(s.SendMessage(kTypeSetChunkSize, kControlChunkStream, 0, 0, chunk_size));
  // Switched only after the announcement has gone out, which itself still uses the old size.
  s.output_chunk_size = kOutputChunkSize;
  QUARNELO_TRY(s.ConnectApp(target));
  QUARNELO_TRY(s.CreateStream());
  QUARNELO_TRY(s.Publish(stream_key));
  s.publishing = true;
  LogInfo(kComponent, "publishing", "RTMP publish accepted",
          {{"host", target.host}, {"app", RedactUrl(target.app)}});
  return {};
}

// The payload goes out unchanged on its own chunk stream. Without a socket this and the other send
// calls fail with ENOTCONN.
Status RtmpClient::SendVideo(std::uint32_t timestamp_ms, std::span<const std::uint8_t> payload) {
  return state_->SendMessage(kTypeVideo, kVideoChunkStream, state_->stream_id, timestamp_ms, payload);
}

Status RtmpClient::SendAudio(std::uint32_t timestamp_ms, std::span<const std::uint8_t> payload) {
  return state_->SendMessage(kTypeAudio, kAudioChunkStream, state_->stream_id, timestamp_ms, payload);
}

// Shares the chunk stream of the commands and always carries timestamp 0.
Status RtmpClient::SendData(std::span<const std::uint8_t> payload) {
  return state_->SendMessage(kTypeDataAmf0, kCommandChunkStream, state_->stream_id, 0, payload);
}

// Must be called regularly while publishing: sending does not read the socket, so pings,
// acknowledgements and error statuses are dealt with only here.
Status RtmpClient::Poll() { return state_->Poll(); }

// Leaves the counters and pending commands in place, so they can still be read afterwards.
void RtmpClient::Close() {
  state_->socket.reset();
  state_->publishing = false;
}

std::uint64_t RtmpClient::BytesSent() const { return state_->bytes_sent; }
bool RtmpClient::IsPublishing() const { return state_->publishing; }
std::size_t RtmpClient::PendingCommandCount() const { return state_->pending.size(); }

// The flag is stored before the event is signalled, so a thread woken by the event already sees
// it.
void RtmpClient::Abort() {
  state_->aborted.store(true);
  if (state_->abort_event.valid()) state_->abort_event.Signal();
}

// Publishes filler data for the given time at no more than about `max_kbps` and derives the speed
// from what left the send queue. It uses this client's own connection, replacing any open one and
// closing it at the end.
Result<UploadMeasurement> RtmpClient::ProbeUpload(const RtmpTarget& target,
                                                  const std::string& stream_key,
                                                  std::uint32_t duration_ms,
                                                  std::uint32_t max_kbps) {
  using Clock = std::chrono::steady_clock;
  // Both arguments are forced into range, which also keeps `max_kbps` from being 0 in the division
  // below.
  duration_ms = std::clamp<std::uint32_t>(duration_ms, 100, 10'000);
  max_kbps = std::clamp<std::uint32_t>(max_kbps, 500, 50'000);
  State& s = *state_;
  QUARNELO_TRY(Connect(target, stream_key));
  // Has to follow Connect, which puts the normal limit back.
  s.send_stall_ms = s.options.probe_send_stall_timeout_ms;

  AmfPropertyList properties;
  properties.push_back({"probe", AmfValue(std::string(16'384, 'x'))});
  const Bytes payload =
      EncodeValues({AmfValue("onTextData"), AmfValue::Object(std::move(properties))});

  const std::uint64_t sent_before = BytesSent();
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(duration_ms);
  // The body runs at least once, so there is always something to measure.
  do {
    Status status = SendData(payload);
    if (status.ok()) status = Poll();
    if (status.failed()) {
      Close();
      return std::move(status).error();
    }
    const std::uint64_t sent = BytesSent() - sent_before;
    // Bytes times 8 are bits and kbps are bits per millisecond, so the factor 8,000,000 yields
    // nanoseconds. 125,000 bytes at 1,000 kbps are due after 1,000,000,000 ns, one second.
    const Clock::time_point due =
        start + std::chrono::nanoseconds(sent * 8'000'000 / max_kbps);
    if (due < deadline && due > Clock::now()) s.SleepUntil(due);
  } while (Clock::now() < deadline && !s.aborted.load());
  // An aborted run gives an error, not a figure from a shortened measurement.
  if (s.aborted.load()) {
    Close();
    return RtmpError("rtmp.send", kSendFailed, ECANCELED);
  }

  // At least 1, as it is a divisor below.
  const auto elapsed_ms = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  const std::uint64_t bytes = BytesSent() - sent_before;
  // Bytes still in the kernel's send queue have not left: counting them would read a slow link
  // as a fast one.
  const auto queued = static_cast<std::uint64_t>(s.QueuedBytes());
  // The queue can also hold bytes sent before `sent_before` was taken, so the subtraction is
  // capped to keep it from wrapping below zero. The queue must be read before Close drops the
  // socket.
  const std::uint64_t delivered = bytes - std::min(bytes, queued);
  Close();
  UploadMeasurement measurement;
  // Bits per millisecond are kbps: 1,250,000 bytes delivered in 2,000 ms give 5,000.
  measurement.upload_kbps = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(delivered * 8 / static_cast<std::uint64_t>(elapsed_ms), max_kbps));
  measurement.duration_ms = static_cast<std::uint64_t>(elapsed_ms);
  // Includes the bytes still queued, unlike the speed above.
  measurement.bytes_sent = bytes;
  return measurement;
}

}  // namespace quarnelo::output::rtmp
