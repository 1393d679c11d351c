// The manager's live streams, replay buffer and upload measurement: their starts, the stream
// worker's reports, the replay save and the probe.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "core/url_redaction.h"
#include "output/amf0.h"
#include "output/output_manager.h"
#include "output/output_manager_state.h"
#include "output/recording_file.h"

namespace quarnelo::output {
namespace {

// Stream and replay starts follow one path: check the arguments, resolve the settings under the
// manager lock, create the encoder with that lock released, then take it again to list the output.
// Encoder callbacks push samples straight into the LiveStream or ReplayBuffer, of which they hold
// shared ownership. probe_lock keeps stream starts and upload measurements apart: a start holds it
// shared, a measurement exclusively, and it is taken before the manager lock. Saves and
// measurements do their long work with the manager lock released, so the frame and audio taps are
// not held up.
constexpr std::string_view kComponent = "output.manager";
constexpr std::uint32_t kHevc = 2;
constexpr std::uint32_t kDefaultAudioKbps = 160;
constexpr std::uint32_t kSampleRate = 48'000;
constexpr std::uint32_t kChannels = 2;

Error UrlError() { return Error("output.url", "Only rtmp:// URLs are supported"); }

Error CodecError() {
  return Error("output.codec", "Live streams and the replay buffer carry H.264 only");
}

// The URL and key checks shared by stream starts and measurements. A key that no AMF0 string can
// hold would corrupt the publish command, so it is refused here rather than by every attempt.
Result<rtmp::RtmpTarget> CheckIngest(const std::string& server_url, const std::string& stream_key) {
  // The length is judged before parsing, so the parser is not given an overlong URL. A URL of
  // exactly kMaxServerUrlBytes passes.
  if (server_url.size() > kMaxServerUrlBytes) {
    return Error("output.url_too_long", "A server URL can be at most " +
                                            std::to_string(kMaxServerUrlBytes) + " bytes long");
  }
  std::optional<rtmp::RtmpTarget> target = rtmp::ParseRtmpUrl(server_url);
  if (!target) return UrlError();
  if (stream_key.empty()) return Error("output.key", "A stream key is required");
  if (stream_key.size() > rtmp::kAmf0MaxShortString) {
    return Error("output.key", "The stream key is too long");
  }
  return *target;
}

// Borrows the sample's memory, so the span is good only while that memory is. A null data pointer
// gives an empty span whatever size says, and no length is ever paired with a null pointer.
std::span<const std::uint8_t> Bytes(const EncodedSample& sample) {
  return {sample.data, sample.data != nullptr ? sample.size : 0};
}

// The output's identifier, kind, name, settings and geometry, the settings resolved against the
// canvas with the kind's defaults. REQUIRES: the manager lock held.
Status FillOutput(Output& output, OutputKind kind, const EncoderSettings& settings,
                  const OutputManager::State& state) {
  // The caller's settings stay untouched: the work is done on a copy, and the snapshot keeps that
  // copy. The encoder and stream configurations are later built from the snapshot, so they see the
  // resolved values and not the ones passed in.
  EncoderSettings resolved = settings;
  const OutputGeometry geometry =
      ResolveOutputGeometry(resolved, state.canvas_width, state.canvas_height, state.canvas_fps);
  ApplyOutputKindDefaults(resolved, kind);
  // A failure here leaves the output half filled. Both callers then return the error and drop the
  // output, which is not listed yet.
  QUARNELO_ASSIGN_OR_RETURN(output.snapshot.output_id, NewUuid());
  output.snapshot.kind = kind;
  output.snapshot.display_name = std::string(OutputKindDisplayName(kind));
  output.snapshot.settings = resolved;
  output.width = geometry.width;
  output.height = geometry.height;
  output.fps = geometry.frames_per_second;
  return {};
}

// A callback-mode encoder configuration of the output's geometry and settings on `device`.
EncodeSessionConfig CallbackConfig(const Output& output, platform::RenderDevice* device) {
  // Call it after FillOutput, which sets the geometry and settings read here. The device is passed
  // separately because the callers copy it under the manager lock and use it after the lock is
  // released.
  EncodeSessionConfig config;
  config.width = output.width;
  config.height = output.height;
  config.frames_per_second = output.fps;
  config.audio_sample_rate = kSampleRate;
  config.audio_channels = kChannels;
  config.settings = output.snapshot.settings;
  config.device = device;
  return config;
}

}  // namespace

// REQUIRES: output.stream is set. No elapsed time enters the sums, so the bitrates are true
// kilobits per second only when the calls come one second apart: 750,000 bytes taken give 750,000
// * 8 / 1000 = 6000 kbps. Multiplying before dividing keeps the rounding loss below 1 kbps.
void RefreshStreamStatistics(Output& output) {
  OutputSnapshot& snapshot = output.snapshot;
  snapshot.video_bitrate_kbps = static_cast<std::uint32_t>(output.stream->TakeVideoBytes() * 8 / 1000);
  snapshot.audio_bitrate_kbps = static_cast<std::uint32_t>(output.stream->TakeAudioBytes() * 8 / 1000);
  snapshot.encoder_queue = static_cast<std::uint32_t>(output.stream->QueuedPackets());
  snapshot.reconnects = output.stream->reconnects();
}

Result<OutputSnapshot> OutputManager::StartStream(const std::string& server_url,
                                                  const std::string& stream_key,
                                                  const EncoderSettings& settings) {
  // Comes ahead of every check that can return, so a key is registered even when the start is then
  // refused.
  RegisterSecret(stream_key);
  auto target = CheckIngest(server_url, stream_key);
  if (target.failed()) return std::move(target).error();
  QUARNELO_TRY(CheckEncoderId(settings));
  if (settings.codec == kHevc) return CodecError();
  // Held shared until the function returns, so several starts can run side by side while a
  // measurement is kept out. By the time a successful start lets go, its output is listed and the
  // scan in MeasureUpload finds it. try_to_lock makes a start fail at once instead of waiting for
  // a measurement to end.
  std::shared_lock probe(state_->probe_lock, std::try_to_lock);
  if (!probe.owns_lock()) {
    return Error("output.probe_running", "An upload measurement is already using the ingest");
  }

  auto output = std::make_unique<Output>();
  platform::RenderDevice* device = nullptr;
  {
    // The device and the canvas geometry are read under one lock, so they belong to the same
    // moment.
    std::unique_lock lock(state_->lock);
    if (state_->device == nullptr) {
      return Error("output.no_video", "No preview session is running to stream from");
    }
    QUARNELO_TRY(FillOutput(*output, OutputKind::kStream, settings, *state_));
    device = state_->device;
  }
  output->snapshot.destination = server_url;
  // Feeds in output_taps.cc passes over an output in this state, so no picture or sound is sent
  // before the worker's first report.
  output->snapshot.state = OutputState::kStarting;

  LiveStreamConfig stream_config;
  stream_config.target = std::move(target).value();
  stream_config.stream_key = stream_key;
  stream_config.width = output->width;
  stream_config.height = output->height;
  stream_config.frames_per_second = output->fps;
  stream_config.video_bitrate_kbps = output->snapshot.settings.bitrate_kbps;
  stream_config.audio_bitrate_kbps = output->snapshot.settings.audio_bitrate_kbps;
  stream_config.client_options = state_->streams.client;
  stream_config.retry_unit = state_->streams.retry_unit;
  // Moving the unique_ptr into the list later does not move the Output itself, so this address
  // stays valid as its identity. OnStreamState looks it up in the list before it reads through it.
  Output* raw = output.get();
  output->stream = std::make_shared<LiveStream>(
      std::move(stream_config), output->frames_dropped,
      [this, raw](const LiveStreamStateChange& change) { OnStreamState(raw, change); });

  // The callbacks capture the stream and not the Output, so a sample that arrives needs neither
  // the output list nor the manager lock.
  auto session = state_->backends.create_encoder(
      CallbackConfig(*output, device),
      [stream = output->stream](const EncodedSample& sample) {
        stream->PushVideo(sample.time, sample.keyframe, Bytes(sample));
      },
      [stream = output->stream](const EncodedSample& sample) {
        stream->PushAudio(sample.time, Bytes(sample));
      });
  if (session.failed()) return std::move(session).error();
  output->session = std::move(session).value();
  // This marks when the output was set up. Frame times count from timeline_origin instead, which
  // the first stream report sets.
  output->start_counter = state_->counter();
  output->counter_frequency = PerformanceFrequency();

  OutputSnapshot copy;
  {
    // The worker starts under the lock, so its first report finds the output listed.
    std::unique_lock lock(state_->lock);
    Status started = output->stream->Start();
    // Nothing is listed yet, so releasing the lock here shows nobody a half-started output. The
    // error is held in `started` and outlives the output.
    if (started.failed()) {
      lock.unlock();
      output.reset();  // finalises the encoders outside the lock
      return std::move(started).error();
    }
    // Copied before the move, which leaves `output` null. The worker's first report has to wait
    // for the lock, so the caller gets the state kStarting even when that report follows at once.
    copy = output->snapshot;
    state_->outputs.push_back(std::move(output));
  }
  LogInfo(kComponent, "stream_starting", "Live stream starting",
          {{"destination", RedactUrl(server_url)}});
  PublishOutputs();
  return copy;
}

void OutputManager::OnStreamState(Output* output, const LiveStreamStateChange& change) {
  {
    std::unique_lock lock(state_->lock);
    auto& outputs = state_->outputs;
    // Only the address is compared. An output that has left the list may be gone, so nothing may
    // be read through the pointer until it has been found.
    const bool listed = std::any_of(outputs.begin(), outputs.end(),
                                    [output](const auto& held) { return held.get() == output; });
    // A stream being stopped is out of the list and keeps its state stopping.
    if (!listed) return;
    // The taps feed a stream from its first report on, connected or not: its timeline starts
    // there, once, so its first picture and its first sound both lie at time 0 and every later
    // connection carries on with the same clock.
    if (output->snapshot.state == OutputState::kStarting) output->timeline_origin = state_->counter();
    // The state is overwritten only after the test for kStarting above, which needs the old value;
    // in the other order the origin would never be set. A first attempt that fails goes from
    // kStarting straight to kReconnecting, and the taps feed that state too.
    output->snapshot.state = change.connected ? OutputState::kActive : OutputState::kReconnecting;
    output->snapshot.last_error = change.last_error;
  }
  PublishOutputs();
}

Result<OutputSnapshot> OutputManager::StartReplayBuffer(unsigned seconds,
                                                        const EncoderSettings& settings) {
  QUARNELO_TRY(CheckEncoderId(settings));
  if (settings.codec == kHevc) return CodecError();
  auto output = std::make_unique<Output>();
  platform::RenderDevice* device = nullptr;
  // REQUIRES: the manager lock held at each call, because it walks the shared list.
  const auto replay_listed = [this] {
    return std::any_of(state_->outputs.begin(), state_->outputs.end(), [](const auto& held) {
      return held->snapshot.kind == OutputKind::kReplayBuffer;
    });
  };
  const Error running("output.replay_running", "The replay buffer is already running");
  {
    std::unique_lock lock(state_->lock);
    if (state_->device == nullptr) {
      return Error("output.no_video", "No preview session is running to buffer from");
    }
    // An early refusal that spares the making of an encoder. The check that decides is repeated
    // below, under the same lock that lists the buffer.
    if (replay_listed()) return running;
    QUARNELO_TRY(FillOutput(*output, OutputKind::kReplayBuffer, settings, *state_));
    device = state_->device;
  }

  ReplayBufferSettings replay_settings;
  replay_settings.seconds = seconds;
  replay_settings.width = output->width;
  replay_settings.height = output->height;
  replay_settings.frames_per_second = output->fps;
  replay_settings.audio_sample_rate = kSampleRate;
  replay_settings.audio_channels = kChannels;
  replay_settings.video_bitrate_kbps = output->snapshot.settings.bitrate_kbps;
  const std::uint32_t audio_kbps = output->snapshot.settings.audio_bitrate_kbps;
  // A resolved bitrate of 0 becomes 160 for the buffer, while 128 stays 128. The encoder's
  // configuration comes from the snapshot and does not get this substitute.
  replay_settings.audio_bitrate_kbps = audio_kbps != 0 ? audio_kbps : kDefaultAudioKbps;
  output->replay = std::make_shared<ReplayBuffer>(replay_settings);

  auto session = state_->backends.create_encoder(
      CallbackConfig(*output, device),
      [replay = output->replay](const EncodedSample& sample) {
        replay->PushVideo(sample.time, sample.duration, sample.keyframe, Bytes(sample));
      },
      [replay = output->replay](const EncodedSample& sample) {
        replay->PushAudio(sample.time, sample.duration, Bytes(sample));
      });
  if (session.failed()) return std::move(session).error();
  output->session = std::move(session).value();
  output->start_counter = state_->counter();
  output->counter_frequency = PerformanceFrequency();
  // There is no connection to wait for, so the buffer is active before it is listed and the taps
  // feed it from their next call.
  output->snapshot.state = OutputState::kActive;

  OutputSnapshot copy;
  {
    std::unique_lock lock(state_->lock);
    // Two starts may have passed the first check together; only one buffer may run.
    if (replay_listed()) {
      // The start that lost closes its own encoder with the lock released. Its output was never
      // listed, so no tap can be writing to the session.
      lock.unlock();
      (void)output->session->Finalize();
      return running;
    }
    // Set at the moment of listing, so the time spent creating the encoder does not count as
    // elapsed time on the buffer's timeline.
    output->timeline_origin = state_->counter();
    copy = output->snapshot;
    state_->outputs.push_back(std::move(output));
  }
  LogInfo(kComponent, "replay_started", "The replay buffer is running", {{"seconds", seconds}});
  PublishOutputs();
  return copy;
}

Result<std::string> OutputManager::SaveReplay(const std::string& output_id) {
  std::shared_ptr<ReplayBuffer> replay;
  std::string folder;
  {
    std::shared_lock lock(state_->lock);
    // An empty output_id takes the first replay buffer in the list, which is the only one, since
    // StartReplayBuffer lists no second.
    for (const auto& output : state_->outputs) {
      if (output->snapshot.kind == OutputKind::kReplayBuffer &&
          (output_id.empty() || output->snapshot.output_id == output_id)) {
        // The shared reference keeps the buffer alive through the save, even if the output is
        // removed once the lock is released.
        replay = output->replay;
        break;
      }
    }
    folder = state_->recordings_dir;
  }
  if (!replay) return Error("output.replay_missing", "The replay buffer is not running");

  // Judged and made as for recordings; the file is then created by name beneath it, which only
  // this user can change.
  QUARNELO_TRY(OpenRecordingsFolder(folder, "output.replay_create",
                                    "The replay file could not be created"));
  std::string name = TimestampedFileName("replay-%04u%02u%02u-%02u%02u%02u.mp4", LocalTimeNow());
  QUARNELO_TRY(replay->Save(std::filesystem::path(folder) / name));
  return name;
}

Result<UploadMeasurement> OutputManager::MeasureUpload(const std::string& server_url,
                                                       const std::string& stream_key) {
  RegisterSecret(stream_key);
  auto target = CheckIngest(server_url, stream_key);
  if (target.failed()) return std::move(target).error();
  // Taken exclusively and held to the end, so it fails while any stream start or other measurement
  // is under way. No stream can be listed between the scan below and the end of the probe.
  std::unique_lock probe(state_->probe_lock, std::try_to_lock);
  if (!probe.owns_lock()) {
    return Error("output.probe_running",
                 "A stream is starting or an upload measurement is already running");
  }
  {
    std::shared_lock lock(state_->lock);
    // A stream that is starting or reconnecting blocks the measurement just as an active one does.
    // Recordings and the replay buffer do not.
    for (const auto& output : state_->outputs) {
      const OutputState state = output->snapshot.state;
      if (output->snapshot.kind == OutputKind::kStream && state != OutputState::kStopped &&
          state != OutputState::kFailed) {
        return Error("output.probe_while_live",
                     "An upload measurement cannot run during a live stream");
      }
    }
  }

  rtmp::RtmpClient client(state_->streams.client);
  auto measured = client.ProbeUpload(target.value(), stream_key, state_->streams.probe_duration_ms,
                                     state_->streams.probe_max_kbps);
  if (measured.failed()) return std::move(measured).error();
  LogInfo(kComponent, "upload_measured", "The saved ingest was measured",
          {{"destination", RedactUrl(server_url)},
           {"upload_kbps", measured->upload_kbps},
           {"duration_ms", measured->duration_ms}});
  return measured;
}

}  // namespace quarnelo::output
