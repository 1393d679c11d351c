/*
 * Drains one queue of encoded video and audio samples into an RTMP connection. The sinks copy
 * samples into the deque under queue_mutex_, and the worker pops them in order, wraps each in an
 * FLV body and hands it to the client. Header and key-frame state lives in a Connection local to
 * ServeConnection, so each new connection starts over, while the queue and avc_config_ carry on
 * across reconnections. The atomic stop_ ends the connect loop, the serve loop and the retry wait.
 */
#include "output/live_stream.h"

#include <algorithm>
#include <utility>

#include "output/flv.h"
#include "output/h264.h"
#include "output/rtmp_chunk.h"
#include "platform/thread.h"

namespace quarnelo::output {
namespace {

using namespace std::chrono_literals;

// Run doubles the wait after each failed attempt, so the units go 1, 2, 4, 8, 16, then 30 in place
// of 32.
constexpr int kMaxRetryUnits = 30;
constexpr std::uint32_t kStreamSampleRate = 48'000;
constexpr std::uint32_t kStreamChannels = 2;

// Milliseconds of a 100 ns time, truncated towards zero; RTMP times are 32 bits and wrap.
std::uint32_t ToRtmpTime(std::int64_t time) { return static_cast<std::uint32_t>(time / 10'000); }

}  // namespace

// The client's options are read from config_, not from the moved-from parameter; this relies on
// config_ being declared before client_.
LiveStream::LiveStream(LiveStreamConfig config, std::atomic<std::uint64_t>& frames_dropped,
                       StateCallback on_state)
    : config_(std::move(config)),
      on_state_(std::move(on_state)),
      frames_dropped_(frames_dropped),
      client_(std::make_unique<rtmp::RtmpClient>(config_.client_options)) {}

LiveStream::~LiveStream() { Stop(); }

// Call at most once: assigning over a joinable std::thread terminates the process, and stop_ is
// never cleared, so a worker started after Stop would leave Run at once.
Status LiveStream::Start() {
  QUARNELO_ASSIGN_OR_RETURN(worker_, platform::StartThread("stream-worker", [this] { Run(); }));
  return {};
}

void LiveStream::Stop() {
  // The flag goes up before the abort, so a worker thrown out of a network wait finds it set and
  // does not reconnect. Stop must not be called from the state callback, because the worker cannot
  // join itself.
  stop_.store(true);
  client_->Abort();
  {
    // Taken so that a worker between its predicate check and its wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(queue_mutex_);
  }
  queue_ready_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LiveStream::PushVideo(std::int64_t time, bool keyframe, std::span<const std::uint8_t> data) {
  StreamPacket packet{true, keyframe, time, std::vector<std::uint8_t>(data.begin(), data.end())};
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The limit is compared with packets of both kinds. With 650 queued, a video sample evicts one
    // and adds one, while an audio sample is simply added, so the queue never exceeds 700.
    if (queue_.size() >= kStreamVideoQueueLimit) EvictOldestLocked();
    queue_.push_back(std::move(packet));
  }
  queue_ready_.notify_one();
}

void LiveStream::PushAudio(std::int64_t time, std::span<const std::uint8_t> data) {
  StreamPacket packet{false, false, time, std::vector<std::uint8_t>(data.begin(), data.end())};
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.size() >= kStreamAudioQueueLimit) EvictOldestLocked();
    queue_.push_back(std::move(packet));
  }
  queue_ready_.notify_one();
}

std::size_t LiveStream::QueuedPackets() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

// The queue must not be empty; both callers have just compared its size with a limit above zero.
void LiveStream::EvictOldestLocked() {
  if (queue_.front().is_video) {
    frames_dropped_.fetch_add(1);
    video_evicted_ = true;
  }
  queue_.pop_front();
}

void LiveStream::Run() {
  int delay_units = 1;
  while (!stop_.load()) {
    Status connected = client_->Connect(config_.target, config_.stream_key);
    if (connected.failed()) {
      Report({false, connected.error().message});
      if (!WaitBetweenAttempts(delay_units)) break;
      delay_units = std::min(delay_units * 2, kMaxRetryUnits);
      continue;
    }
    delay_units = 1;
    Report({true, std::string()});
    Error failure;
    // A failure seen after Stop comes from ending the stream, so it is neither counted nor
    // reported.
    if (ServeConnection(failure) == Serve::kBroken && !stop_.load()) {
      reconnects_.fetch_add(1);
      Report({false, failure.message});
    }
    client_->Close();
  }
}

bool LiveStream::WaitBetweenAttempts(int units) {
  const auto deadline = std::chrono::steady_clock::now() + units * config_.retry_unit;
  std::unique_lock<std::mutex> lock(queue_mutex_);
  // Pushes signal the same condition variable, but the predicate looks only at stop_, so new
  // samples do not shorten the wait.
  return !queue_ready_.wait_until(lock, deadline, [this] { return stop_.load(); });
}

LiveStream::Serve LiveStream::ServeConnection(Error& failure) {
  Connection connection;
  while (true) {
    bool video_evicted = false;
    std::optional<StreamPacket> packet = NextPacket(video_evicted);
    // Eviction takes from the front, so the packet just popped is newer than the lost one; the
    // flag must be set before that packet is sent.
    if (video_evicted) connection.waiting_for_keyframe = true;
    Status result;
    if (!packet) {
      if (stop_.load()) return Serve::kStopped;
      // Polled outside the queue lock: a poll may have to send an acknowledgement, and the
      // encoder's sinks must never wait for the network.
      result = client_->Poll();
    } else if (packet->is_video) {
      result = SendVideo(connection, *packet);
    } else {
      result = SendAudio(connection, *packet);
    }
    if (result.failed()) {
      failure = std::move(result).error();
      return Serve::kBroken;
    }
    if (stop_.load()) return Serve::kStopped;
  }
}

std::optional<StreamPacket> LiveStream::NextPacket(bool& video_evicted) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  queue_ready_.wait_for(lock, 200ms, [this] { return !queue_.empty() || stop_.load(); });
  // Read and cleared under the same lock as the pop, so an eviction is tied to the first packet
  // taken after it.
  video_evicted = std::exchange(video_evicted_, false);
  if (queue_.empty()) return std::nullopt;
  StreamPacket packet = std::move(queue_.front());
  queue_.pop_front();
  return packet;
}

