/*
 * Turns a device identifier into a stopped capture source, and implements the source that reads a
 * scene item's published audio. The identifier's kind picks the path: scene items read through the
 * registry, while the other kinds go to the supplied factory. If there is no factory or it returns
 * null, a source whose Start fails is used, so an identifier that parses yields a non-null source
 * and the problem surfaces at Start.
 */
#include "audio/capture_source.h"

#include <algorithm>
#include <utility>

namespace quarnelo::audio {
namespace {

// A device capture with no device layer behind it.
class UnavailableDeviceCapture final : public AudioCaptureSource {
 public:
  Status Start() override {
    return Error("audio.no_enumerator", "The audio endpoint enumerator could not be created", 0);
  }
  void Stop() override {}
  std::size_t Read(float* samples, std::size_t frames) override {
    if (samples != nullptr) std::fill_n(samples, 2 * frames, 0.0f);
    return 0;
  }
  AudioFormat NativeFormat() const override { return {}; }
  std::uint64_t FrameCount() const override { return 0; }
  std::string LastError() const override { return {}; }
  bool IsHealthy() const override { return true; }
};

}  // namespace

Status SceneSourceCapture::Start() {
  buffer_ = SourceAudioRegistry::Instance().Find(source_id_);
  return {};
}

void SceneSourceCapture::Stop() { buffer_.reset(); }

std::size_t SceneSourceCapture::Read(float* samples, std::size_t frames) {
  // The lookup is repeated for each block, and comparing pointers reveals a republished or removed
  // buffer. The held reference keeps the buffer alive during the read even if the registry drops
  // it meanwhile.
  auto current = SourceAudioRegistry::Instance().Find(source_id_);
  if (current != buffer_) buffer_ = std::move(current);
  if (!buffer_) {
    if (samples != nullptr) std::fill_n(samples, 2 * frames, 0.0f);
    return 0;
  }
  const std::size_t n = buffer_->Read(samples, frames);
  // A block without a buffer has returned above, so its silence does not advance FrameCount.
  frames_read_ += n;
  return n;
}

Result<std::unique_ptr<AudioCaptureSource>> CreateAudioCaptureSource(
    std::string_view device_id, const DeviceCaptureFactory& devices) {
  DeviceKind kind = DeviceKind::kNone;
  std::string id;
  if (!ParseAudioDeviceId(device_id, &kind, &id)) {
    return Error("audio.bad_device_id", "The audio device identifier is not valid", 0);
  }
  std::unique_ptr<AudioCaptureSource> source;
  if (kind == DeviceKind::kSource) {
    source = std::make_unique<SceneSourceCapture>(std::move(id));
  } else if (devices) {
    source = devices(kind, id);
  }
  if (!source) source = std::make_unique<UnavailableDeviceCapture>();
  return source;
}

}  // namespace quarnelo::audio
