/*
 * Runs one plug-in filter in a separate host process and exchanges frames with it through shared
 * memory and two eventfds. Start checks its arguments, reserves a host slot and lets Launch build
 * the exchange and spawn the host; SubmitFrame then writes a frame and signals the host, and Poll
 * turns the host's exit, its answers and the deadlines into results. All state sits in Impl.
 * Failures after launch end in Fail, and both Fail and Stop pass the process, mapping and events
 * to the supervisor through GiveBackHost, so no call here waits for a host to die.
 */
#include "plugin/plugin_filter_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/clock.h"
#include "core/process.h"
#include "core/text.h"
#include "platform/shared_memory.h"
#include "platform/spawn.h"
#include "plugin/exchange.h"
#include "plugin/host_supervisor.h"

namespace quarnelo::plugin {
namespace {

constexpr char kHostProgram[] = "quarnelo-plugin-host";
constexpr char kPluginFolder[] = "plugins";
constexpr char kPluginSuffix[] = ".so";
constexpr std::int64_t kMinimumStartupMilliseconds = 2000;

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);  // a link counts by its target
}

// With a zero timeout this asks without blocking. A pidfd becomes readable once its process has
// ended. An interrupted or failed poll counts as not readable, and the next Poll asks again.
bool Readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// Consumes a set auto-reset event; false when it was not set.
bool ConsumeEvent(int fd) {
  // Reading an eventfd returns its counter and resets it to zero, so several sets before one read
  // collapse into a single event. With nothing set, the non-blocking read fails at once.
  std::uint64_t count;
  return ::read(fd, &count, sizeof count) == sizeof count;
}

