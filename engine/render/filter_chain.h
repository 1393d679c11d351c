// The video filters of one scene item, run on the render thread before composition.
//
// `FilterPipeline` is what all chains of a preview session share (here: the render device whose
// workers run the passes). `FilterChain` keeps an item's filter list, picks the active filters
// every frame, turns each one's parameter text into pass settings (parsed every frame, so an edit
// applies at once) and runs them (filter_passes.h). A chain's output is always a premultiplied
// BGRA picture in a texture of its own; with no active filter the picture passes untouched and
// no work is done.
//
// Active filters: enabled, of a known kind, and changing the picture: a crop needs a non-zero
// margin, a blur a radius of at least 0.5, a sharpen an amount above 0; every other kind counts
// (a colour correction at neutral values still runs). Plug-in filters run out of process through
// the chain's plug-in stage (plugin_filter_stage.h), one frame late; a new list stops their hosts.
//
// Thread-safety: render thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/render_device.h"
#include "render/filter_passes.h"
#include "render/filter_settings.h"
#include "render/picture_sampling.h"
#include "render/plugin_filter_stage.h"

namespace quarnelo::render {

struct FilterPipeline {
  platform::RenderDevice* device = nullptr;
  platform::RenderContext* context = nullptr;
  bool ready = false;
  // Where plug-in hosts are found; empty: beside the engine's program (tests name the build's).
  std::string plugin_host_folder;
};

// Binds the pipeline to the session's device. Success also when already ready. Failure:
// "render.filter_device" "The filter chain needs a render device" (no system code) when either is
// null.
[[nodiscard]] Status CreateFilterPipeline(FilterPipeline& pipeline, platform::RenderDevice* device,
                                          platform::RenderContext* context);

// The pass settings of one active filter, from its parameter text.
[[nodiscard]] FilterStep MakeFilterStep(const VideoFilterSpec& filter);

class FilterChain {
 public:
  // Binds the chain to the session's pipeline. Binding the same pipeline again keeps the running
  // plug-in filters (the render thread binds on every rebuild of its item runtimes).
  void SetPipeline(FilterPipeline* pipeline) {
    if (plugins_ && pipeline == pipeline_) return;
    pipeline_ = pipeline;
    reusable_.reset();
    plugins_ = std::make_unique<PluginFilterStage>(pipeline != nullptr ? pipeline->plugin_host_folder : "");
  }

  // Replaces the list unless it equals the current one (same ids, kinds, params and flags in
  // order); a new list drops the working textures and clears LastError.
  void Configure(std::vector<VideoFilterSpec> filters);

  [[nodiscard]] std::vector<const VideoFilterSpec*> ActiveFilters() const;
  // No filter is active; allocates nothing (the render thread asks on every frame).
  [[nodiscard]] bool IsEmpty() const;
  // Whether an active filter is a plug-in's: its exchange with the plug-in host stays on the
  // render thread, while chains without one may be applied on the device's workers, several at
  // once (each chain on one thread at a time).
  [[nodiscard]] bool HasPluginFilter() const;

  // The filtered picture: `frame` itself when it cannot be drawn, when no filter is active, or
  // when the chain has no ready pipeline (LastError "The filter chain has no render device");
  // otherwise the chain's output (see FilterPasses::Run), valid until the next Apply or
  // Configure. `content` is the source's content revision (capture_source.h): when it is not 0
  // and it, the frame record and the filter list are those of the last run, which ended without
  // an error and had no plug-in filter (whose exchange runs every frame), that run's output is
  // returned again without filtering.
  [[nodiscard]] PictureRef Apply(const PictureRef& frame, std::uint64_t content = 0);

  [[nodiscard]] const std::string& LastError() const { return last_error_; }

 private:
  FilterPipeline* pipeline_ = nullptr;
  std::vector<VideoFilterSpec> filters_;
  FilterPasses passes_;
  std::vector<FilterStep> steps_;  // reused every frame
  std::unique_ptr<PluginFilterStage> plugins_;  // runtimes of the plug-in filters, by list place
  std::string last_error_;
  // The last run's input and output, while they may be shown again (content not 0).
  struct LastRun {
    PictureRef input;
    std::uint64_t content = 0;
    PictureRef output;
  };
  std::optional<LastRun> reusable_;
};

}  // namespace quarnelo::render
