#include "ipc/pipe_session.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/shutdown_signal.h"
#include "ipc/dispatcher.h"
#include "ipc/frame_codec.h"
#include "platform/poll.h"
#include "platform/thread.h"
#include "platform/unix_socket.h"

namespace quarnelo::ipc {
namespace {

constexpr std::string_view kComponent = "ipc.pipe_server";
// Pause between two looks at the socket's unread count while flushing.
constexpr std::int64_t kFlushPollMs = 2;

enum class WaitOutcome { kReady, kStopped, kFailed, kTimedOut };

// Waits for `events` on `fd` or for the stop event, at most `timeout_ms` (negative: no limit);
// the socket wins when both are ready.
WaitOutcome WaitSocket(int fd, short events, const platform::EventFd& stop,
                       std::int64_t timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
  const int ready = platform::PollFor(fds, timeout_ms);
  if (ready < 0) return WaitOutcome::kFailed;
  if (ready == 0) return WaitOutcome::kTimedOut;
  if (fds[0].revents != 0) return WaitOutcome::kReady;
  return WaitOutcome::kStopped;
}

nlohmann::ordered_json SessionField(std::uint64_t id) { return {{"session_id", id}}; }

}  // namespace

Result<std::shared_ptr<PipeSession>> PipeSession::Create(std::uint64_t id,
                                                         platform::UniqueFd socket,
                                                         ControlDispatcher* dispatcher,
                                                         ShutdownSignal* shutdown,
                                                         SessionLimits limits) {
  auto stop = platform::EventFd::Create("ipc.session_event", "Could not create a session event");
  if (stop.failed()) return std::move(stop).error();
  return std::shared_ptr<PipeSession>(new PipeSession(id, std::move(socket), std::move(stop).value(),
                                                      dispatcher, shutdown, limits));
}

PipeSession::PipeSession(std::uint64_t id, platform::UniqueFd socket, platform::EventFd stop,
                         ControlDispatcher* dispatcher, ShutdownSignal* shutdown,
                         SessionLimits limits)
    : id_(id),
      socket_(std::move(socket)),
      stop_(std::move(stop)),
      dispatcher_(dispatcher),
      shutdown_(shutdown),
      limits_(limits),
      reply_limit_(std::max<std::uint64_t>(1, limits.queue_limit / 2)) {}

PipeSession::~PipeSession() { Close(); }

Status PipeSession::Start() {
  std::shared_ptr<PipeSession> self = weak_from_this().lock();
  if (!self) return Error("ipc.session_start", "A session must be owned by a shared pointer");
  std::lock_guard<std::mutex> lock(threads_mutex_);
  const std::string suffix = std::to_string(id_);
  auto reader = platform::StartThread("ipc-read-" + suffix, [self] { self->ReadLoop(); });
  if (reader.failed()) {
    finished_.store(true, std::memory_order_release);
    return std::move(reader).error();
  }
  reader_ = std::move(reader).value();
  auto writer = platform::StartThread("ipc-write-" + suffix, [self] { self->WriteLoop(); });
  if (writer.failed()) {
    // The reader ends at once once closing is set; it then marks the session finished.
    SignalClose();
    return std::move(writer).error();
  }
  writer_ = std::move(writer).value();
  return {};
}

bool PipeSession::Enqueue(OutboundFrame frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_.load(std::memory_order_acquire) || queue_.size() >= limits_.queue_limit) return false;
    queue_.push_back(std::move(frame));
  }
  wake_.notify_one();
  return true;
}

bool PipeSession::EnqueueEvent(std::span<const std::uint8_t> bytes) {
  OutboundFrame frame;
  frame.bytes.assign(bytes.begin(), bytes.end());
  return Enqueue(std::move(frame));
}

void PipeSession::SignalClose() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_.store(true, std::memory_order_release);
  }
  stop_.Signal();
  wake_.notify_all();
  space_.notify_all();
}

void PipeSession::Close() {
  SignalClose();
  std::thread reader;
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    reader = std::move(reader_);
    writer = std::move(writer_);
  }
  JoinUnlessSelf(reader);
  JoinUnlessSelf(writer);
  socket_.reset();
}

void PipeSession::JoinUnlessSelf(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // the last owner let go on this very thread; it ends right after
  } else {
    thread.join();
  }
}

std::size_t PipeSession::PendingFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + (in_flight_ ? 1 : 0);
}

void PipeSession::ReadLoop() {
  std::vector<std::uint8_t> buffer(kSessionReadBufferBytes);
  FrameDecoder decoder;
  SessionState state;
  const std::int64_t handshake_deadline =
      platform::MonotonicMilliseconds() + limits_.handshake_timeout_ms;
  bool maybe_more = false;  // the last read filled the buffer: read again before waiting
  while (!closing_.load(std::memory_order_acquire)) {
    std::int64_t received = 0;
    bool timed_out = false;
    if (!ReadOnce(buffer, state.handshaken ? -1 : handshake_deadline, maybe_more, received,
                  timed_out)) {
      break;
    }
    if (timed_out || (!state.handshaken && platform::MonotonicMilliseconds() >= handshake_deadline)) {
      // An idle or trickling connection would otherwise hold one of the few slots for ever.
      LogWarn(kComponent, "handshake_timeout",
              "Closing a client that did not complete the handshake in time", SessionField(id_));
      break;
    }
    if (received == 0) continue;  // woken without data; look again
    decoder.Append(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)));
    if (!DrainDecoder(decoder, state)) break;
  }
  EndReader();
}

