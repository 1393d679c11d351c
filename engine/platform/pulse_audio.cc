/*
 * Turns libpulse's callback-driven API into blocking calls with a deadline. A request starts an
 * asynchronous operation, then RunUntil turns the connection's main loop until a predicate holds,
 * time runs out or Cancel is called; the list callbacks fill a structure on the waiting function's
 * stack. Recording and playback open the same way: connect, look up the device, create a stream,
 * wait until it is READY. Recording then stays on its thread, pulling fragments until cancelled or
 * failed, while playback hands the stream to its writer once the opening thread is joined.
 * Teardown order matters: cancel, join, release the stream, then drop the connection.
 */
#include "platform/pulse_audio.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "platform/thread.h"

namespace quarnelo::platform {
namespace {

constexpr pa_sample_spec kEngineSpec{PA_SAMPLE_FLOAT32LE, kPulseRate, kPulseChannels};
// 480 frames at 48 kHz are 10 ms, and 480 * 8 = 3840 bytes when passed on as fragsize.
constexpr std::uint32_t kFragmentFrames = 480;
constexpr std::uint32_t kPlaybackTargetFrames = 4800;  // 100 ms

// Monotonic time, so that setting the system clock neither shortens nor extends a running
// deadline. Deadlines are compared against this clock only.
std::int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The number goes into the third field of Error, which ConnectWithRetry reads back as `win32` to
// tell a timeout from other failures.
Error PulseError(std::string_view stage, int error) {
  const char* text = pa_strerror(error);
  return Error(std::string(stage), text != nullptr ? text : "Unknown sound server error",
               static_cast<std::uint32_t>(error));
}

bool IsFinal(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

bool IsFinal(pa_stream_state_t state) {
  return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

// Waits for an operation until `deadline_ns`; a timed-out one is cancelled. True when it completed.
bool WaitOperation(PulseConnection& connection, pa_operation* operation, std::int64_t deadline_ns) {
  // libpulse returns a null operation when the request could not even be sent; there is nothing to
  // wait for or release.
  if (operation == nullptr) return false;
  const bool done = connection.RunUntil(deadline_ns, [operation, &connection] {
    // A lost context also ends the wait, so a server that goes away is noticed before the
    // deadline.
    return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
           IsFinal(pa_context_get_state(connection.context()));
  });
  const bool completed = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  // Cancelling guarantees that the callback will not run later. Its user pointer refers to a local
  // of the caller, which may be gone by the next time the loop is turned.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  // Consumes the caller's reference. Afterwards the caller may only test the pointer for null, as
  // NothingFound does.
  pa_operation_unref(operation);
  return completed;
}

// Why a lookup that waited with WaitOperation found nothing: a wait that ran out of time (or was
// cancelled) on a live connection is "pulse.stream_connect" PA_ERR_TIMEOUT, anything else no such
// device, with `not_found` as its number. `operation` is only compared with null.
Error NothingFound(const PulseConnection& connection, const pa_operation* operation, bool completed,
                   int not_found) {
  // Three cases fall through to "no device": a request that was never sent, one that completed
  // without a result, and a context that has failed or ended.
  if (operation != nullptr && !completed && !IsFinal(pa_context_get_state(connection.context()))) {
    return PulseError("pulse.stream_connect", PA_ERR_TIMEOUT);
  }
  return PulseError("pulse.no_device", not_found);
}

std::string PropText(pa_proplist* properties, const char* key) {
  const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
  return value != nullptr ? value : "";
}

// Works for both pa_sink_info and pa_source_info because the fields read here have the same names
// in each. The text is copied into strings since the info is only valid during the callback, and
// null becomes empty because a std::string must not be built from null.
template <typename Info>
PulseDevice DeviceOf(const Info& info) {
  PulseDevice device;
  device.name = info.name != nullptr ? info.name : "";
  device.description = info.description != nullptr ? info.description : "";
  device.product_name = PropText(info.proplist, "device.product.name");
  device.channels = info.sample_spec.channels;
  device.sample_rate = info.sample_spec.rate;
  return device;
}

// Collects list entries (or one entry of a by-name query) into a vector.
struct Collected {
  std::vector<PulseDevice> devices;
  std::vector<std::string> monitor_sources;  // sinks: the monitor source of each
  bool ended = false;                         // the server sent its end of list (eol > 0)
};

// Called once per entry with eol 0, then once more with a null info: eol is positive at the end of
// the list and negative on an error. Testing eol first therefore keeps the null info from being
// dereferenced, and `ended` stays false after an error, so ListPulseDevices discards a partial
// list.
void OnSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* out = static_cast<Collected*>(user);
  if (eol != 0) {
    out->ended = eol > 0;
    return;
  }
  // Both vectors grow together, so an index valid in one is valid in the other;
  // PulseRecordStream::Open relies on this when it takes the front of each.
  out->devices.push_back(DeviceOf(*info));
  out->monitor_sources.emplace_back(info->monitor_source_name != nullptr ? info->monitor_source_name
                                                                         : "");
}

void OnSource(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* out = static_cast<Collected*>(user);
  if (eol != 0) {
    out->ended = eol > 0;
    return;
  }
  PulseDevice device = DeviceOf(*info);
  // A source that is no sink's monitor carries PA_INVALID_INDEX here.
  device.monitors_sink = info->monitor_of_sink != PA_INVALID_INDEX;
  out->devices.push_back(std::move(device));
}

void OnServer(pa_context*, const pa_server_info* info, void* user) {
  auto* out = static_cast<PulseDeviceList*>(user);
  // A failed query arrives as null info. The defaults then stay empty, which callers treat as
  // "none named".
  if (info == nullptr) return;
  out->default_sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
  out->default_source = info->default_source_name != nullptr ? info->default_source_name : "";
}

// Creates a stream in the engine format on `connection`, or "pulse.stream_new".
Result<pa_stream*> NewEngineStream(PulseConnection& connection, const char* name) {
  // The null channel map selects the library's default map for the spec's two channels.
  pa_stream* stream = pa_stream_new(connection.context(), name, &kEngineSpec, nullptr);
  if (stream == nullptr) return PulseError("pulse.stream_new", connection.LastError());
  return stream;
}

// Waits until `stream` is READY by `deadline_ns`; "pulse.stream_connect" with the server's reason
// otherwise.
Status WaitStreamReady(PulseConnection& connection, pa_stream* stream, std::int64_t deadline_ns) {
  const bool settled = connection.RunUntil(deadline_ns, [stream] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || IsFinal(state);
  });
  // RunUntil returns false for a cancel or a loop failure as well, so those are reported as a
  // timeout too.
  if (!settled) return PulseError("pulse.stream_connect", PA_ERR_TIMEOUT);
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return PulseError("pulse.stream_connect", connection.LastError());
  }
  return {};
}

// Takes the pointer by reference and clears it, so a second call does nothing. Call it while the
// connection still exists and no other thread is turning the loop.
void ReleaseStream(pa_stream*& stream) {
  if (stream == nullptr) return;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

}  // namespace

std::int64_t PulseDeadline() {
  // The cast makes the product 64-bit: 2000 ms gives 2,000,000,000 ns, already close to the limit
  // of a 32-bit int.
  return NowNs() + static_cast<std::int64_t>(kPulseDeadlineMs) * 1'000'000;
}

// ---------------------------------------------------------------------------------------------
// Connection

Result<std::unique_ptr<PulseConnection>> PulseConnection::Create(const char* client_name) {
  // Owned from the start, so an early return below destroys the half-built object; the destructor
  // checks the loop and the context for null for that reason.
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->client_name_ = client_name;
  connection->loop_ = pa_mainloop_new();
  if (connection->loop_ == nullptr) return PulseError("pulse.main_loop", PA_ERR_INTERNAL);
  pa_mainloop_api* api = pa_mainloop_get_api(connection->loop_);
  if (!connection->NewContext()) return PulseError("pulse.main_loop", PA_ERR_INTERNAL);
  Result<EventFd> cancel =
      EventFd::Create("pulse.main_loop", "The sound server connection could not be made");
  if (cancel.failed()) return std::move(cancel).error();
  connection->cancel_event_ = std::move(cancel).value();
  // Nothing to do when it fires: the loop returns from its poll and the waits see the flag.
  if (api->io_new(api, connection->cancel_event_.fd(), PA_IO_EVENT_INPUT,
                  [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {},
                  nullptr) == nullptr) {
    return PulseError("pulse.main_loop", PA_ERR_INTERNAL);
  }
  return connection;
}

Status PulseConnection::Connect(std::int64_t deadline_ns) {
  // This only starts the connection attempt. The state changes happen while RunUntil turns the
  // loop.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return PulseError("pulse.connect", LastError());
  }
  pa_context* context = context_;
  const bool settled = RunUntil(deadline_ns, [context] {
    const pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || IsFinal(state);
  });
  if (!settled) return PulseError("pulse.connect", PA_ERR_TIMEOUT);
  if (pa_context_get_state(context) != PA_CONTEXT_READY) {
    return PulseError("pulse.connect", LastError());
  }
  return {};
}

// Replaces the context, so a pointer obtained from context() earlier is no longer valid; callers
// fetch it after connecting. If creation fails, context_ is null, which the destructor and
// LastError both handle.
bool PulseConnection::NewContext() {
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  context_ = pa_context_new(pa_mainloop_get_api(loop_), client_name_.c_str());
  return context_ != nullptr;
}

Status PulseConnection::ConnectWithRetry(std::int64_t& deadline_ns) {
  Status connected = Connect(deadline_ns);
  // A cancelled Connect also reports PA_ERR_TIMEOUT, hence the separate check; without it a
  // cancelled open would go on to build a new context.
  if (connected.ok() || connected.error().win32 != PA_ERR_TIMEOUT || cancelled()) {
    return connected;
  }
  // A context that failed cannot connect again.
  if (!NewContext()) return PulseError("pulse.main_loop", PA_ERR_INTERNAL);
  // Written back to the caller so the lookup and stream setup get the new time as well. If the
  // first attempt uses up its 2000 ms, the rest of the open has until about 4000 ms after the
  // start.
  deadline_ns = PulseDeadline();
  return Connect(deadline_ns);
}

// The context goes before the loop it runs on. cancel_event_ is a member and is destroyed after
// this body, so its descriptor outlives the loop that watches it.
PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

bool PulseConnection::RunUntil(std::int64_t deadline_ns, const std::function<bool()>& done) {
  // The predicate is tested before the flag and the clock, so a condition that already holds
  // counts as success even when the deadline has passed.
  while (!done()) {
    if (cancelled_.load()) return false;
    // Nanoseconds to microseconds, rounded down: with less than 1 µs left the wait is over.
    const std::int64_t remaining_us = (deadline_ns - NowNs()) / 1000;
    if (remaining_us <= 0) return false;
    // The three steps are called separately because pa_mainloop_iterate can only block without
    // limit or not at all, whereas prepare takes a timeout in microseconds. The cap of
    // 1,000,000,000 keeps the value within an int; a longer wait simply polls again on the next
    // pass.
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<std::int64_t>(remaining_us, 1'000'000'000))) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      return false;
    }
  }
  return true;
}

// Repeats non-blocking passes until one dispatches nothing or fails; a failure is not reported
// here. Don't call it after Cancel: the signalled event stays readable, so each pass would find
// something to dispatch.
void PulseConnection::RunPending() {
  while (pa_mainloop_iterate(loop_, 0, nullptr) > 0) continue;
}

void PulseConnection::Cancel() {
  // The flag is set before the signal, so a wait woken by the event finds it already true.
  cancelled_.store(true);
  cancel_event_.Signal();
}

int PulseConnection::LastError() const {
  const int error = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
  // Never gives PA_OK, so an error built from this value cannot carry the number for success.
  return error != PA_OK ? error : PA_ERR_UNKNOWN;
}

// ---------------------------------------------------------------------------------------------
// Device list

void PulseListingCancel::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // The lock is held across these calls. Leave needs the same lock, so a listing cannot go on to
  // destroy its connection while it is being cancelled here.
  for (PulseConnection* connection : connections_) connection->Cancel();
}

