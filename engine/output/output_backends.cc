#include "output/output_backends.h"

#include "output/output_scaler.h"

namespace quarnelo::output {
namespace {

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
  OutputScaler scaler_;
};

}  // namespace

OutputBackends EngineOutputBackends() {
  OutputBackends backends;
  backends.create_encoder = [](OutputEncoderConfig) -> Result<std::unique_ptr<OutputEncoder>> {
    return Error("output.unsupported", "Encoders are not available in this engine");
  };
  backends.create_scaler = []() -> std::unique_ptr<OutputPictureScaler> {
    return std::make_unique<ScalerBackend>();
  };
  return backends;
}

}  // namespace quarnelo::output