bool PipeSession::ReadOnce(std::span<std::uint8_t> buffer, std::int64_t deadline_ms,
                           bool& maybe_more, std::int64_t& received, bool& timed_out) {
  received = 0;
  if (!maybe_more) {
    // Waiting first spares the read that would only say EAGAIN after every request.
    const std::int64_t wait_ms =
        deadline_ms < 0 ? -1
                        : std::max<std::int64_t>(0, deadline_ms - platform::MonotonicMilliseconds());
    const WaitOutcome outcome = WaitSocket(socket_.get(), POLLIN, stop_, wait_ms);
    timed_out = outcome == WaitOutcome::kTimedOut;
    if (outcome != WaitOutcome::kReady) return timed_out;
  }
  received = platform::ReceiveSome(socket_.get(), buffer);
  if (received > 0) {
    maybe_more = static_cast<std::size_t>(received) == buffer.size();
    return true;
  }
  if (received == 0) return false;  // the client closed its end
  const int error_number = errno;
  received = 0;
  if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
    maybe_more = false;
    return true;
  }
  if (!platform::IsPeerGone(error_number)) {
    LogWarn(kComponent, "read_failed", "A client read failed",
            {{"session_id", id_}, {"win32", static_cast<std::uint32_t>(error_number)}});
  }
  return false;
}

bool PipeSession::DrainDecoder(FrameDecoder& decoder, SessionState& state) {
  control::v1::Envelope request;
  for (;;) {
    // Until the handshake only a ClientHello is of use: a larger frame is refused unparsed.
    const FrameDecodeResult decoded =
        decoder.Next(request, state.handshaken ? kMaxFramePayloadBytes : kMaxPreHandshakePayloadBytes);
    if (decoded.status == FrameDecodeStatus::kNeedMoreData) {
      // The burst is handled: its replies leave together before the reader waits again.
      if (direct_owned_ && !SendDirect()) return false;
      return !closing_.load(std::memory_order_acquire);
    }
    if (IsFrameDecodeError(decoded.status)) {
      LogWarn(kComponent, "bad_frame", "Closing a client that sent an invalid frame",
              {{"session_id", id_},
               {"frame_status", std::string(FrameDecodeStatusName(decoded.status))},
               {"declared_length", decoded.declared_length}});
      DispatchResult reply;
      reply.reply = ControlDispatcher::MakeFrameErrorResponse(decoded.status);
      reply.close_after = true;
      QueueReply(std::move(reply), state);
      return false;
    }
    DispatchResult result = dispatcher_->Handle(request, state);
    const bool close_after = result.close_after;
    if (!QueueReply(std::move(result), state) || close_after) return false;
  }
}

bool PipeSession::QueueReply(DispatchResult result, const SessionState& state) {
  auto encoded = EncodeFrame(result.reply);
  if (encoded.failed()) {
    // Every request gets exactly one reply: one too large to send becomes an error reply.
    LogFailure(kComponent, "encode_failed", encoded.error());
    DispatchResult fallback = ControlDispatcher::MakeErrorResponse(
        result.reply.correlation_id(), control::v1::ERROR_CODE_INTERNAL,
        "The reply could not be encoded", result.close_after);
    encoded = EncodeFrame(fallback.reply);
    if (encoded.failed()) return false;
  }
  OutboundFrame frame{std::move(encoded).value(), result.close_after, result.notify_shutdown,
                      result.shutdown_reason};
  const bool plain = !frame.close_after && !frame.notify_shutdown;
  std::unique_lock<std::mutex> lock(mutex_);
  if (direct_owned_ && (!queue_.empty() || !plain)) {
    // Events queued meanwhile, or a reply the writer must flush, come after the batch so far.
    lock.unlock();
    if (!SendDirect()) return false;
    lock.lock();
  }
  if (!direct_owned_) WaitForReplySpace(lock);
  // Only a session that is closing has no room (whatever closed it wrote its own record).
  if (closing_.load(std::memory_order_acquire)) {
    lock.unlock();
    if (direct_owned_) SendDirect();
    return false;
  }
  // Set together with the queued ServerHello, so broadcasts reach this client only after it.
  if (state.handshaken) handshaken_.store(true, std::memory_order_release);
  // With nothing queued and nothing being written, this reply is next in line anyway: the
  // reader sends it itself, with the other replies of the same burst, and spares the hand-off to
  // the writer thread. A reply that ends the session or the engine still goes through the
  // writer, which waits for the client to read it.
  if (plain && queue_.empty() && (direct_owned_ || !in_flight_)) {
    in_flight_ = true;
    direct_owned_ = true;
    lock.unlock();
    direct_bytes_.insert(direct_bytes_.end(), frame.bytes.begin(), frame.bytes.end());
    return direct_bytes_.size() < kSessionReadBufferBytes || SendDirect();
  }
  queue_.push_back(std::move(frame));
  lock.unlock();
  wake_.notify_one();
  return true;
}