bool PulseListingCancel::cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool PulseListingCancel::Enter(PulseConnection* connection) {
  std::lock_guard lock(mutex_);
  // Test and registration share one lock, so a Cancel either comes first and is seen here, or
  // comes later and finds the connection in the list.
  if (cancelled_) return false;
  connections_.push_back(connection);
  return true;
}

void PulseListingCancel::Leave(PulseConnection* connection) {
  std::lock_guard lock(mutex_);
  std::erase(connections_, connection);
}

Result<PulseDeviceList> ListPulseDevices(bool sinks, bool sources, PulseListingCancel* cancel) {
  const std::int64_t deadline = PulseDeadline();
  Result<std::unique_ptr<PulseConnection>> created = PulseConnection::Create("Quarnelo catalog");
  if (created.failed()) return std::move(created).error();
  PulseConnection& connection = **created;
  if (cancel != nullptr && !cancel->Enter(&connection)) {
    return PulseError("pulse.connect", PA_ERR_TIMEOUT);
  }
  // Declared after `created`, so it is destroyed first on each return path below: the connection
  // is unregistered before it is freed.
  struct Leave {
    PulseListingCancel* cancel;
    PulseConnection* connection;
    ~Leave() {
      if (cancel != nullptr) cancel->Leave(connection);
    }
  } leave{cancel, &connection};
  // A single attempt without the retry, because the caller is blocked here and the deadline covers
  // the whole listing. If connecting takes 1500 ms, the queries share the remaining 500 ms.
  QUARNELO_TRY(connection.Connect(deadline));
  pa_context* context = connection.context();

  PulseDeviceList list;
  // The result is ignored on purpose: without server info the defaults stay empty and the lists
  // are still worth fetching.
  WaitOperation(connection, pa_context_get_server_info(context, OnServer, &list), deadline);
  if (sinks) {
    Collected collected;
    // Needs both checks. The operation can also complete after an error, and only `ended` shows
    // that the list is whole.
    if (WaitOperation(connection, pa_context_get_sink_info_list(context, OnSink, &collected),
                      deadline) &&
        collected.ended) {
      list.sinks = std::move(collected.devices);
    }
  }
  if (sources) {
    Collected collected;
    if (WaitOperation(connection, pa_context_get_source_info_list(context, OnSource, &collected),
                      deadline) &&
        collected.ended) {
      list.sources = std::move(collected.devices);
    }
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Record stream

Result<std::unique_ptr<PulseRecordStream>> PulseRecordStream::Start(PulseEndpoint endpoint,
                                                                    const std::string& name,
                                                                    Callbacks callbacks) {
  const std::int64_t deadline = PulseDeadline();
  std::unique_ptr<PulseRecordStream> recorder(new PulseRecordStream());
  recorder->callbacks_ = std::move(callbacks);
  // Made on the owner's thread, before the capture thread exists, so the destructor has a
  // connection to cancel from the beginning. Creating it does not contact the server.
  QUARNELO_ASSIGN_OR_RETURN(recorder->connection_, PulseConnection::Create("Quarnelo capture"));
  PulseRecordStream* self = recorder.get();
  // Captures a raw pointer, which stays valid because the object is on the heap and its destructor
  // joins this thread. The name is copied since the caller's string may be gone by then.
  // `on_opened` can run before Start has returned.
  auto capture = [self, endpoint, name, deadline] {
    (void)RaiseThreadForAudio();
    PulseDeviceFormat format;
    const Status opened = self->Open(endpoint, name, deadline, format);
    if (self->callbacks_.on_opened) self->callbacks_.on_opened(opened, format);
    if (opened.ok()) self->Run();
  };
  QUARNELO_ASSIGN_OR_RETURN(recorder->thread_, StartThread("audio-capture", std::move(capture)));
  return recorder;
}

Status PulseRecordStream::Open(PulseEndpoint endpoint, const std::string& name,
                               std::int64_t deadline_ns, PulseDeviceFormat& format) {
  // May move deadline_ns, this function's own copy, to a later time; the waits below use the
  // updated value.
  QUARNELO_TRY(connection_->ConnectWithRetry(deadline_ns));
  pa_context* context = connection_->context();

  // The name reaches the server only as a name: the by-name lookup fails with NOENTITY for
  // anything it does not know.
  Collected found;
  pa_operation* lookup =
      endpoint == PulseEndpoint::kSinkMonitor
          ? pa_context_get_sink_info_by_name(context, name.c_str(), OnSink, &found)
          : pa_context_get_source_info_by_name(context, name.c_str(), OnSource, &found);
  const bool completed = WaitOperation(*connection_, lookup, deadline_ns);
  if (found.devices.empty()) {
    return NothingFound(*connection_, lookup, completed, connection_->LastError());
  }
  const PulseDevice& device = found.devices.front();
  // The server may resolve the text to a device with another name, so the reply is compared with
  // what was asked for.
  if (device.name != name || (endpoint == PulseEndpoint::kSource && device.monitors_sink)) {
    return PulseError("pulse.no_device", PA_ERR_NOENTITY);
  }
  // Filled in only once the device is accepted; an earlier failure reports zero channels and a
  // zero rate.
  format = PulseDeviceFormat{device.channels, device.sample_rate};
  const std::string source =
      endpoint == PulseEndpoint::kSinkMonitor ? found.monitor_sources.front() : name;

  Result<pa_stream*> stream = NewEngineStream(*connection_, "Quarnelo capture");
  if (stream.failed()) return std::move(stream).error();
  // Stored at once, so the destructor releases the stream whichever later step fails.
  stream_ = *stream;
  pa_buffer_attr attributes{};
  // A value of -1 leaves the choice to the server. For recording only maxlength and fragsize
  // matter; the other three fields apply to playback.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = kFragmentFrames * kPulseFrameBytes;
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
  // PA_STREAM_ADJUST_LATENCY asks the server to fit the device's own latency to fragsize, rather
  // than only cutting its data into pieces of that size.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, source.c_str(), &attributes, flags) < 0) {
    return PulseError("pulse.stream_connect", connection_->LastError());
  }
  return WaitStreamReady(*connection_, stream_, deadline_ns);
}

void PulseRecordStream::Run() {
  while (!connection_->cancelled() && !failed_) {
    // Blocks with no timeout. Incoming data, a state change or the cancel event ends the wait.
    if (pa_mainloop_iterate(connection_->loop(), 1, nullptr) < 0) {
      if (!connection_->cancelled()) Fail();
      break;
    }
    if (IsFinal(pa_stream_get_state(stream_)) || IsFinal(pa_context_get_state(connection_->context()))) {
      // A cancel comes from the owner's destructor and is not a failure, so `on_failed` stays
      // silent for it.
      if (!connection_->cancelled()) Fail();
      break;
    }
    Drain();
  }
}

void PulseRecordStream::Drain() {
  // Loops because one pass of the main loop can bring in several fragments. On error the readable
  // size is (size_t)-1, which is also above zero, so the peek below runs and reports the failure.
  while (!failed_ && pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) {
      Fail();
      return;
    }
    if (bytes == 0) return;  // nothing left, nothing to drop
    // The data belongs to libpulse until the drop below, so the callback must finish with it
    // before returning. A full fragment of 3840 bytes is passed on as 480 frames.
    if (callbacks_.on_data) callbacks_.on_data(data, bytes / kPulseFrameBytes);
    // Also needed for a hole, where data is null but bytes is not zero; without the drop the next
    // peek would return the same fragment.
    pa_stream_drop(stream_);
  }
}

