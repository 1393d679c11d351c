// One connected client of the control pipe: a reader thread that decodes incoming frames, hands
// each request to the dispatcher and queues the encoded reply, and a writer thread that sends the
// session's bounded outbound queue in order. Replies and broadcast events leave through the same
// queue, so a client receives them in the order they were queued; every request yields exactly
// one reply. When nothing is queued and nothing is being written, the reader sends replies itself
// (the frames it would have queued are next in line anyway), those of one burst of requests in
// one send, which spares the thread hand-off on the common request-reply path; whatever the
// socket does not take at once is left to the writer.
//
// Limits that keep one client from holding a slot or the engine's memory: a connection must
// complete its handshake within the handshake time-out (else it is closed, "handshake_timeout"),
// and may send only frames a ClientHello can need (kMaxPreHandshakePayloadBytes) until then. A
// reader whose replies fill their share of the queue (half of it; the other half stays free for
// events) stops reading until the writer has sent some, so a client that pipelines requests is
// slowed down, never dropped. A writer whose socket accepts no byte for the write-stall time-out
// closes the session ("write_timeout"), so a client that stops reading frees its slot.
//
// Thread-safety: Enqueue, EnqueueEvent, SignalClose, MarkDropped, PendingFrames and the flag
// getters may run on any thread. mutex_ guards the queue and the in-flight mark (wake_ tells the
// writer a frame or the end is there, space_ tells the reader its replies fit again); the five
// flags are atomics, read without the mutex except where the queue changes (closing_ is tested
// under the mutex before every append, and handshaken_ is set under it together with the queued
// ServerHello, so no broadcast event can overtake a client's ServerHello). Lock order: the
// server's mutex may be held while mutex_ is taken, never the reverse; no lock is held while the
// dispatcher runs.
//
// Lifetime: always owned by shared pointers; each thread holds one for its whole run. Close joins
// both threads (a thread never joins itself) and closes the socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/event_fd.h"
#include "platform/unique_fd.h"

namespace quarnelo {
class ShutdownSignal;
}

namespace quarnelo::ipc {

class ControlDispatcher;
class FrameDecoder;
struct DispatchResult;
struct SessionState;

// Read buffer of a session's reader thread.
inline constexpr std::size_t kSessionReadBufferBytes = 16'384;
// How long a writer waits for the client to read a frame that ends the session or the engine.
inline constexpr std::int64_t kFlushTimeoutMs = 1'500;
// How long a connection may take to complete its handshake.
inline constexpr std::int64_t kHandshakeTimeoutMs = 10'000;
// How long a writer waits for a socket that accepts no byte before closing the session.
inline constexpr std::int64_t kWriteStallTimeoutMs = 5'000;

// What one session allows its client.
struct SessionLimits {
  std::uint64_t queue_limit = 256;  // capacity of the outbound queue, in frames
  std::int64_t handshake_timeout_ms = kHandshakeTimeoutMs;
  std::int64_t write_stall_timeout_ms = kWriteStallTimeoutMs;
};

// One queued item.
struct OutboundFrame {
  std::vector<std::uint8_t> bytes;  // the complete encoded frame
  bool close_after = false;         // after writing: flush, then close the session
  bool notify_shutdown = false;     // after writing: flush, then request the engine's shutdown
  std::int32_t shutdown_reason = 0;
};

class PipeSession : public std::enable_shared_from_this<PipeSession> {
 public:
  // Success: a session owning `socket` (non-blocking), not started. Failure
  // ("ipc.session_event", errno): the stop event could not be made; the socket is closed.
  [[nodiscard]] static Result<std::shared_ptr<PipeSession>> Create(
      std::uint64_t id, platform::UniqueFd socket, ControlDispatcher* dispatcher,
      ShutdownSignal* shutdown, SessionLimits limits);
  ~PipeSession();

  PipeSession(const PipeSession&) = delete;
  PipeSession& operator=(const PipeSession&) = delete;

