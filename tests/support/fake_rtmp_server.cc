/*
 * Plays the server side of RTMP over real loopback sockets, with the client under test at the
 * other end. The server thread polls its listener and the stop event together, wraps an accepted
 * socket in a connection object and hands it to the script. Received bytes go either straight to
 * the raw readers and the handshake, or through the chunk reader into a queue of whole messages,
 * which the Serve helpers decode as AMF0 and answer. A publishing session runs in the order
 * handshake, connect, createStream, publish.
 */
#include "support/fake_rtmp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "platform/poll.h"

namespace quarnelo::test {
namespace {

using output::rtmp::AmfPropertyList;
using output::rtmp::AmfValue;
using output::rtmp::RtmpMessage;
using Ms = std::chrono::milliseconds;

platform::UniqueFd LoopbackListener(int backlog, int receive_buffer_bytes, std::uint16_t& port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("socket");
  // Set on the listener, before listen, because accepted sockets inherit the buffer size and the
  // window scale is settled during the TCP handshake.
  if (receive_buffer_bytes > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  }
  // The port stays 0 here, so bind picks a free one; getsockname below reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// The end of a read: `timeout` from now, or none for kUntilStop.
class Deadline {
 public:
  // A negative timeout such as kUntilStop means unbounded; `end_` is then just the current time
  // and is not consulted.
  explicit Deadline(Ms timeout)
      : bounded_(timeout >= Ms(0)), end_(std::chrono::steady_clock::now() + std::max(timeout, Ms(0))) {}
  [[nodiscard]] bool Passed() const { return bounded_ && std::chrono::steady_clock::now() >= end_; }
  // The time left, for a wait that has not passed its deadline; kUntilStop when unbounded.
  [[nodiscard]] Ms Left() const {
    if (!bounded_) return kUntilStop;
    // Rounds up and never goes below 1 ms: 0.4 ms left becomes 1 rather than a poll that returns
    // at once, and a deadline that slips by after Passed() cannot yield a negative wait, which
    // would mean no time-out.
    return std::max(Ms(1), std::chrono::ceil<Ms>(end_ - std::chrono::steady_clock::now()));
  }

 private:
  bool bounded_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace

// Keeps a reference to the stop event, which must outlive the connection.
FakeRtmpConnection::FakeRtmpConnection(platform::UniqueFd fd, const platform::EventFd& stop)
    : fd_(std::move(fd)), stop_(stop) {}

int FakeRtmpConnection::WaitReadable(Ms timeout) {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  const int rc = platform::PollFor(fds, timeout.count());
  if (rc <= 0 || (fds[1].revents & POLLIN) != 0) return -1;
  return 1;
}

std::optional<Bytes> FakeRtmpConnection::ReadSome(std::size_t max, Ms timeout) {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  const int rc = platform::PollFor(fds, timeout.count());
  // Stop wins even when data is waiting too. Callers tell the outcomes apart: nullopt ends the
  // read for good, empty bytes only mean that the time ran out.
  if (rc < 0 || (fds[1].revents & POLLIN) != 0) return std::nullopt;
  if (rc == 0) return Bytes{};
  Bytes bytes(max);
  const ssize_t n = ::recv(fd_.get(), bytes.data(), bytes.size(), 0);
  if (n <= 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// One deadline covers all the partial reads, so a peer trickling bytes cannot extend it. Bytes
// already taken are lost when it fails. Asking for `n - out.size()` leaves whatever follows in the
// socket for the next reader.
std::optional<Bytes> FakeRtmpConnection::ReadExact(std::size_t n, Ms timeout) {
  const Deadline deadline(timeout);
  Bytes out;
  while (out.size() < n) {
    if (deadline.Passed()) return std::nullopt;
    auto bytes = ReadSome(n - out.size(), deadline.Left());
    if (!bytes) return std::nullopt;
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

bool FakeRtmpConnection::Write(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void FakeRtmpConnection::WaitForStop() { (void)stop_.Wait(-1); }

// Waiting data has to be drained, since the end of the stream only shows once everything before it
// is read. The dropped bytes bypass `reader_`, so a later ReadMessage would lose its place in the
// chunk stream.
bool FakeRtmpConnection::WaitForClose(Ms timeout) {
  const Deadline deadline(timeout);
  for (;;) {
    if (deadline.Passed()) return false;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (platform::PollFor(fds, deadline.Left().count()) <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    std::uint8_t sink[4096];
    if (::recv(fd_.get(), sink, sizeof sink, 0) <= 0) return true;
  }
}

bool FakeRtmpConnection::AcceptHandshake(std::uint8_t version, const Bytes& extra,
                                         std::size_t reply_bytes) {
  // C0 is 1 byte and C1 is 1536. Reading exact sizes here and for C2 keeps chunks the client sends
  // right behind the handshake in the socket for ReadMessage.
  auto c0c1 = ReadExact(1537, kUntilStop);
  if (!c0c1) return false;
  c0c1_ = *c0c1;
  s1_.assign(1536, 0);
  // Leaves the first 8 bytes zero and fills the rest with a repeatable pattern: index 8 gives 56,
  // index 37 gives 259, stored as 3.
  for (std::size_t i = 8; i < s1_.size(); ++i) s1_[i] = static_cast<std::uint8_t>(i * 7);
  Bytes reply{version};
  reply.insert(reply.end(), s1_.begin(), s1_.end());
  // S2 echoes C1, so the copy skips the C0 version byte.
  reply.insert(reply.end(), c0c1_.begin() + 1, c0c1_.end());
  // The full reply is 1 + 1536 + 1536 = 3073 bytes; 1537 would drop S2 entirely. The min keeps a
  // larger value from padding with zeros, and `extra` is appended after the cut.
  reply.resize(std::min(reply.size(), reply_bytes));
  reply.insert(reply.end(), extra.begin(), extra.end());
  if (!Write(reply)) return false;
  // A client given a short reply may never send C2, so the script gets control back here and c2()
  // is left as it was.
  if (reply_bytes < 3073) return true;
  auto c2 = ReadExact(1536, kUntilStop);
  if (!c2) return false;
  c2_ = *c2;
  return true;
}

// A single read can complete several messages or none, so they queue in `ready_` and are handed
// out one by one. Queued messages are returned even when the timeout is 0.
std::optional<RtmpMessage> FakeRtmpConnection::ReadMessage(Ms timeout) {
  const Deadline deadline(timeout);
  while (ready_.empty()) {
    if (deadline.Passed()) return std::nullopt;
    auto bytes = ReadSome(65536, deadline.Left());
    if (!bytes) return std::nullopt;
    if (!reader_.Feed(*bytes, ready_)) return std::nullopt;
  }
  RtmpMessage message = std::move(ready_.front());
  ready_.erase(ready_.begin());
  received_.push_back(message);
  return message;
}

std::optional<RtmpMessage> FakeRtmpConnection::ReadMessageOfType(std::uint8_t type_id, Ms timeout) {
  const Deadline deadline(timeout);
  for (;;) {
    // An expired deadline ends the search only once the queue is empty; messages already decoded
    // are still checked, with a zero timeout.
    if (deadline.Passed() && ready_.empty()) return std::nullopt;
    auto message = ReadMessage(deadline.Passed() ? Ms(0) : deadline.Left());
    if (!message || message->type_id == type_id) return message;
  }
}

bool FakeRtmpConnection::Send(const RtmpMessage& message) {
  return Write(output::rtmp::WriteChunks(message, out_chunk_size_));
}

bool FakeRtmpConnection::SendChunkSize(std::uint32_t size) {
  const Bytes payload{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                      static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  if (!Send(RtmpMessage{1, 2, 0, 0, payload})) return false;
  // Changed only after the send, because the announcement itself must still be chunked at the old
  // size. A size of 4096 travels big-endian as 00 00 10 00.
  out_chunk_size_ = size;
  return true;
}

bool FakeRtmpConnection::SendCommand(std::initializer_list<AmfValue> values, std::uint32_t stream) {
  Bytes payload;
  for (const AmfValue& value : values) value.Encode(payload);
  return Send(RtmpMessage{20, 3, stream, 0, std::move(payload)});
}

bool FakeRtmpConnection::SendOnStatus(const std::string& level, const std::string& code,
                                      std::uint32_t stream) {
  AmfPropertyList info;
  info.push_back({"level", AmfValue(level)});
  info.push_back({"code", AmfValue(code)});
  // Transaction ID 0, as onStatus is not a reply to a numbered call.
  return SendCommand({AmfValue("onStatus"), AmfValue(0.0), AmfValue(), AmfValue::Object(std::move(info))},
                     stream);
}

// Stops at the first value that does not decode and returns those before it, so callers check the
// count before indexing.
std::vector<AmfValue> FakeRtmpConnection::Values(const RtmpMessage& m) {
  std::vector<AmfValue> values;
  std::size_t offset = 0;
  while (offset < m.payload.size()) {
    auto value = output::rtmp::DecodeAmf0Value(m.payload, offset);
    if (!value) break;
    values.push_back(std::move(value->value));
    offset = value->offset;
  }
  return values;
}

// Other message types are skipped, but the next command must be connect, or this fails without
// answering. The reply repeats the client's transaction ID from `values[1]`, which is how the
// client matches it to its call.
bool FakeRtmpConnection::ServeConnect() {
  auto message = ReadMessageOfType(20);
  if (!message) return false;
  const auto values = Values(*message);
  if (values.size() < 2 || values[0].kind() != AmfValue::Kind::kString || values[0].string() != "connect") {
    return false;
  }
  AmfPropertyList info;
  info.push_back({"code", AmfValue("NetConnection.Connect.Success")});
  return SendCommand({AmfValue("_result"), values[1], AmfValue(), AmfValue::Object(std::move(info))});
}

bool FakeRtmpConnection::ServeCreateStream(double stream_id) {
  auto message = ReadMessageOfType(20);
  if (!message) return false;
  const auto values = Values(*message);
  if (values.size() < 2 || values[0].kind() != AmfValue::Kind::kString || values[0].string() != "createStream") {
    return false;
  }
  return SendCommand({AmfValue("_result"), values[1], AmfValue(), AmfValue(stream_id)});
}

bool FakeRtmpConnection::ServePublish() {
  auto message = ReadMessageOfType(20);
  if (!message) return false;
  const auto values = Values(*message);
  if (values.empty() || values[0].kind() != AmfValue::Kind::kString || values[0].string() != "publish") {
    return false;
  }
  // Answers on the message stream the publish came in on, so it also fits a stream ID other than 1
  // given out by ServeCreateStream.
  return SendOnStatus("status", "NetStream.Publish.Start", message->message_stream_id);
}

bool FakeRtmpConnection::ServePublishSession() {
  return AcceptHandshake() && ServeConnect() && ServeCreateStream() && ServePublish();
}

FakeRtmpServer::FakeRtmpServer(Script script, FakeRtmpServerOptions options)
    : script_(std::move(script)), options_(options) {
  auto stop = platform::EventFd::Create("test.event", "eventfd");
  if (stop.failed()) throw std::runtime_error("eventfd");
  stop_ = std::move(stop).value();
  listener_ = LoopbackListener(8, options_.receive_buffer_bytes, port_);
  // Started last, because Run uses the stop event, the listener and the script at once.
  thread_ = std::thread([this] { Run(); });
}

FakeRtmpServer::~FakeRtmpServer() { Stop(); }

// The listener is closed only after the join, since the thread polls it until then. The joinable
// check lets the destructor call this again after an explicit Stop.
void FakeRtmpServer::Stop() {
  stop_.Signal();
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

output::rtmp::RtmpTarget FakeRtmpServer::Target(const std::string& app) const {
  return *output::rtmp::ParseRtmpUrl("rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app);
}

void FakeRtmpServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (platform::PollFor(fds, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) continue;
    FakeRtmpConnection session(std::move(connection), stop_);
    script_(session);
    // Counts scripts that returned early on a failed step as well. The session is destroyed after
    // this, so the count can rise before the connection closes.
    finished_.fetch_add(1);
  }
}

HangingListener::HangingListener() {
  listener_ = LoopbackListener(0, 0, port_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  // Non-blocking, so a connect that gets no answer does not stall the constructor. The sockets are
  // kept open to hold the queue full, and their local ports are noted so that WaitingConnects can
  // leave them out.
  for (int i = 0; i < 4; ++i) {
    platform::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(filler.get(), reinterpret_cast<sockaddr*>(&local), &length);
    filler_ports_.push_back(ntohs(local.sin_port));
    fillers_.push_back(std::move(filler));
  }
  // A backlog of 0 is full with one connection queued, which makes the listener readable; from
  // then on the kernel drops every new SYN.
  pollfd queued{listener_.get(), POLLIN, 0};
  if (platform::PollFor(std::span(&queued, 1), 60'000) != 1) throw std::runtime_error("filler connect");
}

std::size_t HangingListener::WaitingConnects() const {
  // The code for SYN-SENT in the kernel's table: a connect that has had no answer yet.
  constexpr std::string_view kSynSent = "02";
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t waiting = 0;
  while (std::getline(table, line)) {
    // "  sl  local_address rem_address   st ...", addresses as HEXADDR:HEXPORT
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != kSynSent) continue;
    // Takes the hex digits after the colon, so 0100007F:1F90 gives port 8080.
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(remote) != port_) continue;
    if (std::find(filler_ports_.begin(), filler_ports_.end(), port_of(local)) != filler_ports_.end()) continue;
    ++waiting;
  }
  return waiting;
}

// Binds a listener to learn a free port, then closes it at the end of the inner block. Nothing
// reserves the port afterwards, so use it promptly.
std::uint16_t UnusedLoopbackPort() {
  std::uint16_t port = 0;
  { platform::UniqueFd probe = LoopbackListener(1, 0, port); }
  return port;
}

}  // namespace quarnelo::test