bool SetEvent(int fd) {
  const std::uint64_t one = 1;
  ssize_t written;
  // A signal can interrupt the write before anything is added, so only EINTR is tried again; other
  // errors are reported to the caller.
  do {
    written = ::write(fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  return written == sizeof one;
}

Result<platform::UniqueFd> NewEvent() {
  // Close-on-exec keeps the event out of other programs the engine starts; non-blocking lets
  // ConsumeEvent return when nothing is set.
  platform::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return LastWin32Error("plugin.event_create", "Could not create the plugin events");
  return fd;
}

// The layer's errors in this component's words.
Error MappingError(const Error& error) {
  if (error.code == "shm.map") {
    return Win32Error(error.win32, "plugin.mapping_view", "Could not map the plugin frame exchange");
  }
  return Win32Error(error.win32, "plugin.mapping_create", "Could not create the plugin frame mapping");
}

Error SpawnError(const Error& error) {
  if (error.code == "spawn.file_actions") {
    return Win32Error(error.win32, "plugin.attribute_handles",
                      "Could not restrict the handles inherited by the plugin host");
  }
  // The supervisor's own error already carries a plugin code, so it passes unchanged; the spawn
  // layer's errors are reworded.
  if (error.code == "plugin.job_create") return error;
  return Win32Error(error.win32, "plugin.host_start", "Could not start the plugin host");
}

}  // namespace

// Everything that belongs to one run. Stop replaces the whole object, so a new field starts afresh
// with each run unless Stop carries it over as it does the budget and the host folder.
struct PluginFilterClient::Impl {
  std::uint32_t frame_budget_ms;
  std::string host_folder;

  platform::SharedMemory mapping;
  platform::UniqueFd request_event;
  platform::UniqueFd response_event;
  platform::SpawnedProcess host;
  PluginExchangeHeader* header = nullptr;
  std::uint8_t* input = nullptr;
  std::uint8_t* output = nullptr;
  std::uint64_t reserved_bytes = 0;  // non-zero while a host slot is held
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::int64_t start_tick = 0;
  std::int64_t submit_tick = 0;
  // Number of the last submitted frame. It is raised before use, so the first frame is 1 and the
  // zero of a fresh mapping matches no submitted frame.
  std::uint64_t sequence = 0;
  bool host_ready = false;
  bool frame_in_flight = false;
  bool output_ready = false;
  bool failed = false;
  bool reaped = false;             // the host's exit status was consumed by Poll
  bool killed_by_engine = false;
  std::string last_error;

  std::int64_t StartupDeadline() const {
    // Four frame budgets, but at least 2000 ms: a budget of 100 ms gives 2000, one of 1000 ms
    // gives 4000. The product is taken in 64 bits so a huge budget cannot wrap.
    return std::max<std::int64_t>(kMinimumStartupMilliseconds, std::int64_t{4} * frame_budget_ms);
  }

  // Marks the client failed with `text`; kills the host when asked. Either way the host is done
  // for, so it goes to the supervisor at once: reaped, its slot and mapping given back, while the
  // client keeps its error until Stop.
  void Fail(std::string text, bool kill) {
    failed = true;
    host_ready = false;
    frame_in_flight = false;
    // The text may be bytes the host wrote, hence the UTF-8 repair. It was passed by value, so it
    // outlives the mapping given away below.
    last_error = MakeValidUtf8(text);
    // A reaped process has no one left to signal, and recording a kill for it would misreport how
    // it ended.
    if (kill && host.pidfd && !reaped) {
      platform::SignalChild(host.pidfd.get(), SIGKILL);
      killed_by_engine = true;
    }
    GiveBackHost(/*stop_requested=*/false);
  }

  // Hands the host (if any) and its exchange to the supervisor, which gives a host that was asked
  // to stop its grace, kills one still running, reaps it and releases its reservation. The
  // exchange is unmapped from here on: the output area is gone.
  void GiveBackHost(bool stop_requested) {
    // A reservation without a process still goes through: that is a Launch that failed before the
    // spawn, and its slot must be returned. After one handover both are empty, so a second call
    // does nothing.
    if (!host.pidfd && reserved_bytes == 0) return;
    RetiredHost retired;
    retired.process = std::move(host);
    retired.reaped = reaped;
    retired.stop_requested = stop_requested;
    retired.killed_by_engine = killed_by_engine;
    retired.mapping = std::move(mapping);
    retired.request_event = std::move(request_event);
    retired.response_event = std::move(response_event);
    // Zeroing the count while moving it out keeps the same bytes from being released twice.
    retired.reserved_bytes = std::exchange(reserved_bytes, 0);
    header = nullptr;
    input = nullptr;
    output = nullptr;
    output_ready = false;
    RetireHost(std::move(retired));
  }

  // The host's error text: min(error_length, 511) bytes; only these fields are read back.
  std::string HostErrorText() const {
    // The length lies in memory the host can write, so it is read once and capped before it sizes
    // the copy.
    const std::uint32_t length = std::min(header->error_length, kMaxErrorLength);
    return std::string(header->error_text, length);
  }

  int OnHostEnded() {
    auto exit = platform::ReapChild(host.pidfd.get(), /*wait=*/false);
    // When no exit status can be had yet, Poll carries on with the response event and the
    // deadlines.
    if (exit.failed() || !exit.value().has_value()) return kPollNothing;
    // Set before Fail, which copies it into the retired host: the status is consumed, so the
    // supervisor must not wait for it again.
    reaped = true;
    // A host that died of signal 11 shows as code 139 (128 + 11). The text the host left in the
    // header, if any, takes precedence over the code.
    const int code = HostExitCode(**exit, false);
    Fail(header->error_length != 0 ? HostErrorText()
                                   : "Plugin host exited unexpectedly (code " +
                                         std::to_string(static_cast<std::uint32_t>(code)) + ")",
         /*kill=*/false);
    return kPollFailed;
  }

  int OnResponse() {
    const std::uint32_t state = LoadState(*header);
    if (state == kStateReady) {
      host_ready = true;
      return kPollReady;
    }
    // The number must match the frame in flight. A done state for another frame, or with none in
    // flight, falls through to the invalid-state failure at the end.
    if (state == kStateDone && frame_in_flight && LoadSequence(header->completed_sequence) == sequence) {
      frame_in_flight = false;
      output_ready = true;
      return kPollFrame;
    }
    if (state == kStateStartupFailed || state == kStateFrameFailed) {
      Fail(header->error_length != 0 ? HostErrorText() : "The plugin host refused the filter", true);
      return kPollFailed;
    }
    Fail("The plugin host returned an invalid exchange state", true);
    return kPollFailed;
  }
};

PluginFilterClient::PluginFilterClient(std::uint32_t frame_budget_ms, std::string host_folder)
    : impl_(std::make_unique<Impl>()) {
  impl_->frame_budget_ms = std::max<std::uint32_t>(frame_budget_ms, 1);
  impl_->host_folder = std::move(host_folder);
}

PluginFilterClient::~PluginFilterClient() { Stop(); }

Status PluginFilterClient::Start(const PluginFilterSettings& settings, std::uint32_t width,
                                 std::uint32_t height, const std::string& plugin_folder) {
  Stop();
  Impl& s = *impl_;
  // Checked before any path is built, because the identifier becomes part of the library's file
  // name.
  if (!IsValidPluginId(settings.plugin_id)) {
    return Error("plugin.invalid_id", "The plugin identifier is not safe to load");
  }
  if (settings.params.size() > kMaxParamsLength) {
    return Error("plugin.params_too_long", "The plugin settings are too long");
  }
  // The product is taken in 64 bits: 65536 × 65536 would wrap to 0 in 32 bits and pass the limit.
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxFramePixels) {
    return Error("plugin.frame_size", "The frame is outside the plugin host limit");
  }
  std::string folder = s.host_folder;
  if (folder.empty()) {
    QUARNELO_ASSIGN_OR_RETURN(const std::string program, ExecutablePath());
    folder = std::filesystem::path(program).parent_path().string();
  }
  const std::string host_path = folder + "/" + kHostProgram;
  const std::string library = (plugin_folder.empty() ? folder + "/" + kPluginFolder : plugin_folder) +
                              "/" + settings.plugin_id + kPluginSuffix;
  if (!IsRegularFile(host_path)) {
    return Error("plugin.host_missing", "The isolated plugin host is not installed");
  }
  if (!IsRegularFile(library)) {
    return Error("plugin.not_found", "Plugin " + settings.plugin_id + " is not installed");
  }

  const ExchangeGeometry geometry = GeometryFor(width, height);
  QUARNELO_TRY(ReserveHost(geometry.mapping_size));
  // Recorded as soon as it is granted: from here on Stop finds the reservation and returns it,
  // whichever step of Launch fails.
  s.reserved_bytes = geometry.mapping_size;
  Status started = Launch(settings, width, height, host_path, library);
  if (started.failed()) Stop();
  return started;
}