  // Starts the reader, then the writer. Failure ("thread.start"): no thread of the session runs
  // and the session counts as finished.
  [[nodiscard]] Status Start();

  // Appends a frame. False (frame discarded) when the session is closing or its queue is full.
  bool Enqueue(OutboundFrame frame);
  // Enqueue for a broadcast event: a copy of `bytes`, no flags.
  bool EnqueueEvent(std::span<const std::uint8_t> bytes);

  // Sets closing, wakes both threads out of any wait. Does not wait.
  void SignalClose();
  // True for the first call only: a session is reported dropped once, however many broadcasts
  // find it full or closing before its threads end.
  bool MarkDropped() { return !dropped_.exchange(true, std::memory_order_acq_rel); }
  // SignalClose, joins both threads (except the caller's own), closes the socket.
  void Close();

  // Frames queued plus the one the writer is sending.
  [[nodiscard]] std::size_t PendingFrames() const;

  std::uint64_t id() const { return id_; }
  bool handshaken() const { return handshaken_.load(std::memory_order_acquire); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  bool closing() const { return closing_.load(std::memory_order_acquire); }

 private:
  PipeSession(std::uint64_t id, platform::UniqueFd socket, platform::EventFd stop,
              ControlDispatcher* dispatcher, ShutdownSignal* shutdown, SessionLimits limits);

  void ReadLoop();
  void WriteLoop();
  // Reads what is available, first waiting at most until `deadline_ms` (monotonic; negative: no
  // limit) for data unless `maybe_more` says the last read filled the buffer; updates
  // `maybe_more`. False when the reader must end. On time-out: true with `timed_out` set.
  bool ReadOnce(std::span<std::uint8_t> buffer, std::int64_t deadline_ms, bool& maybe_more,
                std::int64_t& received, bool& timed_out);
  // Waits until the queue has room for one more reply or the session closes.
  void WaitForReplySpace(std::unique_lock<std::mutex>& lock);
  // Decodes and handles every whole frame in the decoder; false when the reader must end.
  bool DrainDecoder(FrameDecoder& decoder, SessionState& state);
  // Encodes the reply and queues it, waiting for room first, or sends it at once when nothing is
  // queued or being written; false when the reader must end (the session is closing, or the
  // direct send failed).
  bool QueueReply(DispatchResult result, const SessionState& state);
  // REQUIRES: direct_owned_. Sends direct_bytes_ without waiting; what the socket does not take
  // goes to the front of the queue for the writer. Clears in_flight_, direct_owned_ and
  // direct_bytes_. False (session closing) when the send failed.
  bool SendDirect();
  // Waits until the client has read everything sent, at most kFlushTimeoutMs, or until stop.
  void Flush();
  bool WriteFrame(std::span<const std::uint8_t> bytes);
  void EndReader();
  void JoinUnlessSelf(std::thread& thread);

  // Constant after construction.
  const std::uint64_t id_;
  platform::UniqueFd socket_;  // closed by Close
  platform::EventFd stop_;     // wakes any wait of either thread
  ControlDispatcher* const dispatcher_;
  ShutdownSignal* const shutdown_;
  const SessionLimits limits_;
  const std::uint64_t reply_limit_;  // replies wait while the queue holds this many frames

  std::thread reader_;
  std::thread writer_;
  std::mutex threads_mutex_;  // guards starting and joining reader_ and writer_

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable space_;
  std::deque<OutboundFrame> queue_;  // guarded by mutex_
  bool in_flight_ = false;           // guarded by mutex_: a thread is writing a frame

  // Reader thread only: replies of the current burst that the reader sends itself. While
  // direct_owned_ is set the reader holds in_flight_, so the writer sends nothing meanwhile.
  std::vector<std::uint8_t> direct_bytes_;
  bool direct_owned_ = false;

  std::atomic<bool> closing_{false};
  std::atomic<bool> input_ended_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> handshaken_{false};
  std::atomic<bool> dropped_{false};
};

}  // namespace quarnelo::ipc