void PulseRecordStream::Fail() {
  // Makes the report happen once; the flag also ends the loops in Run and Drain.
  if (failed_) return;
  failed_ = true;
  if (callbacks_.on_failed) callbacks_.on_failed();
}

PulseRecordStream::~PulseRecordStream() {
  // The cancel must precede the join, since the thread may be blocked in its loop. The connection
  // is null if Start failed to create it. Don't destroy the object from one of its callbacks: the
  // capture thread would be joining itself.
  if (connection_) connection_->Cancel();
  if (thread_.joinable()) thread_.join();
  ReleaseStream(stream_);
  connection_.reset();
}

// ---------------------------------------------------------------------------------------------
// Playback stream

Result<std::unique_ptr<PulsePlaybackStream>> PulsePlaybackStream::Open() {
  const std::int64_t deadline = PulseDeadline();
  std::unique_ptr<PulsePlaybackStream> playback(new PulsePlaybackStream());
  QUARNELO_ASSIGN_OR_RETURN(playback->connection_, PulseConnection::Create("Quarnelo monitor"));
  PulsePlaybackStream* self = playback.get();
  QUARNELO_ASSIGN_OR_RETURN(playback->opener_, StartThread("audio-monitor", [self, deadline] {
    self->open_result_ = self->Connect(deadline);
    self->open_done_.store(true);
  }));
  return playback;
}