Status PluginFilterClient::Launch(const PluginFilterSettings& settings, std::uint32_t width,
                                  std::uint32_t height, const std::string& host_path,
                                  const std::string& library) {
  Impl& s = *impl_;
  const ExchangeGeometry geometry = GeometryFor(width, height);
  auto mapping = platform::SharedMemory::CreateAnonymous("quarnelo-plugin-exchange", geometry.mapping_size);
  if (mapping.failed()) return MappingError(mapping.error());
  s.mapping = std::move(mapping).value();
  // Every page exists before the first frame: faulting tens of thousands of shared pages in, on
  // both sides, would spend the first frames' budget (hundreds of milliseconds at 4K). A kernel
  // without the advice only loses that head start.
  ::madvise(s.mapping.data(), s.mapping.size(), MADV_POPULATE_WRITE);
  QUARNELO_ASSIGN_OR_RETURN(s.request_event, NewEvent());
  QUARNELO_ASSIGN_OR_RETURN(s.response_event, NewEvent());
  // This descriptor is needed only until the host has been spawned with its copy; the local closes
  // it when Launch returns.
  auto parent = platform::OpenOwnPidfd();
  if (parent.failed()) {
    return Win32Error(parent.error().win32, "plugin.parent_handle", "Could not create the plugin lifetime handle");
  }

  // A new memfd reads as zeros: only the header needs writing.
  PluginExchangeHeader& h = *reinterpret_cast<PluginExchangeHeader*>(s.mapping.data());
  InitExchangeHeader(h, width, height, settings.plugin_id, settings.params);
  s.header = &h;
  // Offsets and stride are taken from the header before the host exists, so nothing the host
  // writes later moves these pointers.
  s.input = reinterpret_cast<std::uint8_t*>(s.mapping.data()) + h.input_offset;
  s.output = reinterpret_cast<std::uint8_t*>(s.mapping.data()) + h.output_offset;
  s.width = width;
  s.height = height;
  s.stride = h.stride;

  platform::SpawnRequest request;
  request.path = host_path;
  // The numbers follow the order of request.descriptors below, counted from 3. Change one list and
  // the other must follow, or the host opens the wrong descriptor.
  request.argv = {host_path, "--plugin", library, "--mapping", "3", "--request", "4", "--response", "5",
                  "--parent", "6"};
  request.env = platform::EnvironmentWithout({"LD_PRELOAD", "LD_LIBRARY_PATH"});
  request.descriptors = {s.mapping.fd(), s.request_event.get(), s.response_event.get(), parent.value().get()};
  auto host = SpawnHost(request);
  if (host.failed()) return SpawnError(host.error());
  s.host = std::move(host).value();
  // The start-up clock begins after SpawnHost returns, so time spent waiting for the supervisor
  // thread is not charged to the host.
  s.start_tick = SteadyMilliseconds();
  return {};
}

