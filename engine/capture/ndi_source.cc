/*
 * Receives one NDI sender on a thread of its own and hands its picture to the render thread and
 * its sound to the item's audio buffer. Start creates the receiver and the thread; Receive copies
 * each usable video frame into scratch and swaps it into pending_, from where CurrentFrame swaps
 * it into shown_ and uploads it to the texture. Frames travel by swapping whole buffers under
 * frame_mutex_, so neither thread waits for the other's copy or upload. Stop must join the thread
 * before it releases what that thread uses. The free functions at the end validate and convert the
 * sender's data without touching any source state.
 */
#include "capture/ndi_source.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "audio/source_audio.h"
#include "capture/source_id.h"
#include "core/logger.h"
#include "platform/thread.h"

namespace quarnelo::capture {
namespace {

constexpr std::string_view kComponent = "capture.ndi";
// Bounds how long Receive blocks in one capture call, and so how long Stop waits for the thread to
// notice stop_ when the sender is silent.
constexpr std::uint32_t kCaptureTimeoutMs = 100;
constexpr auto kStaleAfter = std::chrono::seconds(2);
constexpr char kReceiverName[] = "Zorvi Quarnelo";

constexpr std::string_view kWaiting = "Waiting for the NDI sender to deliver video";
constexpr std::string_view kUnsupported = "The NDI sender delivered an unsupported video format";
constexpr std::string_view kGoneWithPicture = "The NDI sender is unavailable; showing the last frame";
constexpr std::string_view kGoneWithout = "The NDI sender is unavailable; waiting for video";
constexpr std::string_view kStaleWithPicture = "The NDI sender stopped delivering video; showing the last frame";
constexpr std::string_view kStaleWithout = "The NDI sender has not delivered a video frame";

class NdiCaptureSource final : public CaptureSource {
 public:
  NdiCaptureSource(NdiRuntime* runtime, std::string sender, std::string item_id)
      : sender_(std::move(sender)), item_id_(std::move(item_id)), runtime_(runtime) {}
  // The receive thread holds `this`, so it has to be joined before any member is destroyed.
  ~NdiCaptureSource() override { Stop(); }

  Status Start(platform::RenderDevice* device, platform::RenderContext* context) override {
    if (device == nullptr || context == nullptr) {
      return Error("capture.no_device", "An NDI source needs a render device");
    }
    // A Start while the thread runs changes nothing: the first device and context stay in use.
    if (thread_.joinable()) return {};
    if (!runtime_->available()) return Error("capture.ndi_runtime", runtime_->Status().detail);
    ndi::RecvCreateV3 settings{};
    // The name pointer refers to sender_, which is const and outlives the receiver, as Stop
    // destroys that before the members go.
    settings.source_to_connect_to = {sender_.c_str(), nullptr};
    settings.color_format = ndi::kColorFormatUyvyBgra;
    settings.bandwidth = ndi::kBandwidthHighest;
    settings.allow_video_fields = false;
    settings.ndi_recv_name = kReceiverName;
    receiver_ = runtime_->recv_create(&settings);
    if (receiver_ == nullptr) return Error("capture.ndi_receiver", "The NDI receiver could not be created");
    device_ = device;
    context_ = context;
    // An earlier Stop leaves this true, and the new thread would leave its loop at once; it is
    // cleared before the thread starts.
    stop_.store(false);
    healthy_.store(true);
    SetStatus(kWaiting);
    auto thread = platform::StartThread("ndi-receive", [this] { Receive(); });
    // Without a thread the receiver has no user. It is destroyed here and nulled so that a later
    // Stop does not destroy it a second time.
    if (thread.failed()) {
      runtime_->recv_destroy(receiver_);
      receiver_ = nullptr;
      return std::move(thread).error();
    }
    thread_ = std::move(thread).value();
    LogInfo(kComponent, "receiver_started", "An NDI receiver started");
    return {};
  }

  // The join comes first because Receive uses receiver_ and audio_buffer_ without a lock. Each
  // step tolerates having nothing to release, so Stop may be called repeatedly or before Start.
  // Dropping both frames and the texture makes CurrentFrame return an empty frame until a new
  // picture is uploaded.
  void Stop() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (receiver_ != nullptr) {
      runtime_->recv_destroy(receiver_);
      receiver_ = nullptr;
    }
    // Only what this source published: its destructor, which calls Stop again, may run late on
    // another thread, after an item of the same id has published its own.
    if (audio_buffer_) audio::SourceAudioRegistry::Instance().Remove(item_id_);
    audio_buffer_.reset();
    {
      std::lock_guard lock(frame_mutex_);
      pending_ = NdiVideoFrame();
    }
    shown_ = NdiVideoFrame();
    texture_.reset();
    texture_layout_ = NdiPixelLayout::kNone;
  }

