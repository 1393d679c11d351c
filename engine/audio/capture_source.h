// Inputs of mixer tracks. The mix thread creates one `AudioCaptureSource` per track from its
// device identifier, calls `Start` once, then per block `Read` (480 frames), `NativeFormat`,
// `IsHealthy`, `LastError` and `FrameCount`, and `Stop` before destroying a source that started.
// Every source delivers the engine format: 48,000 Hz, two interleaved 32-bit float channels.
//
// A device opens off the thread that starts it, since a sound server may answer slowly or not at
// all: its `Start` only begins the open, and `OpenOutcome` tells when and how the open ended. The
// mix thread asks once per block while the open runs and treats the track as silent until then;
// `Stop` (and destruction) of a source still opening never waits for the server.
//
// Kind source ("source:<item id>") reads the source audio buffer published under the item id.
// Kinds system output and microphone are devices: they come from a `DeviceCaptureFactory`
// installed by the device layer; without one, such a source fails its `Start` with
// "audio.no_enumerator".
//
// Thread-safety: a source is driven by one thread (the mix thread); a device source may also
// run a capture thread of its own behind this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/mixer.h"
#include "audio/source_audio.h"
#include "core/error.h"

namespace quarnelo::audio {

struct AudioFormat {
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};

class AudioCaptureSource {
 public:
  virtual ~AudioCaptureSource() = default;
  [[nodiscard]] virtual Status Start() = 0;
  virtual void Stop() = 0;
  // Copies up to `frames` stereo frames, oldest first, zero-fills the rest of the request and
  // returns the number copied.
  virtual std::size_t Read(float* samples, std::size_t frames) = 0;
  [[nodiscard]] virtual AudioFormat NativeFormat() const = 0;
  [[nodiscard]] virtual std::uint64_t FrameCount() const = 0;
  [[nodiscard]] virtual std::string LastError() const = 0;
  [[nodiscard]] virtual bool IsHealthy() const = 0;
  // How the open that a successful `Start` began has ended: nullopt while it still runs off the
  // calling thread, then success or the open's error, the same answer every time. Sources whose
  // `Start` does all the work answer success at once.
  [[nodiscard]] virtual std::optional<Status> OpenOutcome() const { return Status(); }
};

// Builds the capture of a device track (kind system output or microphone) for the endpoint id.
// Must not touch the device: opening happens in `Start`.
using DeviceCaptureFactory =
    std::function<std::unique_ptr<AudioCaptureSource>(DeviceKind kind, const std::string& endpoint_id)>;

// Reads the buffer published under a scene item id, following the registry at every read: a
// buffer published anew under the same id is picked up, a removed id reads silence.
class SceneSourceCapture final : public AudioCaptureSource {
 public:
  explicit SceneSourceCapture(std::string source_id) : source_id_(std::move(source_id)) {}

  Status Start() override;  // holds the current buffer, possibly none; always succeeds
  void Stop() override;     // drops the held buffer
  std::size_t Read(float* samples, std::size_t frames) override;
  AudioFormat NativeFormat() const override { return AudioFormat{2, 48'000}; }
  std::uint64_t FrameCount() const override { return frames_read_; }
  std::string LastError() const override { return {}; }
  bool IsHealthy() const override { return true; }

 private:
  std::string source_id_;
  std::shared_ptr<SourceAudioBuffer> buffer_;
  std::uint64_t frames_read_ = 0;
};

// Success: a new, stopped source for the identifier (kind 3 a `SceneSourceCapture`; kinds 1 and
// 2 what `devices` builds, or one whose `Start` fails with "audio.no_enumerator" when `devices`
// is empty or builds nothing). Failure: "audio.bad_device_id" ("The audio device identifier is not
// valid", Windows code 0) when the identifier does not parse.
[[nodiscard]] Result<std::unique_ptr<AudioCaptureSource>> CreateAudioCaptureSource(
    std::string_view device_id, const DeviceCaptureFactory& devices = {});

}  // namespace quarnelo::audio
