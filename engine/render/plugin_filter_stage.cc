/*
 * Runs pictures through an external plug-in without waiting for it, keeping one runtime per key.
 * Apply restarts the runtime's state when the picture size changes, starts the client once, then
 * lets Exchange collect a finished result and hand over or copy a picture. What Apply returns is
 * therefore the latest result received, which belongs to an earlier picture, or the input itself
 * while there is none.
 */
#include "render/plugin_filter_stage.h"

#include <cstring>

#include "render/filter_passes.h"

namespace quarnelo::render {

// Clearing `started` and `error` together is what gives a failed plug-in another attempt, and
// clearing `has_output` keeps a result of the old size from being returned.
void PluginFilterStage::Reset(Runtime& runtime, std::uint32_t width, std::uint32_t height) {
  runtime.client.Stop();
  runtime.input.reset();
  runtime.output.reset();
  runtime.width = width;
  runtime.height = height;
  runtime.started = false;
  runtime.copy_pending = false;
  runtime.has_output = false;
  runtime.error.clear();
}

PictureRef PluginFilterStage::Apply(platform::RenderDevice& device, const std::string& key,
                                    const std::string& params, const FilterConstants& constants,
                                    const PictureRef& current, std::string& chain_error) {
  std::unique_ptr<Runtime>& slot = runtimes_[key];
  if (!slot) slot = std::make_unique<Runtime>(host_folder_);
  Runtime& runtime = *slot;
  if (current.width != runtime.width || current.height != runtime.height) {
    Reset(runtime, current.width, current.height);
  }
  if (!runtime.started) {
    // Set before the attempt, so bad settings or a failed start are not retried on every picture;
    // the error stays until a size change.
    runtime.started = true;
    auto settings = plugin::ParsePluginFilterSettings(params);
    if (settings.failed()) {
      runtime.error = settings.error().message;
    } else if (Status started = runtime.client.Start(*settings, runtime.width, runtime.height, "");
               started.failed()) {
      runtime.error = started.error().message;
    }
  }
  if (runtime.error.empty()) Exchange(device, runtime, constants, current);
  if (!runtime.error.empty()) {
    // The first error in the chain wins; later ones do not overwrite it.
    if (chain_error.empty()) chain_error = runtime.error;
    return current;
  }
  if (!runtime.has_output) return current;
  // Premultiplied BGRA, borrowing the view of `output`, which the runtime still owns.
  return {runtime.output->view(), nullptr, runtime.width, runtime.height, 1, 0, false};
}

void PluginFilterStage::Exchange(platform::RenderDevice& device, Runtime& runtime,
                                 const FilterConstants& constants, const PictureRef& current) {
  plugin::PluginFilterClient& client = runtime.client;
  const int polled = client.Poll();
  if (polled == plugin::kPollFailed) {
    runtime.error = client.LastError();
    return;
  }
  if (polled == plugin::kPollFrame) {
    if (Status made = EnsureFilterTarget(runtime.output, runtime.width, runtime.height); made.failed()) {
      runtime.error = made.error().message;
      return;
    }
    const std::uint8_t* result = client.Output();
    const std::size_t row_bytes = std::size_t{runtime.width} * 4;
    for (std::uint32_t y = 0; y < runtime.height; ++y) {
      // Row by row, because the client's stride and the texture's may differ.
      std::memcpy(runtime.output->row(y), result + std::size_t{y} * client.Stride(), row_bytes);
    }
    runtime.has_output = true;
  }
  // While the client is busy the current picture is skipped and the last result stays in use.
  if (!client.IsReadyForFrame()) return;
  // The copy of the previous frame goes out now, so each picture reaches the plug-in one frame
  // after it was drawn, as a read-back would.
  if (runtime.copy_pending) {
    runtime.copy_pending = false;
    if (Status submitted = client.SubmitFrame(runtime.input->data(), runtime.input->stride());
        submitted.failed()) {
      runtime.error = submitted.error().message;
    }
    // The current picture is not copied in this call: picture 1 is copied, picture 2's call
    // submits it, and picture 3 is the next that can be copied.
    return;
  }
  if (Status made = EnsureFilterTarget(runtime.input, runtime.width, runtime.height); made.failed()) {
    runtime.error = made.error().message;
    return;
  }
  // Kinds without a program of their own copy: any source format becomes premultiplied BGRA.
  RunFilterProgram(device, kFilterKindPlugin, constants, current, *runtime.input);
  runtime.copy_pending = true;
}

}  // namespace quarnelo::render