  CaptureFrame CurrentFrame() override {
    bool fresh = false;
    {
      std::lock_guard lock(frame_mutex_);
      if (pending_.pending) {
        std::swap(pending_, shown_);
        // The frame swapped out of shown_ still carries the flag set when it was received. Left
        // set, it would make the next call swap the older picture back onto the screen.
        pending_.pending = false;
        fresh = true;
      }
    }
    // Runs after the lock is released, so a slow upload does not hold up the receive thread;
    // shown_ needs no lock here.
    if (fresh) Upload();
    CaptureFrame frame;
    // Before the first successful texture creation, or after a failed one, the caller gets a
    // default frame with no view.
    if (!texture_) return frame;
    frame.view = texture_->view();
    frame.width = texture_width_;
    frame.height = texture_height_;
    if (texture_layout_ == NdiPixelLayout::kUyvy) {
      frame.pixel_format = kPixelFormatUyvy;
      frame.alpha_mode = kAlphaOpaque;
    } else {
      frame.pixel_format = kPixelFormatBgra;
      // Only BGRA carries the sender's own alpha. BGRX had its fourth byte set to 255 by
      // CopyNdiVideo and is declared opaque.
      frame.alpha_mode = texture_layout_ == NdiPixelLayout::kBgra ? kAlphaStraight : kAlphaOpaque;
    }
    return frame;
  }

  std::uint64_t FrameCount() const override { return uploaded_.load(std::memory_order_relaxed); }
  std::uint64_t ContentRevision() const override { return FrameCount() + 1; }  // uploads move it
  std::string LastError() const override {
    std::lock_guard lock(status_mutex_);
    return status_;
  }
  bool IsHealthy() const override { return healthy_.load(); }

 private:
  void SetStatus(std::string_view text) {
    std::lock_guard lock(status_mutex_);
    status_ = std::string(text);
  }

