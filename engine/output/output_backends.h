// What the output manager needs of an output's encoders and of its picture scaler, as two small
// interfaces and the factories that make them. The engine's factories wrap the encode session
// and the output scaler; tests hand the manager fakes, so its bookkeeping, timing and failure
// paths run without encoding anything.
//
// Thread-safety: an encoder is written from two threads at once, pictures from the render thread
// and audio from the mix thread, and read (`BytesWritten`) from any thread; `Finalize` runs once
// no write is in progress any more. A scaler belongs to the render thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "output/encode_session.h"
#include "output/output_records.h"
#include "platform/render_device.h"
#include "platform/texture.h"

namespace quarnelo::output {

class OutputEncoder {
 public:
  virtual ~OutputEncoder() = default;

  // One BGRA picture of exactly the configured size, at `time` for `duration` (100 ns units on
  // the output's own timeline). Failure: the picture was not taken.
  [[nodiscard]] virtual Status WriteTexture(const platform::Texture& picture, std::int64_t time,
                                            std::int64_t duration) = 0;
  // One block of interleaved float samples: the program mix (stream 0) or recording track
  // `track` (stream track + 1).
  [[nodiscard]] virtual Status WriteProgramAudio(std::span<const float> samples,
                                                 std::int64_t time) = 0;
  [[nodiscard]] virtual Status WriteTrackAudio(std::size_t track, std::span<const float> samples,
                                               std::int64_t time) = 0;
  // Drains and closes; only the first call does anything. Failure: the output did not end
  // cleanly (a file may be incomplete).
  [[nodiscard]] virtual Status Finalize() = 0;
  [[nodiscard]] virtual std::uint64_t BytesWritten() const = 0;
};

class OutputPictureScaler {
 public:
  virtual ~OutputPictureScaler() = default;
  // Prepares a target of `width` x `height` on `device`. Failure: the scaler cannot be used.
  [[nodiscard]] virtual Status Initialize(platform::RenderDevice* device, std::uint32_t width,
                                          std::uint32_t height) = 0;
  // Draws `canvas` stretched over the target. Success: the target, owned by the scaler and
  // overwritten by the next Render.
  [[nodiscard]] virtual Result<const platform::Texture*> Render(const platform::Texture& canvas) = 0;
};

struct OutputBackends {
  // `config.output_fd` is borrowed for the call: an encoder that keeps the file duplicates it.
  // Callback mode (live streams and the replay buffer, `config.output_path` empty): the encoders
  // hand every encoded video and audio sample to the two sinks, on their own threads; file mode
  // passes empty sinks.
  std::function<Result<std::unique_ptr<OutputEncoder>>(
      const EncodeSessionConfig& config, EncodedSampleSink video_sink, EncodedSampleSink audio_sink)>
      create_encoder;
  std::function<std::unique_ptr<OutputPictureScaler>()> create_scaler;
};

// The engine's own: the encode session and the output scaler.
[[nodiscard]] OutputBackends EngineOutputBackends();

}  // namespace quarnelo::output
