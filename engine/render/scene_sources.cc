#include "render/scene_sources.h"

#include <algorithm>

#include <string_view>
#include <unordered_set>

#include "capture/source_id.h"
#include "capture/camera_sources.h"
#include "capture/media_sources.h"
#include "capture/screen_sources.h"
#include "capture/sources.h"
#include "core/logger.h"
#include "render/compositor.h"
#include "render/scene_switcher.h"

namespace quarnelo::render {
namespace {

constexpr std::string_view kComponent = "render.preview";

// The rest of an identifier whose kind's factory takes only the rest, or the error naming what
// could not be read.
Result<std::string> SplitRest(const SceneItem& item, std::string_view unreadable) {
  std::string rest;
  if (!capture::ParseCaptureSourceId(item.config.source_id, nullptr, &rest)) {
    return Error("render.bad_source_id", std::string(unreadable));
  }
  return rest;
}

Error Unsupported() { return Error("render.unsupported_source", "That kind of source cannot be composited"); }

// The file of an image item.
Result<std::string> ImagePath(const SceneItem& item) {
  QUARNELO_ASSIGN_OR_RETURN(std::string path, SplitRest(item, "That image path could not be read"));
  if (path.empty()) return Error("capture.no_image_path", "An image source needs a file");
  return path;
}

}  // namespace

SceneSourceResult CreateSceneSource(const SceneItem& item, std::uint32_t canvas_width, std::uint32_t canvas_height,
                                    const std::string& browser_profile_folder) {
  switch (item.config.kind) {
    case capture::kSourceKindTestPattern:
      return capture::CreateTestPatternSource(canvas_width, canvas_height);
    case capture::kSourceKindMonitor:
    case capture::kSourceKindWindow:
    case capture::kSourceKindGame:
      return capture::CreateScreenCaptureSource(item.config.source_id);
    case capture::kSourceKindCamera:
      return capture::CreateCameraSource(item.config.source_id);
    case capture::kSourceKindCaptureCard:
      return capture::CreateCaptureCardSource(item.config.source_id);
    case capture::kSourceKindColor: {
      QUARNELO_ASSIGN_OR_RETURN(std::string rest, SplitRest(item, "That colour could not be read"));
      return capture::CreateColourSource(rest, canvas_width, canvas_height);
    }
    case capture::kSourceKindImage: {
      QUARNELO_ASSIGN_OR_RETURN(std::string path, ImagePath(item));
      return capture::CreateImageSource(path);
    }
    case capture::kSourceKindText: {
      QUARNELO_ASSIGN_OR_RETURN(std::string rest, SplitRest(item, "That text could not be read"));
      return capture::CreateTextSource(rest);
    }
    case capture::kSourceKindMedia: {
      QUARNELO_ASSIGN_OR_RETURN(std::string rest, SplitRest(item, "That media path could not be read"));
      return capture::CreateMediaSource(rest, item.config.item_id);
    }
    case capture::kSourceKindBrowser: {
      QUARNELO_ASSIGN_OR_RETURN(std::string rest, SplitRest(item, "That address could not be read"));
      if (browser_profile_folder.empty()) {
        return Error("render.no_browser_profile", "The engine has nowhere to keep the browser profile");
      }
      return capture::CreateBrowserSource(rest, browser_profile_folder);
    }
    case capture::kSourceKindNdi:
      return capture::CreateNdiSource(item.config.source_id, item.config.item_id);
    default:
      return Unsupported();
  }
}

std::uint64_t SourceSetFingerprint(std::uint64_t switcher_revision, const std::vector<std::uint64_t>& scene_revisions) {
  std::uint64_t h = switcher_revision;
  for (const std::uint64_t revision : scene_revisions) h = h * 0x100000001B3ULL + revision;
  return h;
}

PictureRef PictureOf(const capture::CaptureFrame& frame) {
  return {frame.view, frame.chroma_view, frame.width, frame.height, frame.alpha_mode, frame.pixel_format,
          frame.full_range};
}

ItemRuntimes::ItemRuntimes(SceneSourceFactory factory, FilterPipeline* pipeline, platform::RenderDevice* device,
                           platform::RenderContext* context, std::string browser_profile_folder,
                           SourceReaper* reaper, capture::ImageMaker* image_maker)
    : factory_(factory ? std::move(factory) : SceneSourceFactory(CreateSceneSource)),
      pipeline_(pipeline),
      device_(device),
      context_(context),
      browser_profile_folder_(std::move(browser_profile_folder)),
      own_reaper_(reaper != nullptr ? nullptr : std::make_unique<SourceReaper>()),
      reaper_(reaper != nullptr ? *reaper : *own_reaper_),
      own_maker_(image_maker != nullptr ? nullptr : std::make_unique<capture::ImageMaker>()),
      maker_(image_maker != nullptr ? *image_maker : *own_maker_) {}

bool ItemRuntimes::Update(std::uint64_t fingerprint, const std::vector<FrameScene>& scenes) {
  if (fingerprint_valid_ && fingerprint == fingerprint_) return false;
  fingerprint_valid_ = true;
  fingerprint_ = fingerprint;
  RemoveDeparted(scenes);
  for (const FrameScene& frame_scene : scenes) {
    for (const SceneItem& item : frame_scene.snapshot.items) {
      if (item.is_group() || runtimes_.contains(item.config.item_id)) continue;
      runtimes_.emplace(item.config.item_id, MakeRuntime(item, frame_scene.snapshot));
    }
  }
  for (const FrameScene& frame_scene : scenes) {
    for (const SceneItem& item : frame_scene.snapshot.items) {
      const auto found = runtimes_.find(item.config.item_id);
      if (found == runtimes_.end()) continue;
      found->second.filters.SetPipeline(pipeline_);
      found->second.filters.Configure(item.config.filters);
    }
  }
  return true;
}

void ItemRuntimes::RemoveDeparted(const std::vector<FrameScene>& scenes) {
  std::unordered_set<std::string_view> present;
  for (const FrameScene& frame_scene : scenes) {
    for (const SceneItem& item : frame_scene.snapshot.items) present.insert(item.config.item_id);
  }
  for (auto it = runtimes_.begin(); it != runtimes_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    // Its ticket goes with the runtime: a make no other item wants ends at once.
    making_.erase(it->first);
    if (it->second.source) {
      it->second.source->Stop();
      reaper_.Reap(std::move(it->second.source));
    }
    it = runtimes_.erase(it);
  }
}

ItemRuntime ItemRuntimes::MakeRuntime(const SceneItem& item, const SceneSnapshot& snapshot) {
  ItemRuntime runtime;
  const std::string& id = item.config.item_id;
  if (item.config.kind == capture::kSourceKindImage) {
    Result<std::string> path = ImagePath(item);
    if (path.failed()) {
      Adopt(runtime, id, item.config.source_id, std::move(path).error());
      return runtime;
    }
    runtime.making = maker_.Ask(*path);
    making_[id] = {item.config.source_id, std::move(path).value()};
    return runtime;
  }
  Adopt(runtime, id, item.config.source_id,
        factory_(item, snapshot.canvas_width, snapshot.canvas_height, browser_profile_folder_));
  return runtime;
}

void ItemRuntimes::Adopt(ItemRuntime& runtime, const std::string& id, const std::string& source_id,
                         SceneSourceResult created) {
  if (created.failed()) {
    runtime.error = created.error().message;
    LogWarn(kComponent, "source_create_failed", "A scene source could not be created",
            {{"item_id", id}, {"error_code", created.error().code}});
    return;
  }
  std::unique_ptr<capture::CaptureSource> source = std::move(created).value();
  if (Status started = source->Start(device_, context_); started.failed()) {
    source.reset();
    runtime.error = started.error().message;
    LogWarn(kComponent, "source_start_failed", "A scene source could not be started",
            {{"item_id", id}, {"error_code", started.error().code}});
    return;
  }
  runtime.source = std::move(source);
  LogInfo(kComponent, "source_running", "A scene source is capturing", {{"item_id", id}, {"source_id", source_id}});
}

void ItemRuntimes::AdoptMade() {
  for (auto it = making_.begin(); it != making_.end();) {
    const auto runtime = runtimes_.find(it->first);
    auto made = runtime == runtimes_.end() ? std::nullopt : runtime->second.making->Take();
    if (!made) {
      ++it;
      continue;
    }
    runtime->second.making.reset();
    SceneSourceResult created =
        made->ok() ? capture::CreateMadeImageSource(it->second.path, std::move(*made).value()) : std::move(*made).error();
    Adopt(runtime->second, it->first, it->second.source_id, std::move(created));
    it = making_.erase(it);
  }
}

bool ItemRuntimes::CaptureScenes(const SceneSwitcher& switcher, std::vector<FrameScene>& scenes,
                                 std::unordered_map<std::string, PictureRef>& frames) {
  scene_revisions_.clear();
  const std::uint64_t switcher_revision = switcher.Revision();
  switcher.Scenes(scene_list_);
  // A scene's snapshot is kept from the last frame, and copied again only once the scene changed.
  scenes.resize(scene_list_.size());
  for (std::size_t i = 0; i < scene_list_.size(); ++i) {
    FrameScene& frame_scene = scenes[i];
    if (frame_scene.scene != scene_list_[i]) {
      frame_scene.scene = scene_list_[i];
      frame_scene.snapshot = {};
    }
    scene_revisions_.push_back(frame_scene.scene->Revision());
    (void)frame_scene.scene->RefreshSnapshot(frame_scene.snapshot);
  }
  const bool rebuilt = Update(SourceSetFingerprint(switcher_revision, scene_revisions_), scenes);
  Capture(scenes, frames);
  return rebuilt;
}

void ItemRuntimes::Capture(const std::vector<FrameScene>& scenes, std::unordered_map<std::string, PictureRef>& frames) {
  AdoptMade();
  // The items of the last frame are filled anew in place, so their strings keep their memory.
  std::size_t taken = 0;
  for (const FrameScene& frame_scene : scenes) {
    for (const SceneItem& item : frame_scene.snapshot.items) {
      const auto found = runtimes_.find(item.config.item_id);
      if (found == runtimes_.end()) continue;
      if (taken == captured_.size()) captured_.emplace_back();
      CapturedItem& captured = captured_[taken++];
      captured.scene = &frame_scene;
      captured.item_id = &item.config.item_id;
      captured.runtime = &found->second;
      captured.status.capturing = false;
      captured.status.last_error.clear();
      captured.status.source_width = captured.status.source_height = 0;
      captured.status.frames_captured = 0;
      captured.picture = {};
      captured.content = 0;
      captured.filtered = found->second.source && !found->second.filters.IsEmpty();
    }
  }
  captured_.resize(taken);
  // The chains without a plug-in filter run on the workers, one per chunk, so a worker works
  // through one picture's passes with no wait between them and idle workers help with their rows.
  // Their sources are read first; the render thread then reads the other sources, and runs the
  // plug-in chains (their exchange with the host stays on this thread), while the workers filter.
  // A runtime met again (an item id in two places) is read after its first chain has ended.
  parallel_.clear();
  meanwhile_.clear();
  after_.clear();
  for (CapturedItem& captured : captured_) {
    const bool again = std::any_of(parallel_.begin(), parallel_.end(),
                                   [&](const CapturedItem* other) { return other->runtime == captured.runtime; });
    if (again) {
      after_.push_back(&captured);
    } else if (captured.filtered && !captured.runtime->filters.HasPluginFilter()) {
      parallel_.push_back(&captured);
    } else {
      meanwhile_.push_back(&captured);
    }
  }
  for (CapturedItem* captured : parallel_) Read(*captured);
  // Abandoned work (a stopping session's frame) leaves the items not yet begun; the device skips
  // the rows of the passes running.
  auto apply = [this](std::uint32_t begin, std::uint32_t end) {
    for (std::uint32_t i = begin; i < end && !Abandoned(); ++i) Filter(*parallel_[i]);
  };
  auto read_and_filter = [this](const std::vector<CapturedItem*>& items) {
    for (CapturedItem* captured : items) {
      if (Abandoned()) return;
      Filter(Read(*captured));
    }
  };
  auto meanwhile = [&] { read_and_filter(meanwhile_); };
  const auto count = static_cast<std::uint32_t>(parallel_.size());
  if (count <= 1 || device_ == nullptr) {
    apply(0, count);
    meanwhile();
  } else {
    device_->ParallelRows(count, apply, meanwhile);
  }
  read_and_filter(after_);
  if (Abandoned()) return;  // the frame is abandoned: none of its statuses is written

  // The entries of the items drawn last frame are kept (found by their key, a lookup that
  // allocates nothing); only those of items with no picture now go.
  for (auto& [item_id, picture] : frames) picture = {};
  for (CapturedItem& captured : captured_) {
    if (captured.filtered && captured.status.last_error.empty()) {
      captured.status.last_error = captured.runtime->filters.LastError();
    }
    captured.scene->scene->SetItemStatus(*captured.item_id, captured.status);
    if (IsDrawablePicture(captured.picture)) frames[*captured.item_id] = captured.picture;
  }
  std::erase_if(frames, [](const auto& entry) { return !IsDrawablePicture(entry.second); });
}

ItemRuntimes::CapturedItem& ItemRuntimes::Read(CapturedItem& captured) {
  const ItemRuntime& runtime = *captured.runtime;
  SceneItemStatus& status = captured.status;
  if (!runtime.source) {
    status.last_error = runtime.error;
    // Being made: the size the file declares tells it from an item that failed.
    if (runtime.making) {
      if (const auto declared = runtime.making->DeclaredSize()) {
        status.source_width = static_cast<std::uint32_t>(declared->width);
        status.source_height = static_cast<std::uint32_t>(declared->height);
      }
    }
    return captured;
  }
  capture::CaptureSource& source = *runtime.source;
  const capture::CaptureFrame frame = source.CurrentFrame();
  status.capturing = source.IsHealthy() && capture::IsDrawable(frame);
  status.last_error = source.LastError();
  status.source_width = frame.width;
  status.source_height = frame.height;
  status.frames_captured = source.FrameCount();
  captured.picture = PictureOf(frame);
  captured.content = source.ContentRevision();
  return captured;
}

bool ItemRuntimes::Abandoned() { return platform::RenderDevice::WorkAbandoned(); }

void ItemRuntimes::Filter(CapturedItem& captured) {
  if (captured.filtered) captured.picture = captured.runtime->filters.Apply(captured.picture, captured.content);
}

void ItemRuntimes::StopAll() {
  // The runtimes' tickets go with them: the makes no other ticket wants end at once.
  making_.clear();
  for (auto& [id, runtime] : runtimes_) {
    if (runtime.source) runtime.source->Stop();
  }
  // Destroyed on the reaper's thread too, so that the work a source left unfinished is handed over
  // instead of waited for here.
  for (auto& [id, runtime] : runtimes_) reaper_.Reap(std::move(runtime.source));
  runtimes_.clear();
  reaper_.Drain();
  if (own_reaper_) own_reaper_->WaitForUnfinished();
  fingerprint_valid_ = false;
}

const ItemRuntime* ItemRuntimes::Find(const std::string& item_id) const {
  const auto found = runtimes_.find(item_id);
  return found == runtimes_.end() ? nullptr : &found->second;
}

}  // namespace quarnelo::render
