// Scene sources: the render thread keeps one capture source per scene item, for every item of
// every scene of the live collection (not only the scenes on screen), and once per frame reads
// each source's picture, runs the item's filters, writes the item's status back to its scene and
// collects the pictures the compositor draws.
//
// `CreateSceneSource` turns an item's kind and source identifier into a source that has not been
// started. `ItemRuntimes` holds the runtimes (source or creation error, filter chain) keyed by
// item id. It is rebuilt only when the source-set fingerprint (the switcher's list revision and
// every scene's structural revision) moves: a scene switch or a status report rebuilds nothing.
// Runtimes are matched by item id only, so a source that failed is not tried again while its item
// exists in any scene; a new preview session starts empty and tries again.
//
// Image items are not made by the factory: their pictures are asked of the image maker
// (capture/image_maker.h), which decodes each in a process of its own, shares one make among the
// items of one file and ends a make once no item wants it. Their runtime holds the maker's ticket
// and neither source nor error until a later frame takes the picture, then starts a source of it
// and logs as for any other. Meanwhile the item's status reads not capturing, no error, and the
// size the file's header declares (0 until it is read, or when it declares none).
//
// Thread-safety: everything here belongs to the render thread; during Capture the filter chains
// without a plug-in filter run on the device's workers, each chain on one thread. Snapshots are
// copies taken under each scene's lock; SetItemStatus may run the scene's change callback on the
// calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capture/capture_source.h"
#include "capture/image_maker.h"
#include "core/error.h"
#include "platform/render_device.h"
#include "render/filter_chain.h"
#include "render/picture_sampling.h"
#include "render/scene.h"
#include "render/source_reaper.h"

namespace quarnelo::render {

class SceneSwitcher;

using SceneSourceResult = Result<std::unique_ptr<capture::CaptureSource>>;

// The source of `item` (a group has none: callers never ask), created but not started. The canvas
// size is the item's scene's. Failure:
// - colour, image, text, media or browser identifiers that do not split at a colon:
//   "render.bad_source_id" with "That colour / image path / text / media path / address could
//   not be read" (no system code);
// - a browser item while `browser_profile_folder` is empty: "render.no_browser_profile" "The
//   engine has nowhere to keep the browser profile";
// - any kind without a factory in this build: "render.unsupported_source" "That kind of source
//   cannot be composited";
// - the kind's factory's own error, unchanged.
[[nodiscard]] SceneSourceResult CreateSceneSource(const SceneItem& item, std::uint32_t canvas_width,
                                                  std::uint32_t canvas_height,
                                                  const std::string& browser_profile_folder);

// Same arguments as CreateSceneSource; tests put fake sources behind it. ItemRuntimes asks it for
// every kind but images, whose pictures the image maker makes.
using SceneSourceFactory =
    std::function<SceneSourceResult(const SceneItem&, std::uint32_t, std::uint32_t, const std::string&)>;

// One scene as this frame sees it: the scene (kept alive for the frame) and its snapshot.
struct FrameScene {
  std::shared_ptr<Scene> scene;
  SceneSnapshot snapshot;
};

// The source-set fingerprint: h = switcher revision, then h = h x 0x100000001B3 + each scene's
// structural revision, in order, wrapping.
[[nodiscard]] std::uint64_t SourceSetFingerprint(std::uint64_t switcher_revision,
                                                 const std::vector<std::uint64_t>& scene_revisions);

// The compositor's and filters' view of a captured frame.
[[nodiscard]] PictureRef PictureOf(const capture::CaptureFrame& frame);

struct ItemRuntime {
  std::unique_ptr<capture::CaptureSource> source;  // null when creating or starting it failed, or
                                                   // while it is being made
  std::string error;                               // the failure when `source` is null
  std::unique_ptr<capture::ImageTicket> making;    // an image's picture while it is being made
  FilterChain filters;
};

class ItemRuntimes {
 public:
  // `pipeline`, `device` and `context` must outlive the runtimes; `factory` empty means
  // CreateSceneSource. Stopped sources go to `reaper` (the engine's, which outlives every preview
  // session and so keeps the work they leave unfinished without anyone waiting for it), or when
  // it is null to a reaper of the runtimes' own, for which StopAll waits for that work too.
  // Images are asked of `image_maker` (the engine's, which outlives every preview session), or
  // when it is null of a maker of the runtimes' own that looks for its program beside the running
  // one; it must outlive the runtimes.
  ItemRuntimes(SceneSourceFactory factory, FilterPipeline* pipeline, platform::RenderDevice* device,
               platform::RenderContext* context, std::string browser_profile_folder,
               SourceReaper* reaper = nullptr, capture::ImageMaker* image_maker = nullptr);
  ~ItemRuntimes() { StopAll(); }
  ItemRuntimes(const ItemRuntimes&) = delete;
  ItemRuntimes& operator=(const ItemRuntimes&) = delete;

