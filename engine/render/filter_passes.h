// The passes of one item's filter chain: runs a list of filter steps over a picture in working
// textures used in turn (and one more for the first half of a blur), so the result is a
// premultiplied BGRA picture in a texture the chain owns. Working textures are kept per size from
// run to run (a crop in the list needs its own pair rather than remaking one every frame); those a
// run does not use are freed after it. Consecutive steps on a BGRA picture at its own size, other
// than blurs, crops and plug-in steps, run together row by row into one working texture
// (RunFilterPrograms): the bytes are those of their passes one by one. When that texture cannot be
// made, the run stops with the picture from before those steps.
//
// A step is one active filter with its settings already turned into pass constants. The crop
// step reads only its kept part: with mw = max(width - 1, 0), margins whose sum exceeds mw give
// up the excess from the right (bottom) margin first, then from the left (top) one, so at least one
// pixel remains. A blur is two passes, horizontal into the blur texture (reading the input as it
// is) and vertical from there (reading premultiplied BGRA). A step of the plug-in kind goes to the
// plug-in stage when one is given (plugin_filter_stage.h); without one it runs nothing and the
// picture passes on with `plugin_message` as the reason.
//
// Thread-safety: render thread only; the device's workers run the rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/render_device.h"
#include "platform/texture.h"
#include "render/filter_kernels.h"
#include "render/filter_settings.h"
#include "render/picture_sampling.h"
#include "render/plugin_filter_stage.h"

namespace quarnelo::render {

inline constexpr std::int32_t kFilterKindCrop = 3;
inline constexpr std::int32_t kFilterKindBlur = 5;
inline constexpr std::int32_t kFilterKindPlugin = 8;

struct FilterStep {
  std::int32_t kind = 0;
  const VideoFilterSpec* filter = nullptr;  // the plug-in kind's filter (its params and id)
  std::size_t filter_index = 0;             // its place in the item's list
  float p0[4] = {0, 0, 0, 0};
  float p1[4] = {0, 0, 0, 0};
  std::uint32_t crop_left = 0, crop_top = 0, crop_right = 0, crop_bottom = 0;
};

// A working texture: (re)made only when the size changes. Failure ("render.filter_target" "A
// filter could not allocate its working texture", ENOMEM or EINVAL): the target is left empty.
[[nodiscard]] Status EnsureFilterTarget(std::unique_ptr<platform::Texture>& target,
                                        std::uint32_t width, std::uint32_t height);

class FilterPasses {
 public:
  // Runs `steps` in order over `input` (drawable). Returns the last output (premultiplied BGRA,
  // alpha mode 1, pixel format 0, limited range) or `input` itself when no pass produced one. A
  // failing pass stops the run: `error` gets its message and the picture so far is returned.
  // Plug-in steps run in `plugins` (their result does not use a working texture); without a
  // stage they put `plugin_message` into `error` when it is still empty and change nothing.
  [[nodiscard]] PictureRef Run(platform::RenderDevice& device, const std::vector<FilterStep>& steps,
                               const PictureRef& input, const std::string& plugin_message,
                               std::string& error, PluginFilterStage* plugins = nullptr);

  // Frees the working textures (a new filter list starts afresh).
  void Release();

 private:
  struct Target {
    std::unique_ptr<platform::Texture> texture;
    bool used = false;  // by the current run
  };
  // A working texture of the size other than the one `input` reads, or an error.
  [[nodiscard]] Result<platform::Texture*> TargetFor(std::uint32_t width, std::uint32_t height,
                                                     const platform::TextureView* input);

  std::vector<Target> targets_;
  std::unique_ptr<platform::Texture> blur_target_;
  std::vector<ProgramStep> programs_;  // a row-by-row run's steps; reused every frame
};

}  // namespace quarnelo::render