std::optional<Status> PulsePlaybackStream::Opened() {
  if (!joined_) {
    if (!open_done_.load()) return std::nullopt;
    // The join can happen only once, hence joined_. After it, the stream and buffer_frames_ belong
    // to the calling thread.
    opener_.join();  // it has nothing left to do but return
    joined_ = true;
  }
  return open_result_;
}

Status PulsePlaybackStream::Connect(std::int64_t deadline_ns) {
  QUARNELO_TRY(connection_->ConnectWithRetry(deadline_ns));

  PulseDeviceList defaults;
  pa_operation* info = pa_context_get_server_info(connection_->context(), OnServer, &defaults);
  const bool completed = WaitOperation(*connection_, info, deadline_ns);
  if (defaults.default_sink.empty()) {
    return NothingFound(*connection_, info, completed, PA_ERR_NOENTITY);
  }

  Result<pa_stream*> stream = NewEngineStream(*connection_, "Quarnelo monitor");
  if (stream.failed()) return std::move(stream).error();
  stream_ = *stream;
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  // 4800 * 8 = 38400 bytes is a request; the server may grant another length, which is read back
  // below.
  attributes.tlength = kPlaybackTargetFrames * kPulseFrameBytes;
  attributes.prebuf = attributes.minreq = attributes.fragsize = static_cast<std::uint32_t>(-1);
  if (pa_stream_connect_playback(stream_, defaults.default_sink.c_str(), &attributes,
                                 PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
    return PulseError("pulse.stream_connect", connection_->LastError());
  }
  QUARNELO_TRY(WaitStreamReady(*connection_, stream_, deadline_ns));
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
  // The lower bound of one frame ensures that buffer_frames_ is never zero after a successful
  // open.
  if (granted == nullptr || granted->tlength < kPulseFrameBytes) {
    return PulseError("pulse.buffer_attr", connection_->LastError());
  }
  // A grant of 19200 bytes, for instance, gives 2400 frames.
  buffer_frames_ = static_cast<std::uint32_t>(granted->tlength / kPulseFrameBytes);
  return {};
}

std::uint32_t PulsePlaybackStream::QueuedFrames() {
  // Takes in the server's latest requests for data first; otherwise the writable size would be out
  // of date.
  connection_->RunPending();
  // Reporting a full buffer tells the writer that there is no room, so it has no cause to write to
  // a stream that is not ready.
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return buffer_frames_;
  const std::size_t writable = pa_stream_writable_size(stream_);
  if (writable == static_cast<std::size_t>(-1)) return buffer_frames_;
  // The server can ask for more than the buffer length, and the clamp keeps the unsigned
  // subtraction below from wrapping. With 4800 frames of buffer, 7680 writable bytes are 960 free
  // frames, so 3840 are queued; 5000 free frames count as 4800, so 0 are queued.
  const std::size_t free_frames = std::min<std::size_t>(writable / kPulseFrameBytes, buffer_frames_);
  return buffer_frames_ - static_cast<std::uint32_t>(free_frames);
}

bool PulsePlaybackStream::Queue(const float* samples, std::size_t frames) {
  // With a null free callback the library copies the samples, so the caller may reuse its buffer
  // on return. The result covers only this call, not whether the data was played.
  const bool queued = pa_stream_write(stream_, samples, frames * kPulseFrameBytes, nullptr, 0,
                                      PA_SEEK_RELATIVE) == 0;
  connection_->RunPending();  // the loop sends it: else it would wait for the next write
  return queued;
}

PulsePlaybackStream::~PulsePlaybackStream() {
  if (connection_) connection_->Cancel();
  // Not joinable if Opened has already joined it or if the thread never started. Otherwise the
  // cancel above makes the open give up, so the join is short.
  if (opener_.joinable()) opener_.join();
  ReleaseStream(stream_);
  connection_.reset();
}

}  // namespace quarnelo::platform
