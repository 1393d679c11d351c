// The sound server behind the engine's audio devices: a thin layer over the PulseAudio client
// library (libpulse), which also speaks to PipeWire's PulseAudio server.
//
// Every object here owns its own non-threaded main loop and server connection; nothing is shared
// between objects, so each may live on a different thread. Connections never start a sound server
// (PA_CONTEXT_NOAUTOSPAWN) and find the server the library's usual way (PULSE_SERVER, else the
// socket under XDG_RUNTIME_DIR). Every wait for the server has a deadline: a whole open
// (connection, device lookup, stream ready) shares one of kPulseDeadlineMs, so a hung or slow
// server fails the open with PA_ERR_TIMEOUT instead of stalling the caller. The streams open on
// threads of their own: the thread that creates or destroys one never waits for the server. So
// an open whose connection timed out tries it once more with a fresh deadline before the server
// counts as missing: a server that is merely slow, as on a loaded machine, gives its real answer,
// and a hung one costs two deadlines of a thread nothing waits for.
//
// Errors carry the failing stage as their code and the PulseAudio error number (PA_ERR_*) as
// their Windows code; callers map them to their own codes:
//   "pulse.main_loop"     the main loop or the context could not be created
//   "pulse.connect"       no server answered, or the connection failed
//   "pulse.stream_new"    the stream object could not be created
//   "pulse.no_device"     the server knows no device of that name (PA_ERR_NOENTITY, or
//                          PA_ERR_INVALID for a text that cannot be a name), or has no default sink
//   "pulse.stream_connect" the stream never became ready, or a lookup timed out
//   "thread.start"        the stream's thread could not start
//   "pulse.buffer_attr"   the server granted no buffer attributes
// The message is the library's own text for the error number.
//
// Thread-safety: see each class.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/event_fd.h"

struct pa_context;
struct pa_mainloop;
struct pa_stream;

namespace quarnelo::platform {

inline constexpr int kPulseDeadlineMs = 2000;
// The engine format on the wire: float32le, 48 kHz, stereo; one frame is 8 bytes.
inline constexpr std::uint32_t kPulseRate = 48'000;
inline constexpr std::uint32_t kPulseChannels = 2;
inline constexpr std::size_t kPulseFrameBytes = 8;

// One server connection with its main loop. Not thread-safe: one thread drives it at a time;
// only `Cancel` may be called from another thread.
class PulseConnection {
 public:
  // A connection object that has not reached the server yet. Failure: "pulse.main_loop".
  [[nodiscard]] static Result<std::unique_ptr<PulseConnection>> Create(const char* client_name);
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  // Disconnects; the server forgets this client.
  ~PulseConnection();

  // Reaches the server by `deadline_ns`. Success: the READY state. Failure: "pulse.connect"
  // (PA_ERR_TIMEOUT when the deadline passed or the connection was cancelled).
  [[nodiscard]] Status Connect(std::int64_t deadline_ns);
  // For an open that runs off its caller's thread: a connection that timed out (not one the
  // server refused, nor a cancelled one) is made once more on a fresh context with a fresh
  // deadline, which is stored in `deadline_ns` for the rest of the open. Success and failure as
  // Connect's.
  [[nodiscard]] Status ConnectWithRetry(std::int64_t& deadline_ns);

  pa_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Runs the loop until `done` is true (true), or the deadline passes, the loop fails or the
  // connection is cancelled (false).
  bool RunUntil(std::int64_t deadline_ns, const std::function<bool()>& done);
  // Dispatches whatever is pending without blocking.
  void RunPending();
  // The context's last error number (PA_ERR_*), PA_ERR_UNKNOWN when it has none.
  [[nodiscard]] int LastError() const;

  // Any thread: every wait of this connection, running or to come, gives up at once.
  void Cancel();
  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }

 private:
  PulseConnection() = default;
  [[nodiscard]] bool NewContext();

  std::string client_name_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::atomic<bool> cancelled_{false};
  // Watched by the loop, signalled by Cancel: unlike pa_mainloop_wakeup, which a loop that is not
  // polling yet never sees, it stays readable, so no later poll can sleep through a cancel.
  EventFd cancel_event_;
};

// Deadline for a server wait (or a whole open) started now.
[[nodiscard]] std::int64_t PulseDeadline();

struct PulseDevice {
  std::string name;          // the server's name of the sink or source
  std::string description;   // empty when it has none
  std::string product_name;  // property "device.product.name"; empty when it has none
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool monitors_sink = false;  // a source that is the monitor of a sink
};

struct PulseDeviceList {
  std::string default_sink;    // empty when the server names none
  std::string default_source;  // empty when the server names none
  std::vector<PulseDevice> sinks;    // server order
  std::vector<PulseDevice> sources;  // server order, monitors included
};

// Ends listings in progress from another thread. Thread-safe.
class PulseListingCancel {
 public:
  // Every listing given this object, running or to come, gives up at once.
  void Cancel();
  [[nodiscard]] bool cancelled();

 private:
  friend Result<PulseDeviceList> ListPulseDevices(bool, bool, PulseListingCancel*);
  // False when the listing must not start; else `connection` is cancelled by Cancel until Leave.
  bool Enter(PulseConnection* connection);
  void Leave(PulseConnection* connection);

  std::mutex mutex_;
  bool cancelled_ = false;                     // guarded by mutex_
  std::vector<PulseConnection*> connections_;  // guarded by mutex_
};

