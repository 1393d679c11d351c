/*
 * Connects the output manager's two interfaces to the real encode session and picture scaler. Each
 * adapter owns its object and forwards calls to it unchanged, turning texture references into the
 * pointers those objects take. EngineOutputBackends returns factories that capture nothing, so
 * they can be called repeatedly and each call makes an independent object.
 */
#include "output/output_backends.h"

#include <utility>

#include "output/output_scaler.h"

namespace quarnelo::output {
namespace {

// The encode session behind the manager's interface. A session made without a device refuses
// every picture, so the manager never makes one: a recording needs a running preview.
class SessionEncoder : public OutputEncoder {
 public:
  explicit SessionEncoder(std::unique_ptr<EncodeSession> session) : session_(std::move(session)) {}
  Status WriteTexture(const platform::Texture& picture, std::int64_t time,
                      std::int64_t duration) override {
    return session_->WriteTexture(&picture, time, duration);
  }
  Status WriteProgramAudio(std::span<const float> samples, std::int64_t time) override {
    return session_->WriteProgramAudio(samples, time);
  }
  Status WriteTrackAudio(std::size_t track, std::span<const float> samples,
                         std::int64_t time) override {
    return session_->WriteTrackAudio(track, samples, time);
  }
  Status Finalize() override { return session_->Finalize(); }
  std::uint64_t BytesWritten() const override { return session_->BytesWritten(); }

 private:
  std::unique_ptr<EncodeSession> session_;
};

class ScalerBackend : public OutputPictureScaler {
 public:
  Status Initialize(platform::RenderDevice* device, std::uint32_t width,
                    std::uint32_t height) override {
    return scaler_.Initialize(device, width, height);
  }
  Result<const platform::Texture*> Render(const platform::Texture& canvas) override {
    return scaler_.Render(&canvas);
  }

 private:
  // Owns the texture that Render returns, so that pointer must not be used after this backend is
  // destroyed.
  OutputScaler scaler_;
};

}  // namespace

OutputBackends EngineOutputBackends() {
  OutputBackends backends;
  backends.create_encoder =
      [](const EncodeSessionConfig& config, EncodedSampleSink video_sink,
         EncodedSampleSink audio_sink) -> Result<std::unique_ptr<OutputEncoder>> {
    auto session = EncodeSession::Create(config, std::move(video_sink), std::move(audio_sink));
    // The session is checked before it is wrapped, so a SessionEncoder made here always holds one
    // and its methods need no null check. The failure reaches the caller unchanged, and
    // StartRecording then removes the file it had created.
    if (session.failed()) return std::move(session).error();
    return std::unique_ptr<OutputEncoder>(new SessionEncoder(std::move(session).value()));
  };
  backends.create_scaler = []() -> std::unique_ptr<OutputPictureScaler> {
    return std::make_unique<ScalerBackend>();
  };
  return backends;
}

}  // namespace quarnelo::output
