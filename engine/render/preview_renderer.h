// The preview renderer: the engine's one renderer, idle until the shell asks for a preview.
// StartPreview makes a session (its render device, the program and studio canvases, the two
// named shared textures with keyed mutexes, a stop event and a frame timer) and starts the render
// thread, which once per frame composes the live scenes, hands the program canvas to the two
// frame taps, publishes both canvases into the shared textures and reports metrics once a
// second. At most one session exists; starting a new one stops the old one first.
//
// A shared texture is handed over one frame at a time: until the reader has taken the last frame,
// newer ones are not published (counted as publish skips), so a reader that comes back after a
// pause first sees the frame published when it last let go, which may predate a source's first
// picture. Scenes are drawn in their own canvas's pixels, not scaled to the session: a session
// smaller than the scene canvas shows the canvas's top-left part.
//
// Linux mechanisms: the device is the CPU render device (driver "warp"); the shared textures are
// named shared memory ("Local\ZorviQuarnelo.preview.<id>" is "/ZorviQuarnelo.preview.<id>"),
// mode 0600, their names removed when the session ends; the stop event is an eventfd; the frame
// timer a timerfd on CLOCK_MONOTONIC armed at each frame's absolute deadline; the counter is the
// core clock (nanoseconds, frequency 10^9).
//
// A frame gives way to a stop: however long its filters would take, its capture and program
// canvas are abandonable work on the session's device (RenderDevice::AbandonableWork), so once a
// stop is signalled no further item is read or filtered, every pass running skips its rows not yet
// begun, and the frame is dropped; a stop or restart waits for the chunks of rows running then,
// never for the rest of the frame.
//
// Thread-safety: StartPreview, StopPreview, BeginStop, Device and SessionId are serialised by the
// caller (the preview adapter's mutex); a stopping session's Finish needs no serialisation, so the
// caller may wait for a render thread without holding its own lock. The taps are replaced under
// their own mutexes and called on the render thread outside them (a tap may run once more after
// it was replaced). The background is atomic; the browser-profile folder is read once per session
// under its mutex. The metrics callback is fixed at construction and called on the render thread
// without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/event_fd.h"
#include "platform/render_device.h"
#include "platform/shared_texture.h"
#include "platform/texture.h"
#include "platform/unique_fd.h"
#include "render/scene_sources.h"
#include "render/stinger_driver.h"

namespace quarnelo::render {

class SceneSwitcher;
struct LoopState;

struct PreviewConfig {
  std::uint32_t width = 0;              // 0: 1920
  std::uint32_t height = 0;             // 0: 1080
  std::uint32_t frames_per_second = 0;  // 0: 60
  std::u16string sddl;                  // access of both shared textures; empty: this user only
  bool force_warp = false;              // the device is always the CPU one here
};

struct PreviewSessionInfo {
  std::string preview_session_id;
  std::string shared_texture_name;  // "Local\ZorviQuarnelo.preview." + id
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames_per_second = 0;
  std::uint64_t producer_mutex_key = 0;
  std::uint64_t consumer_mutex_key = 1;
  std::string studio_shared_texture_name;  // "Local\ZorviQuarnelo.studio." + id
};

struct PreviewMetricsSample {
  std::string preview_session_id;
  std::uint64_t frame_counter = 0;
  std::uint32_t frames_last_second = 0;
  std::uint32_t frame_time_avg_us = 0;
  std::uint32_t frame_time_max_us = 0;
  std::uint64_t late_frames = 0;
};

// Called on the render thread with the program canvas (borrowed for the call), a counter reading
// taken just before the call and the counter's frequency.
using FrameTap = std::function<void(const platform::Texture* canvas, long long counter, long long frequency)>;

// Test seams; the engine passes none.
struct PreviewRendererHooks {
  bool fail_compositor = false;  // the render loop ends at once, as after a compositor failure
  SceneSourceFactory source_factory;  // empty: CreateSceneSource
  StingerSourceFactory stinger_factory;  // empty: CreateStingerSource
  std::function<void()> stop_signalled;  // run by BeginStop once the session's stop is signalled
  // Replaces the sweep of dead engines' textures; it should return once `stopped` says true.
  std::function<void(const std::function<bool()>& stopped)> sweep;
  std::string image_decoder_folder;  // empty: the image decoder beside the running program
};

class PreviewRenderer {
  struct Session;

 public:
  // No device is made here. Starts removing, on a thread of its own that the destructor ends, the
  // shared preview and studio textures that crashed engines left behind (their creator is gone);
  // where that thread cannot start, removes them here.
  PreviewRenderer(SceneSwitcher* switcher, std::function<void(const PreviewMetricsSample&)> metrics,
                  PreviewRendererHooks hooks = {});
  ~PreviewRenderer();  // StopPreview, then ends the sweep
  PreviewRenderer(const PreviewRenderer&) = delete;
  PreviewRenderer& operator=(const PreviewRenderer&) = delete;