  // Rebuilds when `fingerprint` differs from the last one (or on the first call): stops and drops
  // the runtimes whose item is in no scene (their sources are destroyed on the reaper's thread,
  // never waited for here, and a picture still being made is dropped, which ends its make when no
  // other item wants it), creates and starts one for every new item that is not a group (failures
  // are kept in the runtime and logged once; an image's picture is only asked of the image maker),
  // then hands every item's filter list to its chain. Returns whether it rebuilt.
  bool Update(std::uint64_t fingerprint, const std::vector<FrameScene>& scenes);

  // One frame's step: snapshots of every scene of `switcher` into `scenes` (each scene's revision
  // read before its snapshot, so an edit in between only causes one more rebuild; the snapshot a
  // FrameScene of the same scene holds from the last frame is copied anew only when the scene
  // changed, Scene::RefreshSnapshot), Update with
  // their fingerprint, then Capture. Returns whether it rebuilt.
  bool CaptureScenes(const SceneSwitcher& switcher, std::vector<FrameScene>& scenes,
                     std::unordered_map<std::string, PictureRef>& frames);

  // Takes the pictures the image maker has made since the last frame and starts their sources as
  // Update starts a new item's (a failure kept in its runtime and logged once). Then, for every item
  // with a runtime, reads its source's picture, filters it, writes the item's status to its scene,
  // and stores the drawable result under the item id in `frames`, which ends up holding exactly
  // these (an entry of the last frame is kept and overwritten, so a steady scene allocates none). Sources are
  // read on the calling thread; chains without a plug-in filter run on the device's workers. A
  // picture whose frame record and content revision (capture_source.h) are those of the last
  // frame keeps its filtered picture without filtering again (FilterChain::Apply). When the
  // calling thread's work is abandoned (RenderDevice::AbandonableWork), items not yet begun are
  // left alone and no status is written.
  void Capture(const std::vector<FrameScene>& scenes, std::unordered_map<std::string, PictureRef>& frames);

  // Stops every source, then destroys every runtime; returns once every source, also those of
  // items removed earlier, is destroyed (they use the device, which may end next). The work they
  // left unfinished (a text's layout) is not waited for when the reaper was given: it keeps it.
  // Pictures being made are dropped, which ends their makes unless another ticket wants them.
  void StopAll();

  [[nodiscard]] std::size_t size() const { return runtimes_.size(); }
  // Null when the item has no runtime.
  [[nodiscard]] const ItemRuntime* Find(const std::string& item_id) const;

 private:
  // One item of this frame: its source's picture and status, then its filters' picture.
  struct CapturedItem {
    const FrameScene* scene = nullptr;
    const std::string* item_id = nullptr;
    ItemRuntime* runtime = nullptr;
    SceneItemStatus status;
    PictureRef picture;
    std::uint64_t content = 0;  // the source's content revision for this picture
    bool filtered = false;      // the runtime's chain has active filters
  };

  void RemoveDeparted(const std::vector<FrameScene>& scenes);
  ItemRuntime MakeRuntime(const SceneItem& item, const SceneSnapshot& snapshot);
  // Starts the source `created` for the item `id` into `runtime`, or keeps why it has none; logs.
  void Adopt(ItemRuntime& runtime, const std::string& id, const std::string& source_id, SceneSourceResult created);
  // Adopts the pictures the image maker has made for items being made.
  void AdoptMade();
  // Reads the item's source: its picture and status.
  CapturedItem& Read(CapturedItem& captured);
  // Applies the item's chain to its picture when it has active filters.
  void Filter(CapturedItem& captured);
  // The calling thread's work is abandoned (on the render thread or a worker's chunk).
  [[nodiscard]] static bool Abandoned();

  const SceneSourceFactory factory_;
  FilterPipeline* const pipeline_;
  platform::RenderDevice* const device_;
  platform::RenderContext* const context_;
  const std::string browser_profile_folder_;
  std::unordered_map<std::string, ItemRuntime> runtimes_;
  std::unique_ptr<SourceReaper> own_reaper_;  // when no reaper was given
  SourceReaper& reaper_;  // destroys the sources of removed items; drained by StopAll
  std::unique_ptr<capture::ImageMaker> own_maker_;  // when no maker was given
  capture::ImageMaker& maker_;                      // makes the images' pictures
  // The items whose pictures are being made (their runtime holds the ticket).
  struct Making {
    std::string source_id;
    std::string path;
  };
  std::unordered_map<std::string, Making> making_;  // by item id
  std::vector<std::uint64_t> scene_revisions_;  // reused every frame
  std::vector<std::shared_ptr<Scene>> scene_list_;  // reused every frame
  std::vector<CapturedItem> captured_;           // reused every frame
  // Reused every frame: the items whose chains run on the workers, those the render thread reads
  // meanwhile, and those read after (an item id met again).
  std::vector<CapturedItem*> parallel_;
  std::vector<CapturedItem*> meanwhile_;
  std::vector<CapturedItem*> after_;
  std::uint64_t fingerprint_ = 0;
  bool fingerprint_valid_ = false;
};

}  // namespace quarnelo::render
