// The render thread's side of plug-in filters inside a filter chain: each plug-in filter gets a
// runtime with its own `plugin::PluginFilterClient` (250 ms budget). Per frame the runtime copies
// the chain's current picture into its input texture as premultiplied BGRA, hands the previous
// copy to the host, takes any finished result into its output texture, and lets the chain go on
// with the plug-in's latest result, so a picture is filtered one frame late and the render thread
// never waits for a host. Before the first result the picture passes through unchanged.
//
// A failure (settings, start, host, upload) bypasses that filter from then on and becomes the
// chain's error unless an earlier filter already set one; it is retried only after the picture's
// size changes or the filter list is replaced.
//
// Thread-safety: render thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/render_device.h"
#include "platform/texture.h"
#include "plugin/plugin_filter_client.h"
#include "render/filter_kernels.h"
#include "render/picture_sampling.h"

namespace quarnelo::render {

inline constexpr std::uint32_t kPluginFrameBudgetMs = 250;

class PluginFilterStage {
 public:
  // `host_folder` empty: the host beside the engine's program (tests point it at the build's).
  explicit PluginFilterStage(std::string host_folder = {}) : host_folder_(std::move(host_folder)) {}

  // Runs the plug-in filter stored under `key` (its index in the list, ':', its filter id) with
  // parameter text `params` on `current` (drawable), using `constants` for the copy pass. Returns
  // the plug-in's latest result, or `current` while there is none or the filter failed; sets
  // `chain_error` to the filter's failure when it is still empty.
  [[nodiscard]] PictureRef Apply(platform::RenderDevice& device, const std::string& key,
                                 const std::string& params, const FilterConstants& constants,
                                 const PictureRef& current, std::string& chain_error);

  // Stops every host and forgets every runtime (a new filter list).
  void Clear() { runtimes_.clear(); }

 private:
  struct Runtime {
    explicit Runtime(const std::string& host_folder) : client(kPluginFrameBudgetMs, host_folder) {}
    plugin::PluginFilterClient client;
    std::unique_ptr<platform::Texture> input;   // the copy handed to the plug-in
    std::unique_ptr<platform::Texture> output;  // the plug-in's latest result
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool started = false;
    bool copy_pending = false;  // `input` holds a copy not yet submitted
    bool has_output = false;
    std::string error;
  };

  void Reset(Runtime& runtime, std::uint32_t width, std::uint32_t height);
  void Exchange(platform::RenderDevice& device, Runtime& runtime, const FilterConstants& constants,
                const PictureRef& current);

  std::string host_folder_;
  std::map<std::string, std::unique_ptr<Runtime>> runtimes_;
};

}  // namespace quarnelo::render
