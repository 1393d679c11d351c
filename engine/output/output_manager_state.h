// The output manager's records: one `Output` per running output and the manager's own state.
// Shared by the manager's source files (starts, stops and the monitor; the taps; live streams).
//
// Guarding: `OutputManager::State::lock` guards `outputs`, the canvas fields and every field of a
// listed Output that is not atomic or marked otherwise. The frame tap's fields (`last_frame_index`,
// `scaler`) belong to the render thread and `silence` to the mix thread; both run under the lock
// held shared, one thread each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/live_stream.h"
#include "output/output_backends.h"
#include "output/output_manager.h"
#include "output/output_records.h"
#include "output/replay_buffer.h"

namespace quarnelo::output {

struct Output {
  OutputSnapshot snapshot;
  std::unique_ptr<OutputEncoder> session;
  std::unique_ptr<OutputPictureScaler> scaler;  // made on first need by the frame tap
  std::vector<std::string> recording_tracks;    // mixer tracks recorded as extra audio streams
  std::vector<float> silence;                   // zeros for a track missing from a block
  std::uint32_t width = 0, height = 0, fps = 0;  // the resolved geometry
  std::int64_t last_frame_index = -1;
  // Counter and frequency read right after the encoders were made; statistics count from here.
  std::int64_t start_counter = 0;
  std::int64_t counter_frequency = 1;
  // Where the taps' timeline starts: set once, when the taps first feed the output (a live
  // stream: at its first report, whether that attempt connected or not), so its first picture and
  // first sound both lie at time 0 and a stream keeps that clock through every reconnection.
  std::int64_t timeline_origin = 0;
  std::atomic<std::uint64_t> audio_frames{0};
  std::atomic<std::uint64_t> frames_encoded{0};
  std::atomic<std::uint64_t> frames_dropped{0};
  std::atomic<bool> audio_write_failed{false};  // the first failure is logged, later ones not
  // A recording's own file, kept to flush it to disk once the encoders are finalised.
  platform::UniqueFd file;
  // A live stream's send queue and worker, and a replay buffer's samples. The encoders' sinks
  // hold them too, and a save in progress holds the replay buffer, so neither is freed under a
  // sink or a save.
  std::shared_ptr<LiveStream> stream;
  std::shared_ptr<ReplayBuffer> replay;
};

// A live stream's statistics from its counters: bit rates of the payload sent since the last
// refresh, the queue length and the reconnections. REQUIRES: the manager lock held exclusively.
void RefreshStreamStatistics(Output& output);

struct OutputManager::State {
  // Constant after construction.
  std::string recordings_dir;
  OutputsChangedCallback on_outputs_changed;
  OutputStatsCallback on_output_stats;
  OutputBackends backends;
  std::int64_t monitor_period_ms = 1000;
  std::function<std::int64_t()> counter;  // the performance counter
  StreamOptions streams;

  mutable std::shared_mutex lock;  // the manager lock
  std::vector<std::unique_ptr<Output>> outputs;
  std::uint32_t canvas_width = 1920, canvas_height = 1080, canvas_fps = 60;
  platform::RenderDevice* device = nullptr;  // not owned

  std::thread monitor;
  std::mutex monitor_mutex;  // with monitor_wake: lets the destructor end the wait at once
  std::condition_variable monitor_wake;
  bool monitor_stop = false;  // guarded by monitor_mutex

  // Keeps an upload measurement (held exclusively) and stream starts (held shared) apart; never
  // waited for.
  std::shared_mutex probe_lock;
};

}  // namespace quarnelo::output