  // Moves shown_ into the texture, which is kept while size and layout stay the same and recreated
  // when either changes. If creation fails, texture_ stays null, so the next fresh frame tries
  // again.
  void Upload() {
    const bool uyvy = shown_.layout == NdiPixelLayout::kUyvy;
    if (!texture_ || texture_width_ != shown_.width || texture_height_ != shown_.height ||
        texture_layout_ != shown_.layout) {
      texture_.reset();
      // UYVY packs two pixels into four bytes, so one RGBA8 texel holds a pair: a 1920-pixel row
      // becomes 960 texels, with a pitch of 1920 x 2 = 3840 bytes. texture_width_ still records
      // 1920, the picture width that CurrentFrame reports.
      auto texture = device_->CreateTexture(uyvy ? platform::TextureFormat::kRgba8 : platform::TextureFormat::kBgra8,
                                            uyvy ? shown_.width / 2 : shown_.width, shown_.height,
                                            "capture.ndi_texture",
                                            "The NDI frame could not be uploaded to the render device");
      if (texture.failed()) {
        SetStatus(texture.error().message);
        return;
      }
      texture_ = std::move(texture).value();
      texture_width_ = shown_.width;
      texture_height_ = shown_.height;
      texture_layout_ = shown_.layout;
    }
    const std::size_t pitch = std::size_t{shown_.width} * (uyvy ? 2 : 4);
    // The count moves only on a successful upload, and ContentRevision with it.
    if (context_->UpdateSubresource(*texture_, shown_.pixels.data(), pitch)) {
      uploaded_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void Receive() {
    // Starting from now gives a new receiver the full two seconds before it is reported as having
    // delivered nothing.
    auto last_video = std::chrono::steady_clock::now();
    bool has_video = false;
    NdiVideoFrame scratch;
    while (!stop_.load()) {
      ndi::VideoFrameV2 video{};
      ndi::AudioFrameV2 audio{};
      const int type = runtime_->recv_capture(receiver_, &video, &audio, nullptr, kCaptureTimeoutMs);
      if (type == ndi::kFrameTypeVideo) {
        // The pixels belong to the runtime until recv_free_video, so the copy comes first; the
        // frame is freed whether or not it was usable.
        const bool usable = CopyNdiVideo(video, &scratch);
        runtime_->recv_free_video(receiver_, &video);
        if (usable) {
          {
            std::lock_guard lock(frame_mutex_);
            // scratch gets back the previous pending buffer for the next copy. If the render
            // thread had not taken that frame yet, it is dropped in favour of the newer one.
            std::swap(scratch, pending_);
            pending_.pending = true;
          }
          last_video = std::chrono::steady_clock::now();
          // An empty text clears whatever earlier status was set.
          SetStatus({});
          has_video = true;
        } else {
          SetStatus(kUnsupported);
        }
      } else if (type == ndi::kFrameTypeAudio) {
        // Negative fields become 0, which ConvertNdiAudio refuses with an empty result. As with
        // video, the samples are converted before the frame is freed.
        std::vector<float> frames = ConvertNdiAudio(audio.data, std::max(0, audio.sample_rate),
                                                    std::max(0, audio.no_channels), std::max(0, audio.no_samples),
                                                    std::max(0, audio.channel_stride_in_bytes));
        runtime_->recv_free_audio(receiver_, &audio);
        if (!frames.empty()) {
          // Created at the first usable audio, so a sender without sound registers no buffer and
          // Stop has none to remove. Write is given sample pairs, hence half the number of floats.
          if (!audio_buffer_) audio_buffer_ = audio::SourceAudioRegistry::Instance().GetOrCreate(item_id_);
          audio_buffer_->Write(frames.data(), frames.size() / 2);
        }
      } else if (type == ndi::kFrameTypeError) {
        SetStatus(has_video ? kGoneWithPicture : kGoneWithout);
      }
      // Checked after every capture call, timeouts included. Only a usable video frame moves
      // last_video, so sound alone does not keep the picture from counting as stale.
      if (std::chrono::steady_clock::now() - last_video >= kStaleAfter) {
        SetStatus(has_video ? kStaleWithPicture : kStaleWithout);
      }
    }
  }

  const std::string sender_;
  const std::string item_id_;
  NdiRuntime* const runtime_;
  ndi::Instance receiver_ = nullptr;
  platform::RenderDevice* device_ = nullptr;
  platform::RenderContext* context_ = nullptr;
  std::unique_ptr<platform::Texture> texture_;
  NdiPixelLayout texture_layout_ = NdiPixelLayout::kNone;
  std::uint32_t texture_width_ = 0;
  std::uint32_t texture_height_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> healthy_{true};
  std::mutex frame_mutex_;
  NdiVideoFrame pending_;  // guarded by frame_mutex_
  NdiVideoFrame shown_;    // render thread
  std::shared_ptr<audio::SourceAudioBuffer> audio_buffer_;  // receive thread while it runs
  std::atomic<std::uint64_t> uploaded_{0};
  mutable std::mutex status_mutex_;
  std::string status_;  // guarded by status_mutex_
};

}  // namespace

// All checks run before `out` is touched, which is what lets a refused frame leave it unchanged.
// The sides are known to be positive before they are cast to unsigned.
bool CopyNdiVideo(const ndi::VideoFrameV2& frame, NdiVideoFrame* out) {
  if (frame.data == nullptr || frame.xres < 1 || frame.yres < 1) return false;
  const auto width = static_cast<std::uint32_t>(frame.xres);
  const auto height = static_cast<std::uint32_t>(frame.yres);
  // The pixel limit is tighter than the two side limits together: 16384 x 2025 is exactly
  // 33,177,600 pixels and passes, 16384 x 2026 does not.
  if (width > kNdiMaxSide || height > kNdiMaxSide || std::uint64_t{width} * height > kNdiMaxPixels) return false;
  NdiPixelLayout layout = NdiPixelLayout::kNone;
  std::uint64_t row_bytes = 0;
  // Two neighbouring UYVY pixels share their colour samples, so an odd width has no whole last
  // pair and ends in the refusal below.
  if (frame.fourcc == ndi::kFourCCUyvy && width % 2 == 0) {
    layout = NdiPixelLayout::kUyvy;
    row_bytes = std::uint64_t{width} * 2;
  } else if (frame.fourcc == ndi::kFourCCBgra) {
    layout = NdiPixelLayout::kBgra;
    row_bytes = std::uint64_t{width} * 4;
  } else if (frame.fourcc == ndi::kFourCCBgrx) {
    layout = NdiPixelLayout::kBgrx;
    row_bytes = std::uint64_t{width} * 4;
  } else {
    return false;
  }
  // A stride of 0 is read as tightly packed rows. A larger one means padding: 1918 UYVY pixels
  // need 3836 bytes, and with a stride of 3840 the last 4 of each row are skipped.
  const std::int64_t stride = frame.line_stride_in_bytes == 0 ? static_cast<std::int64_t>(row_bytes)
                                                              : std::int64_t{frame.line_stride_in_bytes};
  const std::uint64_t step = static_cast<std::uint64_t>(stride < 0 ? -stride : stride);
  if (step < row_bytes) return false;
  out->pixels.resize(row_bytes * height);
  for (std::uint32_t i = 0; i < height; ++i) {
    // With a negative stride the rows are taken from the far end of the buffer: at height 1080,
    // output row 0 comes from memory row 1079 and output row 1079 from row 0.
    const std::uint64_t source_row = stride < 0 ? height - 1 - i : i;
    std::uint8_t* row = out->pixels.data() + row_bytes * i;
    const std::uint8_t* source = frame.data + step * source_row;
    if (layout != NdiPixelLayout::kBgrx) {
      std::memcpy(row, source, row_bytes);
      continue;
    }
    // BGRX is made opaque in the copy itself, a whole pixel at a time.
    for (std::uint64_t x = 0; x < row_bytes; x += 4) {
      std::uint32_t pixel;
      std::memcpy(&pixel, source + x, sizeof pixel);
      // On little-endian x86-64 the top byte of the word is the fourth in memory, the unused X.
      // memcpy is used because the sender's stride may leave rows unaligned.
      pixel |= 0xFF000000u;
      std::memcpy(row + x, &pixel, sizeof pixel);
    }
  }
  out->width = width;
  out->height = height;
  out->layout = layout;
  out->pending = true;
  return true;
}

// Each call stands alone: interpolation starts at the block's first sample and carries nothing
// over from the previous block.
std::vector<float> ConvertNdiAudio(const float* data, std::int64_t sample_rate, std::int64_t channels,
                                   std::int64_t samples, std::int64_t channel_stride) {
  if (data == nullptr || sample_rate < 8000 || sample_rate > 384000 || channels < 1 || channels > 64 ||
      samples < 1 || samples > 1000000 || channel_stride < 4 * samples) {
    return {};
  }
  const auto rate = static_cast<std::uint64_t>(sample_rate);
  const auto count = static_cast<std::uint64_t>(samples);
  // Rounds to the nearest output length: 441 samples at 44,100 Hz give 480 frames. The minimum of
  // 1 matters for tiny blocks, such as one sample at 384,000 Hz, which would round to 0.
  const std::uint64_t frames = std::max<std::uint64_t>(1, (count * 48000 + rate / 2) / rate);
  // A sender's channel stride need not be a multiple of four, so the second plane can start
  // anywhere: samples are read byte-wise.
  const auto* left = reinterpret_cast<const std::uint8_t*>(data);
  const std::uint8_t* right = channels >= 2 ? left + channel_stride : left;
  const auto at = [](const std::uint8_t* plane, std::uint64_t k) {
    float value;
    std::memcpy(&value, plane + k * sizeof(float), sizeof value);
    return value;
  };
  std::vector<float> out(frames * 2);
  for (std::uint64_t i = 0; i < frames; ++i) {
    // At 44,100 Hz output frame 1 lies at 0.91875, a blend of samples 0 and 1. At 48,000 Hz
    // positions are whole, f is 0 and samples pass through unchanged.
    const double position = static_cast<double>(i) * static_cast<double>(rate) / 48000.0;
    const double whole = std::floor(position);
    const std::uint64_t k0 = std::min<std::uint64_t>(count - 1, static_cast<std::uint64_t>(whole));
    // The last frames can lie beyond the final sample, which is then held: for 441 samples, frame
    // 479 lies at 440.08 and both indices become 440.
    const std::uint64_t k1 = std::min<std::uint64_t>(count - 1, k0 + 1);
    const auto f = static_cast<float>(position - whole);
    out[2 * i] = at(left, k0) + (at(left, k1) - at(left, k0)) * f;
    out[2 * i + 1] = at(right, k0) + (at(right, k1) - at(right, k0)) * f;
  }
  return out;
}

CaptureSourceResult CreateNdiSourceWith(NdiRuntime* runtime, std::string_view source_id, std::string_view item_id) {
  SourceKind kind = kSourceKindNone;
  std::string rest;
  // A name holding NUL cannot reach the runtime's C strings intact: it names no sender.
  if (!ParseCaptureSourceId(source_id, &kind, &rest) || kind != kSourceKindNdi ||
      rest.find('\0') != std::string::npos) {
    return Error("capture.bad_ndi_id", "That identifier does not name an NDI source");
  }
  // The item id is the key under which the audio buffer is registered and later removed.
  if (item_id.empty()) return Error("capture.bad_item_id", "An NDI source needs a scene item identifier");
  return std::unique_ptr<CaptureSource>(new NdiCaptureSource(runtime, std::move(rest), std::string(item_id)));
}

// Uses the process's runtime, loading it on first use. An unavailable runtime does not fail here:
// the source is created, and its Start returns the error.
CaptureSourceResult CreateNdiSource(std::string_view source_id, std::string_view item_id) {
  return CreateNdiSourceWith(&NdiRuntime::Instance(), source_id, item_id);
}

}  // namespace quarnelo::capture
