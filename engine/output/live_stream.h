// One live stream's publishing side: the bounded send queue that the encoder's sample sinks fill,
// and the worker thread that drains it into FLV tag bodies and RTMP messages, reconnecting after
// every failure until the stream is stopped.
//
// The worker connects (`rtmp::RtmpClient`), sends onMetaData and both sequence headers at time 0
// before the first video frame of every connection, skips video until a key frame, stamps every
// frame with its own time in milliseconds (never reset, also across reconnections), and counts
// the FLV frame bodies it sends. A failed connection attempt waits 1, 2, 4, ... 30 retry units
// before the next one; a connection that breaks counts as a reconnect and is retried at once.
//
// Queue limits: a video sample that finds 600 or more packets queued pushes the oldest out, an
// audio sample does so at 700. Once a video packet has been pushed out (whichever sink pushed
// it), the frames after it lack their reference, so the worker skips video until the next key
// frame. `frames_dropped` counts video only: evicted video packets, video skipped while waiting
// for a key frame, and video bodies too large for one RTMP message (16 MiB and more), after which
// video also waits for a key frame.
//
// Thread-safety: the sinks (`PushVideo`, `PushAudio`) may run on any threads at once; `Start`,
// `Stop` and the destructor belong to the owner; the counters may be read from any thread. The
// state callback runs on the worker thread with no lock of this object held, and never after
// `Stop` has returned (a stopping stream reports nothing more, save a report already under way).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "output/rtmp_client.h"

namespace quarnelo::output {

// One queued encoded sample.
struct StreamPacket {
  bool is_video = false;
  bool keyframe = false;           // always false for audio
  std::int64_t time = 0;           // presentation time, 100 ns units, as the encoder gave it
  std::vector<std::uint8_t> data;  // an Annex-B access unit, or one raw AAC frame
};

inline constexpr std::size_t kStreamVideoQueueLimit = 600;
inline constexpr std::size_t kStreamAudioQueueLimit = 700;

// What the stream describes in its onMetaData, and where it publishes.
struct LiveStreamConfig {
  rtmp::RtmpTarget target;
  std::string stream_key;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t frames_per_second = 60;
  std::uint32_t video_bitrate_kbps = 6000;
  std::uint32_t audio_bitrate_kbps = 160;  // 0 is sent as 0
  rtmp::RtmpClientOptions client_options;
  // The unit of the waits between failed connection attempts (1, 2, 4, ... 30 units).
  std::chrono::milliseconds retry_unit{1000};
};

// A change the worker reports: connected (active) or not (reconnecting, with the failure's
// message).
struct LiveStreamStateChange {
  bool connected = false;
  std::string last_error;
};

class LiveStream {
 public:
  using StateCallback = std::function<void(const LiveStreamStateChange&)>;

  // `frames_dropped` is shared with the output's frame tap and must outlive the stream.
  LiveStream(LiveStreamConfig config, std::atomic<std::uint64_t>& frames_dropped,
             StateCallback on_state);
  ~LiveStream();  // Stop
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  // Starts the worker thread. Success: it runs until Stop. Failure ("thread.start"): no thread.
  [[nodiscard]] Status Start();

  // Ends the stream at once: sets the stop flag, wakes the worker and aborts the client's wait in
  // progress (connect, handshake, answers, a blocked send), then joins. Idempotent.
  void Stop();

  // The sinks: copy the sample into the queue, pushing the oldest packet out at the limits.
  void PushVideo(std::int64_t time, bool keyframe, std::span<const std::uint8_t> data);
  void PushAudio(std::int64_t time, std::span<const std::uint8_t> data);

  // Counters. `Take*Bytes` return the FLV frame-body bytes sent since the last call and reset.
  [[nodiscard]] std::uint32_t reconnects() const { return reconnects_.load(); }
  [[nodiscard]] std::uint64_t TakeVideoBytes() { return video_bytes_.exchange(0); }
  [[nodiscard]] std::uint64_t TakeAudioBytes() { return audio_bytes_.exchange(0); }
  [[nodiscard]] std::size_t QueuedPackets() const;

 private:
  enum class Serve { kStopped, kBroken };
  struct Connection {
    bool headers_sent = false;
    bool waiting_for_keyframe = true;
  };

  void Run();
  // Sleeps `units` retry units in steps of 100 ms at most; false when stopped meanwhile.
  bool WaitBetweenAttempts(int units);
  Serve ServeConnection(Error& failure);
  // The next packet, or nothing once the queue stayed empty for 200 ms or the stream stopped.
  // Tells whether a video packet was pushed out since the last call.
  std::optional<StreamPacket> NextPacket(bool& video_evicted);
  Status SendHeaders();
  Status SendVideo(Connection& connection, const StreamPacket& packet);
  Status SendAudio(const Connection& connection, const StreamPacket& packet);
  void Report(LiveStreamStateChange change);
  // REQUIRES: queue_mutex_ held.
  void EvictOldestLocked();

  // Constant after construction.
  const LiveStreamConfig config_;
  const StateCallback on_state_;
  std::atomic<std::uint64_t>& frames_dropped_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<StreamPacket> queue_;  // guarded by queue_mutex_
  bool video_evicted_ = false;      // guarded by queue_mutex_

  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> reconnects_{0};
  std::atomic<std::uint64_t> video_bytes_{0};
  std::atomic<std::uint64_t> audio_bytes_{0};

  // Made before the thread starts so that Stop can abort it; used by the worker only.
  std::unique_ptr<rtmp::RtmpClient> client_;
  std::vector<std::uint8_t> avc_config_;  // worker only; kept for the stream's whole life
  std::thread worker_;
};

}  // namespace quarnelo::output