// Lists what the server has, on a connection of its own, within one deadline of kPulseDeadlineMs
// for the whole listing (connect, server info, sinks, sources), so a server that connects and
// then stops answering holds the caller no longer. Success: the lists asked for (a list that fails
// or is not complete by the deadline is left empty; so are the defaults when the server info
// fails). Failure: "pulse.main_loop" or "pulse.connect" (PA_ERR_TIMEOUT also when `cancel`, if
// given, was cancelled before the connection was made). Any thread; calls share nothing.
[[nodiscard]] Result<PulseDeviceList> ListPulseDevices(bool sinks, bool sources,
                                                       PulseListingCancel* cancel = nullptr);

// What a record stream captures.
enum class PulseEndpoint {
  kSinkMonitor,  // a sink's output, recorded from the monitor source its info names
  kSource,       // a source (an input device)
};

// The device's own sample spec, as the server reports it.
struct PulseDeviceFormat {
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// A record stream on its own connection, opened and then driven by a thread "audio-capture" that
// runs with the scheduling of an audio thread (RaiseThreadForAudio, platform/thread.h).
// Delivery, all on the capture thread: `on_opened(status, format)` once when the open ends (after
// a failure the thread ends); `on_data(bytes, frames)` for every fragment the server hands over
// (bytes null for a hole the server reports as silence; bytes may be unaligned); `on_failed()` once
// when the stream or the connection fails while running (the thread then ends).
//
// Only a device's own name opens it: the server also answers for an index or an alias such as
// "@DEFAULT_SOURCE@", and every sink's monitor is a source too, so a text that resolves to another
// name, or a kSource name that is a sink's monitor, fails as "pulse.no_device" (PA_ERR_NOENTITY).
// One device therefore has one name here, and two tracks that differ in name record different
// devices.
//
// The stream is float32le 48 kHz stereo with 480-frame fragments, and never moved by the server to
// another device (PA_STREAM_DONT_MOVE): a device that vanishes fails the stream instead.
//
// Thread-safety: Start and the destructor run on the owner's thread and never wait for the server;
// the callbacks run on the capture thread until the destructor has joined it.
class PulseRecordStream {
 public:
  struct Callbacks {
    std::function<void(const Status& opened, PulseDeviceFormat format)> on_opened;
    std::function<void(const void* bytes, std::size_t frames)> on_data;
    std::function<void()> on_failed;
  };

  // Starts the capture thread, which connects, finds the device and opens the stream within one
  // deadline of kPulseDeadlineMs from now, reports the outcome through `on_opened` (NOENTITY for an
  // unknown name) and then records. Failure: "pulse.main_loop" or "thread.start"; nothing runs.
  [[nodiscard]] static Result<std::unique_ptr<PulseRecordStream>> Start(PulseEndpoint endpoint,
                                                                         const std::string& name,
                                                                         Callbacks callbacks);
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;
  // Cancels the connection (an open in progress gives up at once), joins the thread, then leaves
  // the server.
  ~PulseRecordStream();

 private:
  PulseRecordStream() = default;
  [[nodiscard]] Status Open(PulseEndpoint endpoint, const std::string& name,
                            std::int64_t deadline_ns, PulseDeviceFormat& format);
  void Run();
  void Drain();
  void Fail();

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;  // capture thread until joined
  Callbacks callbacks_;
  bool failed_ = false;  // capture thread only
  std::thread thread_;
};

// A playback stream to the default sink, float32le 48 kHz stereo, asking for 100 ms of buffer.
// It opens on a short-lived thread "audio-monitor"; once open it is driven only by the thread that
// writes to it (no thread of its own): `QueuedFrames` and `Queue` run the loop without blocking.
// Not thread-safe apart from that hand-over, which `Opened` makes.
class PulsePlaybackStream {
 public:
  // Starts the opening thread: connection, default sink and a playing stream within one deadline
  // of kPulseDeadlineMs from now. Success: the stream, still opening. Failure: "pulse.main_loop"
  // or "thread.start"; nothing runs.
  [[nodiscard]] static Result<std::unique_ptr<PulsePlaybackStream>> Open();
  PulsePlaybackStream(const PulsePlaybackStream&) = delete;
  PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;
  // Cancels an open in progress (it gives up at once), joins the opening thread, leaves the
  // server.
  ~PulsePlaybackStream();

  // Never waits: nullopt while the open runs; then the same answer every time: success (the stream
  // plays and holds `buffer_frames()` frames, the length the server granted) or the open's error
  // (NOENTITY when the server has no default sink).
  [[nodiscard]] std::optional<Status> Opened();

  // REQUIRES: Opened() gave success.
  std::uint32_t buffer_frames() const { return buffer_frames_; }
  // Frames still queued in the server's buffer after running the loop once; buffer_frames() when
  // the stream is not writable (failed) or the server's answer is unknown. REQUIRES: as above.
  [[nodiscard]] std::uint32_t QueuedFrames();
  // Queues the first `frames` frames of interleaved stereo floats and sends them to the server
  // without blocking; false when the server refused.
  // REQUIRES: as above.
  bool Queue(const float* samples, std::size_t frames);

 private:
  PulsePlaybackStream() = default;
  [[nodiscard]] Status Connect(std::int64_t deadline_ns);

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::uint32_t buffer_frames_ = 0;
  std::thread opener_;
  std::atomic<bool> open_done_{false};  // set by the opening thread after open_result_
  Status open_result_;                  // written by the opening thread before open_done_
  bool joined_ = false;                 // owner's thread only
};

}  // namespace quarnelo::platform
