/*
 * Keeps the list of outputs, from start through statistics to the final drain. StartRecording
 * creates the file, then the encoder, and only then lists the output; Stop takes it off the list
 * and FinishStop drains it. A monitor thread periodically refreshes the figures of running outputs
 * and passes copies to the callbacks. state_->lock guards the list, the canvas values and the
 * device, and is released before encoders are created or drained and before callbacks run. A
 * separate mutex and condition variable serve the monitor's wait.
 */
#include "output/output_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <utility>

#include <unistd.h>

#include "core/clock.h"
#include "core/crash_reporter.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "core/url_redaction.h"
#include "output/output_manager_state.h"
#include "output/recording_file.h"
#include "platform/thread.h"

namespace quarnelo::output {
namespace {

constexpr std::string_view kComponent = "output.manager";

// Counter ticks since `start` in milliseconds, through 100 ns units so that no product overflows;
// 0 when the frequency or the difference is not positive.
std::uint64_t ElapsedMilliseconds(std::int64_t now, std::int64_t start, std::int64_t frequency) {
  const std::int64_t ticks = now - start;
  if (frequency <= 0 || ticks <= 0) return 0;
  // Whole seconds and the remainder are scaled apart. At 1,000,000 ticks per second, 2,500,000
  // ticks give 20,000,000 + 5,000,000 units, which is 2500 ms. Multiplying all ticks by 10,000,000
  // first would overflow after about 15 minutes with a nanosecond counter.
  const std::int64_t units = ticks / frequency * 10'000'000 + ticks % frequency * 10'000'000 / frequency;
  return static_cast<std::uint64_t>(units / 10'000);
}

// Call after the encoder's Finalize, so that fsync covers the last bytes written. An fsync error
// is stored only while status is still ok, so an earlier Finalize error is the one that gets
// reported.
void FlushFile(Output& output, Status& status) {
  if (!output.file.valid()) return;
  if (::fsync(output.file.get()) != 0 && status.ok()) {
    status = LastWin32Error("output.file", "The recording file could not be flushed to disk");
  }
  output.file.reset();
}

}  // namespace

// Writes one key=value line per fact, numbered by list position, such as
// output_0_duration_ms=2500. Destinations and error texts are left out, so a stream URL with
// credentials does not end up in the crash context.
std::string BuildOutputsCrashContext(const std::vector<OutputSnapshot>& snapshots) {
  std::string text = "output_count=" + std::to_string(snapshots.size()) + "\n";
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    const OutputSnapshot& s = snapshots[i];
    const std::string prefix = "output_" + std::to_string(i) + "_";
    text += prefix + "kind=" + std::string(OutputKindName(s.kind)) + "\n";
    text += prefix + "state=" + std::string(OutputStateName(s.state)) + "\n";
    text += prefix + "duration_ms=" + std::to_string(s.duration_ms) + "\n";
    text += prefix + "configured_bitrate_kbps=" + std::to_string(s.settings.bitrate_kbps) + "\n";
    text += prefix + "current_bitrate_kbps=" + std::to_string(s.video_bitrate_kbps) + "\n";
  }
  return text;
}

void PublishCrashContext(const std::vector<OutputSnapshot>& snapshots) {
  CrashReporter::Instance().SetContext(BuildOutputsCrashContext(snapshots));
}

OutputManager::OutputManager(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<OutputManager>> OutputManager::Create(OutputManagerOptions options) {
  auto state = std::make_unique<State>();
  state->recordings_dir = std::move(options.recordings_dir);
  state->on_outputs_changed = std::move(options.on_outputs_changed);
  state->on_output_stats = std::move(options.on_output_stats);
  state->backends = std::move(options.backends);
  // A period of zero or less would make the monitor's wait return at once and the loop spin.
  state->monitor_period_ms = std::max<std::int64_t>(1, options.monitor_period_ms);
  state->streams = options.streams;
  state->counter = options.counter ? std::move(options.counter) : [] { return PerformanceCounter(); };
  OutputBackends engine = EngineOutputBackends();
  // Each factory is filled in separately, so a caller may replace just one and keep the engine's
  // other.
  if (!state->backends.create_encoder) state->backends.create_encoder = std::move(engine.create_encoder);
  if (!state->backends.create_scaler) state->backends.create_scaler = std::move(engine.create_scaler);
  std::unique_ptr<OutputManager> manager(new OutputManager(std::move(state)));
  // Started last, because the loop reads the state filled in above. The raw pointer stays valid:
  // the manager lives on the heap and its destructor joins the thread. If the start fails, that
  // destructor finds no outputs and no joinable thread.
  auto monitor = platform::StartThread("output-monitor", [raw = manager.get()] { raw->MonitorLoop(); });
  if (monitor.failed()) return std::move(monitor).error();
  manager->state_->monitor = std::move(monitor).value();
  return manager;
}

OutputManager::~OutputManager() {
  // Outputs are drained while the monitor still runs; it must be joined before state_ goes away,
  // since its loop uses the state throughout.
  StopAll();
  {
    std::lock_guard guard(state_->monitor_mutex);
    state_->monitor_stop = true;
  }
  state_->monitor_wake.notify_all();
  if (state_->monitor.joinable()) state_->monitor.join();
}

Result<OutputSnapshot> OutputManager::StartRecording(
    const std::string& file_name, const EncoderSettings& settings,
    const std::vector<std::string>& recording_track_ids) {
  // The name and the encoder id are checked before anything is created, so these failures leave no
  // file behind.
  auto name = ResolveRecordingName(file_name, LocalTimeNow());
  if (name.failed()) return std::move(name).error();
  QUARNELO_TRY(CheckEncoderId(settings));

  auto output = std::make_unique<Output>();
  EncodeSessionConfig config;
  {
    // Held over the whole block so that the device and the canvas size and rate come from the same
    // SetCanvas call.
    std::unique_lock lock(state_->lock);
    if (state_->device == nullptr) {
      return Error("output.no_video", "No preview session is running to record from");
    }
    auto file = CreateRecordingFile(state_->recordings_dir, name.value());
    if (file.failed()) return std::move(file).error();
    config.output_path = state_->recordings_dir + "/" + name.value();
    output->file = std::move(file).value();

    EncoderSettings resolved = settings;
    const OutputGeometry geometry = ResolveOutputGeometry(
        resolved, state_->canvas_width, state_->canvas_height, state_->canvas_fps);
    ApplyOutputKindDefaults(resolved, OutputKind::kRecording);
    auto id = NewUuid();
    // From here on the file exists on disk, so every failure path must remove it again.
    if (id.failed()) {
      std::error_code ignored;
      std::filesystem::remove(config.output_path, ignored);
      return std::move(id).error();
    }
    OutputSnapshot& snapshot = output->snapshot;
    snapshot.output_id = std::move(id).value();
    snapshot.kind = OutputKind::kRecording;
    snapshot.display_name = std::string(OutputKindDisplayName(OutputKind::kRecording));
    snapshot.settings = resolved;
    snapshot.destination = config.output_path;
    output->width = geometry.width;
    output->height = geometry.height;
    output->fps = geometry.frames_per_second;
    output->recording_tracks = recording_track_ids;

    config.width = geometry.width;
    config.height = geometry.height;
    config.frames_per_second = geometry.frames_per_second;
    config.settings = resolved;
    // The program mix is stream 0 and is not counted here; two track ids give the extra streams 1
    // and 2.
    config.extra_audio_tracks = recording_track_ids.size();
    config.device = state_->device;
  }

  // Only lent to the encoder: output->file keeps its own handle, which FlushFile needs for the
  // fsync after the encoder has finished.
  config.output_fd = output->file.get();
  const std::string destination = config.output_path;
  auto session = state_->backends.create_encoder(config, {}, {});
  if (session.failed()) {
    output->file.reset();
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    return std::move(session).error();
  }
  output->session = std::move(session).value();
  output->start_counter = state_->counter();
  // Durations divide counter differences by this value, so a counter supplied through the options
  // must tick at the same frequency.
  output->counter_frequency = PerformanceFrequency();
  output->snapshot.state = OutputState::kActive;

  OutputSnapshot copy;
  {
    std::unique_lock lock(state_->lock);
    // Taken in the same locked section that lists the output, so time spent creating the encoder
    // does not count towards the timeline. The snapshot is copied before the move, because another
    // thread may stop the output as soon as the lock is released.
    output->timeline_origin = state_->counter();
    copy = output->snapshot;
    state_->outputs.push_back(std::move(output));
  }
  LogInfo(kComponent, "recording_started", "Recording started", {{"destination", destination}});
  PublishOutputs();
  return copy;
}

bool OutputManager::Stop(const std::string& output_id) {
  std::unique_ptr<Output> output;
  {
    std::unique_lock lock(state_->lock);
    auto& outputs = state_->outputs;
    auto found = std::find_if(outputs.begin(), outputs.end(), [&](const auto& candidate) {
      return candidate->snapshot.output_id == output_id;
    });
    if (found == outputs.end()) return false;
    // Taking the output off the list under the lock gives it a single owner: of two concurrent
    // calls with the same id, one drains it and the other returns false.
    output = std::move(*found);
    outputs.erase(found);
    // A failed output has already been finalised: removing it is all that is left to do.
    if (output->snapshot.state != OutputState::kFailed) output->snapshot.state = OutputState::kStopping;
  }
  PublishOutputs();
  return FinishStop(std::move(output));
}

bool OutputManager::FinishStop(std::unique_ptr<Output> output) {
  const std::string id = output->snapshot.output_id;
  // A stream's URL may carry credentials in its user-info or query: logs never show them.
  const std::string destination = output->snapshot.kind == OutputKind::kStream
                                      ? RedactUrl(output->snapshot.destination)
                                      : output->snapshot.destination;
  // The worker ends at once, whatever wait it is in; the encoders' last samples then go nowhere.
  if (output->stream) output->stream->Stop();
  // An output that failed an earlier drain skips this block, so stopping it a second time just
  // discards it and returns true.
  if (output->snapshot.state != OutputState::kFailed && output->session) {
    // The flush runs even when Finalize fails, so whatever did reach the file is still pushed to
    // disk.
    Status status = output->session->Finalize();
    FlushFile(*output, status);
    if (status.failed()) {
      LogWarn(kComponent, "finalize_failed", "An output did not drain cleanly",
              {{"output", id}, {"error", status.error().message}});
    }
    // A replay buffer has no file to leave incomplete and its samples go with it: it is gone like
    // any stopped output, and a new one may start.
    if (status.failed() && output->snapshot.kind != OutputKind::kReplayBuffer) {
      // The output stays visible as failed until it is stopped again, so a caller sees that its
      // file is not complete.
      output->session.reset();
      output->scaler.reset();
      // State and error are set before the output goes back on the list, so no snapshot can show
      // it there without its failure. No lock is needed yet, as this function is the sole owner.
      output->snapshot.state = OutputState::kFailed;
      output->snapshot.last_error = status.error().message;
      {
        std::unique_lock lock(state_->lock);
        state_->outputs.push_back(std::move(output));
      }
      PublishOutputs();
      return false;
    }
  }
  LogInfo(kComponent, "output_stopped", "Output stopped",
          {{"output", id}, {"destination", destination}});
  output.reset();
  return true;
}

void OutputManager::StopAll() {
  std::vector<std::string> ids;
  {
    std::unique_lock lock(state_->lock);
    // The ids are copied first because Stop takes the same lock and changes the list. An output
    // whose drain fails returns to the list as failed and is not tried again here.
    for (const auto& output : state_->outputs) ids.push_back(output->snapshot.output_id);
  }
  for (const std::string& id : ids) Stop(id);
}

std::vector<OutputSnapshot> OutputManager::GetSnapshots() const {
  std::shared_lock lock(state_->lock);
  std::vector<OutputSnapshot> snapshots;
  snapshots.reserve(state_->outputs.size());
  for (const auto& output : state_->outputs) snapshots.push_back(output->snapshot);
  return snapshots;
}

void OutputManager::SetCanvas(unsigned width, unsigned height, unsigned fps,
                              platform::RenderDevice* device) {
  // The exclusive lock keeps StartRecording from seeing a new size paired with the old device.
  std::unique_lock lock(state_->lock);
  state_->canvas_width = width;
  state_->canvas_height = height;
  state_->canvas_fps = fps;
  state_->device = device;
  // A scaler draws with the device it was made on, which ends with its preview session; the
  // render thread is outside the tap while the lock is held, so the next frame makes a new one.
  for (const auto& output : state_->outputs) output->scaler.reset();
}

// Call without state_->lock held, since GetSnapshots acquires it. The callback runs on the calling
// thread and gets a copy, so later changes to the list do not affect it.
void OutputManager::PublishOutputs() {
  const std::vector<OutputSnapshot> snapshots = GetSnapshots();
  PublishCrashContext(snapshots);
  if (state_->on_outputs_changed) state_->on_outputs_changed(snapshots);
}

void OutputManager::MonitorLoop() {
  const auto period = std::chrono::milliseconds(state_->monitor_period_ms);
  std::unique_lock wait_lock(state_->monitor_mutex);
  for (;;) {
    // The predicate is tested before sleeping, so a stop requested during a refresh is noticed on
    // the next pass without waiting out the period.
    state_->monitor_wake.wait_for(wait_lock, period, [this] { return state_->monitor_stop; });
    if (state_->monitor_stop) return;
    // Released during the refresh so that the destructor can set the stop flag without waiting for
    // the callbacks.
    wait_lock.unlock();
    RefreshStatistics();
    wait_lock.lock();
  }
}

void OutputManager::RefreshStatistics() {
  std::vector<OutputSnapshot> refreshed;
  {
    // Exclusive, not shared, because the figures are written into the listed snapshots.
    std::unique_lock lock(state_->lock);
    const std::int64_t now = state_->counter();
    for (const auto& output : state_->outputs) {
      OutputSnapshot& snapshot = output->snapshot;
      // Outputs in other states keep their last figures; a failed one has no session left to ask.
      if (snapshot.state != OutputState::kActive && snapshot.state != OutputState::kReconnecting) {
        continue;
      }
      snapshot.duration_ms = ElapsedMilliseconds(now, output->start_counter, output->counter_frequency);
      snapshot.frames_encoded = output->frames_encoded.load();
      snapshot.frames_dropped = output->frames_dropped.load();
      if (output->session) snapshot.bytes_written = output->session->BytesWritten();
      if (output->stream) RefreshStreamStatistics(*output);
      // Copied only after all figures are set, the stream's included, so the callbacks below can
      // run without the lock.
      refreshed.push_back(snapshot);
    }
  }
  if (state_->on_output_stats) {
    for (const OutputSnapshot& snapshot : refreshed) state_->on_output_stats(snapshot);
  }
  // Takes a fresh snapshot of the full list, because refreshed leaves out the outputs skipped
  // above, such as failed ones.
  PublishCrashContext(GetSnapshots());
}

}  // namespace quarnelo::output