Status PluginFilterClient::SubmitFrame(const std::uint8_t* pixels, std::uint64_t row_pitch) {
  Impl& s = *impl_;
  if (!IsReadyForFrame() || pixels == nullptr) {
    return Error("plugin.not_ready", "The plugin host is not ready for a frame");
  }
  if (row_pitch < s.stride) return Error("plugin.input_stride", "The plugin input stride is too small");
  for (std::uint32_t row = 0; row < s.height; ++row) {
    // Drops the source's row padding: with a stride of 7680 and a pitch of 8192, row 1 is read at
    // 8192 and written at 7680.
    std::memcpy(s.input + std::uint64_t{row} * s.stride, pixels + row * row_pitch, s.stride);
  }
  ++s.sequence;
  // Pixels, number and state are all written before the event is set, since the event is what
  // wakes the host to look at them.
  StoreSequence(s.header->request_sequence, s.sequence);
  StoreState(*s.header, kStateRequested);
  s.frame_in_flight = true;
  s.submit_tick = SteadyMilliseconds();
  if (!SetEvent(s.request_event.get())) {
    // Built before Fail, whose own system calls could overwrite errno.
    Error error = LastWin32Error("plugin.request_signal", "Could not signal the plugin host");
    s.Fail("Could not signal the plugin host", true);
    return error;
  }
  return {};
}

int PluginFilterClient::Poll() {
  Impl& s = *impl_;
  if (s.failed) return kPollFailed;
  if (!s.host.pidfd || s.header == nullptr) return kPollNothing;
  // Exit is checked before the response event, so a host that answered and then ended is reported
  // as failed.
  if (Readable(s.host.pidfd.get())) {
    const int ended = s.OnHostEnded();
    if (ended != kPollNothing) return ended;
  }
  // An answer that waits is taken whatever the time: a slow poll (a few frames a second, or one
  // slow frame of our own) must not fail a plug-in that answered in time.
  if (ConsumeEvent(s.response_event.get())) return s.OnResponse();
  const std::int64_t now = SteadyMilliseconds();
  // The limit itself is still in time: with a deadline of 2000 ms, the failure comes at 2001.
  if (!s.host_ready && now - s.start_tick > s.StartupDeadline()) {
    s.Fail("Plugin host did not finish loading before the startup deadline", true);
    return kPollFailed;
  }
  if (s.frame_in_flight && now - s.submit_tick > s.frame_budget_ms) {
    s.Fail("Plugin frame processing exceeded " + std::to_string(s.frame_budget_ms) +
               " ms; the filter was disabled",
           true);
    return kPollFailed;
  }
  return kPollNothing;
}

void PluginFilterClient::Stop() {
  Impl& s = *impl_;
  const bool running = s.host.pidfd && !s.reaped && !s.killed_by_engine;
  bool stop_requested = false;
  if (running && s.header != nullptr && s.request_event) {
    // The state goes in before the event, so the woken host finds the stop request. Only a
    // successful signal earns the grace period.
    StoreState(*s.header, kStateStop);
    stop_requested = SetEvent(s.request_event.get());
  }
  // Must come before the reset below, which would otherwise drop the process and its reservation
  // without retiring them.
  s.GiveBackHost(stop_requested);
  const std::uint32_t budget = s.frame_budget_ms;
  std::string host_folder = std::move(s.host_folder);
  *impl_ = Impl{};
  s.frame_budget_ms = budget;
  s.host_folder = std::move(host_folder);
}

bool PluginFilterClient::IsReadyForFrame() const {
  return impl_->host_ready && !impl_->frame_in_flight && !impl_->failed;
}
const std::uint8_t* PluginFilterClient::Output() const { return impl_->output_ready ? impl_->output : nullptr; }
const std::string& PluginFilterClient::LastError() const { return impl_->last_error; }
std::uint32_t PluginFilterClient::Stride() const { return impl_->stride; }
int PluginFilterClient::HostPid() const { return impl_->host.pidfd ? impl_->host.pid : 0; }

}  // namespace quarnelo::plugin