bool PipeSession::SendDirect() {
  std::span<const std::uint8_t> rest(direct_bytes_);
  bool failed = false;
  while (!rest.empty()) {
    const std::int64_t sent = platform::SendSome(socket_.get(), rest);
    if (sent > 0) {
      rest = rest.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    const int error_number = errno;
    if (sent < 0 && (error_number == EAGAIN || error_number == EWOULDBLOCK)) break;
    if (sent < 0 && !platform::IsPeerGone(error_number)) {
      LogWarn(kComponent, "write_failed", "A client write failed",
              {{"session_id", id_}, {"win32", static_cast<std::uint32_t>(error_number)}});
    }
    failed = true;
    break;
  }
  bool wake = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_ = false;
    direct_owned_ = false;
    if (!failed && !rest.empty()) {
      // The socket is full: the writer sends the rest, waiting as long as the stall limit allows.
      OutboundFrame remainder;
      remainder.bytes.assign(rest.begin(), rest.end());
      queue_.push_front(std::move(remainder));
    }
    // The writer waits while a frame is being written; only wake it when there is work for it.
    wake = failed || !queue_.empty() || closing_.load(std::memory_order_acquire) ||
           input_ended_.load(std::memory_order_acquire);
  }
  direct_bytes_.clear();
  if (wake) wake_.notify_one();
  if (failed) SignalClose();
  return !failed;
}

void PipeSession::WaitForReplySpace(std::unique_lock<std::mutex>& lock) {
  // Not reading meanwhile is the back-pressure: the client's own sends then wait, not its replies.
  space_.wait(lock, [this] {
    return queue_.size() < reply_limit_ || closing_.load(std::memory_order_acquire);
  });
}

void PipeSession::EndReader() {
  if (direct_owned_) SendDirect();  // replies already produced still leave, before the writer ends
  input_ended_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mutex_);  // pairs with the writer's wait
  }
  wake_.notify_all();
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    writer = std::move(writer_);
  }
  JoinUnlessSelf(writer);
  // The client sees the end of the stream now, not when the session is reaped.
  platform::ShutdownSocket(socket_.get());
  finished_.store(true, std::memory_order_release);
  LogDebug(kComponent, "session_closed", "A client session ended", SessionField(id_));
}

void PipeSession::WriteLoop() {
  for (;;) {
    OutboundFrame frame;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A frame the reader is sending itself (in_flight_) must leave before the next one.
      wake_.wait(lock, [this] {
        return !in_flight_ && (!queue_.empty() || closing_.load(std::memory_order_acquire) ||
                               input_ended_.load(std::memory_order_acquire));
      });
      if (queue_.empty()) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
      in_flight_ = true;
    }
    space_.notify_one();
    const bool written = WriteFrame(frame.bytes);
    if (written && (frame.close_after || frame.notify_shutdown)) Flush();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_flight_ = false;
    }
    if (!written) {
      SignalClose();
      return;
    }
    if (frame.notify_shutdown && shutdown_ != nullptr) shutdown_->Request(frame.shutdown_reason);
    if (frame.close_after) {
      SignalClose();
      return;
    }
  }
}

bool PipeSession::WriteFrame(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::int64_t sent = platform::SendSome(socket_.get(), bytes);
    if (sent > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent == 0) return false;
    const int error_number = errno;
    if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
      const WaitOutcome outcome =
          WaitSocket(socket_.get(), POLLOUT, stop_, limits_.write_stall_timeout_ms);
      if (outcome == WaitOutcome::kTimedOut) {
        LogWarn(kComponent, "write_timeout", "Closing a client that stopped reading",
                SessionField(id_));
      }
      if (outcome != WaitOutcome::kReady) return false;
      continue;
    }
    if (!platform::IsPeerGone(error_number)) {
      LogWarn(kComponent, "write_failed", "A client write failed",
              {{"session_id", id_}, {"win32", static_cast<std::uint32_t>(error_number)}});
    }
    return false;
  }
  return true;
}

void PipeSession::Flush() {
  const std::int64_t deadline = platform::MonotonicMilliseconds() + kFlushTimeoutMs;
  while (platform::UnreadOutgoingBytes(socket_.get()) > 0) {
    const std::int64_t left = deadline - platform::MonotonicMilliseconds();
    if (left <= 0) return;
    if (stop_.Wait(std::min(left, kFlushPollMs))) return;
  }
}

}  // namespace quarnelo::ipc