Status LiveStream::SendHeaders() {
  QUARNELO_TRY(client_->SendData(flv::BuildOnMetaData(
      config_.width, config_.height, config_.frames_per_second, config_.video_bitrate_kbps,
      kStreamSampleRate, kStreamChannels, config_.audio_bitrate_kbps)));
  QUARNELO_TRY(client_->SendVideo(0, flv::BuildAvcSequenceHeader(avc_config_)));
  return client_->SendAudio(0, flv::BuildAacSequenceHeader(kStreamSampleRate, kStreamChannels));
}

Status LiveStream::SendVideo(Connection& connection, const StreamPacket& packet) {
  if (!connection.headers_sent) {
    if (avc_config_.empty()) {
      if (auto record = h264::ExtractAvcDecoderConfigurationRecord(packet.data)) {
        avc_config_ = std::move(*record);
      }
    }
    // Not a failure: until an access unit brings both parameter sets there is nothing to describe
    // the video with, and the next packet is tried.
    if (avc_config_.empty()) return {};
    QUARNELO_TRY(SendHeaders());
    connection.headers_sent = true;
  }
  if (connection.waiting_for_keyframe && !packet.keyframe) {
    frames_dropped_.fetch_add(1);
    return {};
  }
  const std::vector<std::uint8_t> units = h264::AnnexBToAvcc(packet.data);
  if (units.empty()) return {};
  std::vector<std::uint8_t> body = flv::BuildAvcFrame(units, packet.keyframe, 0);
  if (body.size() >= rtmp::kMaxOutgoingMessage) {
    // One RTMP message cannot carry it; the frames after it would miss their reference.
    frames_dropped_.fetch_add(1);
    connection.waiting_for_keyframe = true;
    return {};
  }
  // Cleared only here, so a key frame that is too large or holds only parameter sets does not end
  // the wait.
  connection.waiting_for_keyframe = false;
  QUARNELO_TRY(client_->SendVideo(ToRtmpTime(packet.time), body));
  video_bytes_.fetch_add(body.size());
  // Polling after each send keeps incoming messages served even when the queue never runs empty.
  return client_->Poll();
}

Status LiveStream::SendAudio(const Connection& connection, const StreamPacket& packet) {
  // Audio is skipped until a video packet has caused the headers to be sent, since the AAC
  // sequence header goes out with them.
  if (!connection.headers_sent) return {};
  std::vector<std::uint8_t> body = flv::BuildAacFrame(packet.data);
  if (body.size() >= rtmp::kMaxOutgoingMessage) return {};
  QUARNELO_TRY(client_->SendAudio(ToRtmpTime(packet.time), body));
  audio_bytes_.fetch_add(body.size());
  return client_->Poll();
}

void LiveStream::Report(LiveStreamStateChange change) {
  // A stopping stream has been taken out of the list already; nobody needs its state.
  if (stop_.load() || !on_state_) return;
  on_state_(change);
}

}  // namespace quarnelo::output
