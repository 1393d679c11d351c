// The sound server behind the engine's audio devices: a thin layer over the PulseAudio client
// library (libpulse), which also speaks to PipeWire's PulseAudio server.
//
// Every object here owns its own non-threaded main loop and server connection; nothing is shared
// between objects, so each may live on a different thread. Connections never start a sound server
// (PA_CONTEXT_NOAUTOSPAWN) and find the server the library's usual way (PULSE_SERVER, else the
// socket under XDG_RUNTIME_DIR). Every wait for the server has a deadline of kPulseDeadlineMs: a
// hung server fails the call with PA_ERR_TIMEOUT instead of stalling the caller.
//
// Errors carry the failing stage as their code and the PulseAudio error number (PA_ERR_*) as
// their Windows code; callers map them to their own codes:
//   "pulse.main_loop"     the main loop or the context could not be created
//   "pulse.connect"       no server answered, or the connection failed
//   "pulse.stream_new"    the stream object could not be created
//   "pulse.no_device"     the server knows no device of that name (PA_ERR_NOENTITY, or
//                          PA_ERR_INVALID for a text that cannot be a name), or has no default sink
//   "pulse.stream_connect" the stream never became ready, or a lookup timed out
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
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

struct pa_context;
struct pa_mainloop;
struct pa_stream;

namespace quarnelo::platform {

inline constexpr int kPulseDeadlineMs = 2000;
// The engine format on the wire: float32le, 48 kHz, stereo; one frame is 8 bytes.
inline constexpr std::uint32_t kPulseRate = 48'000;
inline constexpr std::uint32_t kPulseChannels = 2;
inline constexpr std::size_t kPulseFrameBytes = 8;

// One server connection with its main loop. Not thread-safe: one thread drives it at a time.
class PulseConnection {
 public:
  // Success: a connection in the READY state. Failure: "pulse.main_loop" or "pulse.connect";
  // nothing is left behind.
  [[nodiscard]] static Result<std::unique_ptr<PulseConnection>> Connect(const char* client_name);
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  // Disconnects; the server forgets this client.
  ~PulseConnection();

  pa_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // Runs the loop until `done` is true (true) or the deadline passes or the loop fails (false).
  bool RunUntil(std::int64_t deadline_ns, const std::function<bool()>& done);
  // Dispatches whatever is pending without blocking.
  void RunPending();
  // The context's last error number (PA_ERR_*), PA_ERR_UNKNOWN when it has none.
  [[nodiscard]] int LastError() const;

 private:
  PulseConnection() = default;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// Deadline for a server wait started now.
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

// Lists what the server has, on a connection of its own. Success: the lists asked for (a list
// that fails or times out is left empty; so are the defaults when the server info fails).
// Failure: "pulse.main_loop" or "pulse.connect". Any thread; calls share nothing.
[[nodiscard]] Result<PulseDeviceList> ListPulseDevices(bool sinks, bool sources);

// What a record stream captures.
enum class PulseEndpoint {
  kSinkMonitor,  // a sink's output, recorded from the monitor source its info names
  kSource,       // a source (an input device)
};

// A record stream on its own connection, driven by a thread "audio-capture". Delivery:
// `on_data(bytes, frames)` for every fragment the server hands over (bytes null for a hole the
// server reports as silence; bytes may be unaligned), `on_failed()` once when the stream or the
// connection fails while running (the thread then ends). Both run on the capture thread.
//
// The stream is float32le 48 kHz stereo with 480-frame fragments, and never moved by the server to
// another device (PA_STREAM_DONT_MOVE): a device that vanishes fails the stream instead.
//
// Thread-safety: Start and the destructor run on the owner's thread; the callbacks on the capture
// thread until the destructor has joined it.
class PulseRecordStream {
 public:
  struct Callbacks {
    std::function<void(const void* bytes, std::size_t frames)> on_data;
    std::function<void()> on_failed;
  };

  // Connects, finds the device, opens the stream and waits until it records, then starts the
  // thread. Failure: any stage's error (NOENTITY for an unknown name); nothing keeps running.
  [[nodiscard]] static Result<std::unique_ptr<PulseRecordStream>> Start(PulseEndpoint endpoint,
                                                                         const std::string& name,
                                                                         Callbacks callbacks);
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;
  // Sets the stop flag, wakes and joins the thread, then leaves the server.
  ~PulseRecordStream();

  // The device's own sample spec, read at start.
  std::uint32_t device_channels() const { return device_channels_; }
  std::uint32_t device_sample_rate() const { return device_sample_rate_; }

 private:
  PulseRecordStream() = default;
  [[nodiscard]] Status Open(PulseEndpoint endpoint, const std::string& name);
  void Run();
  void Drain();
  void Fail();

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  Callbacks callbacks_;
  std::uint32_t device_channels_ = 0;
  std::uint32_t device_sample_rate_ = 0;
  bool failed_ = false;   // capture thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A playback stream to the default sink, float32le 48 kHz stereo, asking for 100 ms of buffer.
// Driven only by the thread that writes to it (no thread of its own): `Write` runs the loop
// without blocking. Not thread-safe.
class PulsePlaybackStream {
 public:
  // Success: a playing stream whose buffer holds `buffer_frames()` frames (the length the server
  // granted). Failure: any stage's error (NOENTITY when the server has no default sink).
  [[nodiscard]] static Result<std::unique_ptr<PulsePlaybackStream>> Open();
  PulsePlaybackStream(const PulsePlaybackStream&) = delete;
  PulsePlaybackStream& operator=(const PulsePlaybackStream&) = delete;
  // Leaves the server.
  ~PulsePlaybackStream();

  std::uint32_t buffer_frames() const { return buffer_frames_; }
  // Frames still queued in the server's buffer after running the loop once; buffer_frames() when
  // the stream is not writable (failed) or the server's answer is unknown.
  [[nodiscard]] std::uint32_t QueuedFrames();
  // Queues the first `frames` frames of interleaved stereo floats; false when the server refused.
  bool Queue(const float* samples, std::size_t frames);

 private:
  PulsePlaybackStream() = default;
  [[nodiscard]] Status Connect();

  std::unique_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::uint32_t buffer_frames_ = 0;
};

}  // namespace quarnelo::platform