  // Stops a running session first (even when the new start then fails). Failure, leaving no
  // session: "render.invalid_config" "The requested preview size is not supported" (not 16..4096
  // in width or height, or above 240 frames per second); NewUuid's error; "render.no_device"
  // "No render device could be created"; "render.internal_texture" "The composition canvas could
  // not be created" and "render.studio_texture" "The studio preview canvas could not be created"
  // (ENOMEM); "render.texture_acl" "The preview texture ACL could not be built" (EINVAL: a
  // descriptor that is not a protected list of this user and the system); "render.shared_handle"
  // "The shared texture handle could not be created" (errno of the name's creation, EEXIST when
  // taken); "render.shared_texture" "The shared preview texture could not be created" (errno of
  // sizing or mapping); "render.stop_event" and "render.timer" (errno); "thread.start" when the
  // render thread cannot start.
  [[nodiscard]] Result<PreviewSessionInfo> StartPreview(const PreviewConfig& config);

  // False without a session. Otherwise stops the render thread, removes both names, destroys the
  // session and returns whether the thread was still rendering (false after a loop that ended
  // itself). Equals BeginStop followed by the handle's Finish.
  bool StopPreview();

  // A session taken out of the renderer with its stop signalled. Its render thread gives up the
  // frame it is rendering (nothing of that frame is handed to the taps or published, and no item
  // status of it is written), so Finish returns once the chunks of rows running then have ended,
  // whatever the frame would have cost. Move-only; destroying an unfinished handle
  // finishes it. REQUIRES: the renderer outlives the handle (the thread runs the renderer's loop).
  class StoppingSession {
   public:
    StoppingSession();
    StoppingSession(StoppingSession&& other) noexcept;
    StoppingSession& operator=(StoppingSession&& other) noexcept;
    ~StoppingSession();

    explicit operator bool() const { return session_ != nullptr; }
    // Joins the render thread, logs "preview_stopped", removes both names and destroys the
    // session. Returns whether the thread was still rendering when the stop was signalled; false
    // for an empty or finished handle. Needs none of the renderer's serialisation.
    bool Finish();

   private:
    friend class PreviewRenderer;
    std::unique_ptr<Session> session_;
    bool was_running_ = false;  // `running` read before the stop was signalled
  };

  // Takes the running session out of the renderer and signals its stop without waiting for its
  // thread: from now on Device and SessionId answer for no session and a new session may be
  // started once this one is finished. An empty handle without a session.
  [[nodiscard]] StoppingSession BeginStop();

  [[nodiscard]] platform::RenderDevice* Device() const;
  [[nodiscard]] std::string SessionId() const;

  void SetOutputFrameTap(FrameTap tap);
  void SetVirtualCameraFrameTap(FrameTap tap);
  void SetCanvasBackground(std::uint32_t rgb) { background_.store(rgb & 0xFFFFFF); }
  [[nodiscard]] std::uint32_t CanvasBackground() const { return background_.load(); }
  void SetBrowserProfileFolder(std::string folder);

  // The shared-texture name prefixes that belong to the renderer (without "/").
  static constexpr std::string_view kPreviewPrefix = "ZorviQuarnelo.preview.";
  static constexpr std::string_view kStudioPrefix = "ZorviQuarnelo.studio.";

 private:
  void RenderLoop(Session& session);
  void RenderFrame(Session& session, LoopState& state);
  // Removes the textures of dead engines until done or sweep_stopped_ is set.
  void SweepAbandonedTextures();

  SceneSwitcher* const switcher_;
  const std::function<void(const PreviewMetricsSample&)> metrics_callback_;
  const PreviewRendererHooks hooks_;
  // Destroys the sessions' stopped sources and keeps, for the engine's life, the work they left
  // unfinished, so that no stop waits for it. Outlives every session.
  SourceReaper reaper_;
  // Makes the image items' pictures for every session: one maker for the renderer's life, so a
  // restart never runs a second make of a picture beside the one it left. Its destruction kills
  // the decoders still running.
  capture::ImageMaker image_maker_;
  std::unique_ptr<Session> session_;
  // Shared with the render thread, which takes a reference each frame: a copy of the function
  // could allocate on every frame. Null for no tap.
  std::mutex output_tap_mutex_;
  std::shared_ptr<const FrameTap> output_tap_;  // guarded by output_tap_mutex_
  std::mutex camera_tap_mutex_;
  std::shared_ptr<const FrameTap> camera_tap_;  // guarded by camera_tap_mutex_
  std::atomic<std::uint32_t> background_{0};
  std::mutex profile_mutex_;
  std::string browser_profile_folder_;  // guarded by profile_mutex_
  std::atomic<bool> sweep_stopped_{false};
  std::thread sweep_thread_;  // started by the constructor, joined by the destructor
};

}  // namespace quarnelo::render
