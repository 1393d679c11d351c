/*
 * Turns the scene switcher's state into finished frames on a dedicated thread. The caller's thread
 * builds a complete session before the thread starts and takes it away again in two steps,
 * signalling and joining, while all per-frame state stays in a `LoopState` on the render thread's
 * stack. In each frame the scenes are captured first, then flattened into a draw list, composed,
 * offered to the taps and copied out, because each step reads what the one before left in that
 * state. The two sides meet only in the session's atomics and stop event, the atomic background,
 * and the taps and profile folder behind their mutexes.
 */
#include "render/preview_renderer.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "ipc/pipe_security.h"
#include "platform/thread.h"
#include "render/compositor.h"
#include "render/filter_chain.h"
#include "render/frame_pacing.h"
#include "render/scene.h"
#include "render/scene_switcher.h"

namespace quarnelo::render {
namespace {

constexpr std::string_view kComponent = "render.preview";
constexpr std::uint32_t kDefaultWidth = 1920, kDefaultHeight = 1080, kDefaultFps = 60;

// Keeps the layer's error number but replaces its code: a failed "shm.open" becomes
// "render.shared_handle", and every other creation failure becomes "render.shared_texture".
Error SharedTextureError(const Error& layer) {
  if (layer.code == "shm.open") {
    return Error("render.shared_handle", "The shared texture handle could not be created", layer.win32);
  }
  return Error("render.shared_texture", "The shared preview texture could not be created", layer.win32);
}

// Hands the canvas to the reader when it has taken the last frame. A holder that died leaves the
// mutex abandoned: it is handed straight back with key 0, so one crashed reader never freezes the
// preview; that frame counts as skipped.
// The copy runs in row bands: the render thread holds the keyed mutex throughout, and the frame
// spends a single thread's memory bandwidth on nothing else.
bool Publish(platform::RenderDevice& device, platform::SharedTexture& shared, const platform::Texture& canvas) {
  // Key 0 means the texture is the renderer's to write. The zero timeout keeps the render thread
  // from waiting for a slow reader; the frame is skipped instead.
  auto acquired = shared.Acquire(0, 0);
  if (acquired.failed() || *acquired == platform::KeyedMutexAcquire::kTimeout) return false;
  if (*acquired == platform::KeyedMutexAcquire::kAbandoned) {
    (void)shared.Release(0);
    return false;
  }
  // Source and destination offsets both use the canvas's stride, so the shared pixels must have
  // the same row layout. With a stride of 7680 bytes, the band of rows 270 to 539 copies 270 *
  // 7680 bytes starting at offset 2,073,600.
  std::uint8_t* pixels = shared.pixels();
  const std::size_t stride = canvas.stride();
  auto rows = [&](std::uint32_t begin, std::uint32_t end) {
    std::memcpy(pixels + begin * stride, canvas.row(begin), (end - begin) * stride);
  };
  // The copy must be complete before the release with key 1, which passes the texture to the
  // reader.
  device.ParallelRows(canvas.height(), rows);
  (void)shared.Release(1);
  return true;
}

}  // namespace

// Everything one preview owns. The render thread holds a plain reference to it, so it must stay at
// one address and may be destroyed only after that thread is joined; destroying a joinable
// `std::thread` would end the process.
struct PreviewRenderer::Session {
  PreviewConfig config;
  PreviewSessionInfo info;
  // Declared before the canvases so that it is destroyed after the textures it created.
  std::unique_ptr<platform::RenderDevice> device;
  std::unique_ptr<platform::Texture> canvas;
  std::unique_ptr<platform::Texture> studio_canvas;
  platform::SharedTexture shared;
  platform::SharedTexture studio_shared;
  platform::EventFd stop_event;
  platform::UniqueFd frame_timer;
  std::thread thread;
  // True from just before the thread starts until its loop ends, whether by a stop or by a
  // compositor failure.
  std::atomic<bool> running{false};
  // Raised before the stop event is signalled: the frame in progress gives up (its work on the
  // device is abandonable) and is not shown.
  std::atomic<bool> stopping{false};
  std::int64_t qpc_frequency = kPerformanceFrequency;
  bool warp = true;

  // The names go with the session; mappings other processes hold stay readable.
  ~Session() {
    // An empty name means the texture was never created, as when StartPreview fails partway; only
    // names that exist are removed.
    if (!shared.object_name().empty()) (void)shared.Unlink();
    if (!studio_shared.object_name().empty()) (void)studio_shared.Unlink();
  }
};

// One entry of a canvas's draw list; the first is drawn first (lowest).
struct DrawItem {
  PictureRef picture;
  DrawRect rect;
  float opacity = 1.0f;
  std::int32_t shape = kShapeRectangle;
};

// State of one render loop; lives on the render thread.
struct LoopState {
  Compositor compositor;
  FilterPipeline pipeline;
  // A placeholder: RenderLoop replaces it once the start time and the session's frame rate are
  // known.
  FramePacer pacer{0, kPerformanceFrequency, kDefaultFps};
  // The position in the pacer's schedule, which jumps over missed frames. `frame_counter` below
  // counts only frames rendered to the end, so the two drift apart when the loop runs late.
  std::uint64_t frame_index = 0;
  std::uint64_t frame_counter = 0, late_frames = 0, publish_skips = 0;
  // The window fields cover the time since the last metrics report and return to zero with each
  // one; the counters above run for the whole session.
  std::uint32_t window_frames = 0, window_max_us = 0;
  std::uint64_t window_total_us = 0;
  std::int64_t next_metrics = 0;
  std::string browser_profile_folder;
  // What a frame works with, kept from frame to frame with its memory: a frame that allocates
  // takes new memory from the system now and then (under the sanitizers' allocator at once), and
  // its mmap waits for whichever thread holds the process's memory map meanwhile.
  std::unordered_map<std::string, PictureRef> frames;  // item id -> this frame's picture
  std::vector<FrameScene> scenes;  // the scenes and snapshots; a snapshot is copied again on a change
  std::vector<SceneLayer> layers;  // this frame's; cleared at its end
  std::vector<DrawItem> draws;
  PreviewMetricsSample metrics;  // the last second's, handed to the metrics callback
  bool trace = false;                                  // QUARNELO_TRACE_COMPOSITION is set
  std::unique_ptr<StingerDriver> stinger;
  std::unique_ptr<ItemRuntimes> runtimes;  // after the pipeline it points to
};

PreviewRenderer::PreviewRenderer(SceneSwitcher* switcher,
                                 std::function<void(const PreviewMetricsSample&)> metrics,
                                 PreviewRendererHooks hooks)
    : switcher_(switcher), metrics_callback_(std::move(metrics)), hooks_(hooks),
      image_maker_(hooks_.image_decoder_folder) {
  // The walk takes as long as the shared memory folder is full, and every user can fill it: it
  // runs beside the engine's start-up, not in it.
  auto sweep = platform::StartThread("preview-sweep", [this] { SweepAbandonedTextures(); });
  if (sweep.ok()) {
    sweep_thread_ = std::move(sweep).value();
  } else {
    // Without a thread the sweep runs here, so the constructor then takes as long as the sweep
    // does.
    LogFailure(kComponent, "sweep_thread_failed", sweep.error());
    SweepAbandonedTextures();
  }
}

// The render thread is joined first because its loop uses this object's members. The flag is set
// before the second join so that a sweep still under way can end early.
PreviewRenderer::~PreviewRenderer() {
  StopPreview();
  sweep_stopped_.store(true);
  if (sweep_thread_.joinable()) sweep_thread_.join();
}

void PreviewRenderer::SweepAbandonedTextures() {
  // Checked during the sweep, on whichever thread runs it; a replacement sweep from the hooks gets
  // the same check.
  const std::function<bool()> stopped = [this] { return sweep_stopped_.load(); };
  if (hooks_.sweep) return hooks_.sweep(stopped);
  const std::string_view prefixes[] = {kPreviewPrefix, kStudioPrefix};
  const auto removed = platform::SweepAbandonedSharedTextures(prefixes, stopped);
  if (!removed.empty()) {
    LogInfo(kComponent, "stale_textures_removed", "Shared textures of an earlier engine were removed",
            {{"count", removed.size()}});
  }
}

Result<PreviewSessionInfo> PreviewRenderer::StartPreview(const PreviewConfig& requested) {
  // Comes before any validation, so a rejected request also ends the preview that was running.
  StopPreview();
  auto session = std::make_unique<Session>();
  PreviewConfig& config = session->config;
  config = requested;
  // Zeros are replaced before the range check, so a request of 0x0 at 0 fps passes as 1920x1080 at
  // 60, while a width of 15 or a rate of 241 is refused.
  if (config.width == 0) config.width = kDefaultWidth;
  if (config.height == 0) config.height = kDefaultHeight;
  if (config.frames_per_second == 0) config.frames_per_second = kDefaultFps;
  if (config.width < 16 || config.width > 4096 || config.height < 16 || config.height > 4096 ||
      config.frames_per_second > 240) {
    return Error("render.invalid_config", "The requested preview size is not supported");
  }
  // From here on, an early return destroys the local session, and its destructor removes any name
  // already created. `session_` stays empty until the thread runs.
  QUARNELO_ASSIGN_OR_RETURN(std::string id, NewUuid());
  PreviewSessionInfo& info = session->info;
  info.preview_session_id = id;
  // After "Local\" the two names must begin with `kPreviewPrefix` and `kStudioPrefix`, since the
  // sweep finds leftover textures by those prefixes.
  info.shared_texture_name = "Local\\ZorviQuarnelo.preview." + id;
  info.studio_shared_texture_name = "Local\\ZorviQuarnelo.studio." + id;
  info.width = config.width;
  info.height = config.height;
  info.frames_per_second = config.frames_per_second;

  // Only the variable's presence counts: setting it to "0" also turns debugging on.
  const bool debug = std::getenv("QUARNELO_D3D_DEBUG") != nullptr;
  QUARNELO_ASSIGN_OR_RETURN(session->device, platform::RenderDevice::Create({.band_count = 0, .debug = debug}));
  QUARNELO_ASSIGN_OR_RETURN(session->canvas,
                            session->device->CreateTexture(platform::TextureFormat::kBgra8, config.width, config.height,
                                                           "render.internal_texture",
                                                           "The composition canvas could not be created"));
  QUARNELO_ASSIGN_OR_RETURN(session->studio_canvas,
                            session->device->CreateTexture(platform::TextureFormat::kBgra8, config.width, config.height,
                                                           "render.studio_texture",
                                                           "The studio preview canvas could not be created"));
  if (!config.sddl.empty() && ipc::ControlPipeSecurity::FromSddl(config.sddl).failed()) {
    return Error("render.texture_acl", "The preview texture ACL could not be built", EINVAL);
  }
  // If the second texture fails, the first already sits in the session, so its name is removed
  // along with it.
  for (auto [name, target] : {std::pair{&info.shared_texture_name, &session->shared},
                              std::pair{&info.studio_shared_texture_name, &session->studio_shared}}) {
    auto made = platform::SharedTexture::Create(*name, config.width, config.height);
    if (made.failed()) return SharedTextureError(made.error());
    *target = std::move(made).value();
  }
  QUARNELO_ASSIGN_OR_RETURN(session->stop_event,
                            platform::EventFd::Create("render.stop_event", "The stop event could not be created"));
  // Non-blocking, so reading the timer after a wake-up can't hang the render thread.
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) return LastWin32Error("render.timer", "The frame timer could not be created");
  session->frame_timer.reset(timer);
  session->qpc_frequency = PerformanceFrequency();

  LogInfo(kComponent, "preview_started", "A preview session is rendering",
          {{"session_id", id}, {"width", config.width}, {"height", config.height},
           {"fps", config.frames_per_second}, {"driver", platform::RenderDevice::driver()}});
  // Set before the thread starts. Set afterwards, it could overwrite the false of a loop that had
  // already ended on a compositor failure and report a dead loop as running.
  session->running.store(true);
  // Moving the `unique_ptr` later, into `session_` and then into a stopping handle, doesn't move
  // the session itself, so this pointer holds until Finish has joined the thread.
  Session* raw = session.get();
  auto thread = platform::StartThread("render", [this, raw] { RenderLoop(*raw); });
  if (thread.failed()) {
    session->running.store(false);
    return std::move(thread).error();
  }
  session->thread = std::move(thread).value();
  session_ = std::move(session);
  return session_->info;
}

bool PreviewRenderer::StopPreview() { return BeginStop().Finish(); }

PreviewRenderer::StoppingSession PreviewRenderer::BeginStop() {
  StoppingSession stopping;
  if (!session_) return stopping;
  // Read before the stop is signalled, because the loop clears the flag on its way out and a
  // normal stop would otherwise look like a loop that had ended by itself.
  stopping.was_running_ = session_->running.load();
  // Raised before the event so that a loop woken by the event, or in the middle of a frame,
  // already sees it.
  session_->stopping.store(true);
  session_->stop_event.Signal();
  stopping.session_ = std::move(session_);
  if (hooks_.stop_signalled) hooks_.stop_signalled();
  return stopping;
}

// These members are defined here rather than in the header because destroying a
// `unique_ptr<Session>` needs the full type, which only this file has.
PreviewRenderer::StoppingSession::StoppingSession() = default;
PreviewRenderer::StoppingSession::StoppingSession(StoppingSession&& other) noexcept
    : session_(std::move(other.session_)), was_running_(other.was_running_) {}
PreviewRenderer::StoppingSession& PreviewRenderer::StoppingSession::operator=(StoppingSession&& other) noexcept {
  if (this != &other) {
    // The session already held must be joined first; overwriting it would destroy a thread that is
    // still joinable.
    Finish();
    session_ = std::move(other.session_);
    was_running_ = other.was_running_;
  }
  return *this;
}
PreviewRenderer::StoppingSession::~StoppingSession() { Finish(); }

bool PreviewRenderer::StoppingSession::Finish() {
  if (!session_) return false;
  // The join makes the reset below valid: after it, nothing else uses the session. The log line
  // sits between them because it reads the session's id.
  if (session_->thread.joinable()) session_->thread.join();
  LogInfo(kComponent, "preview_stopped", "The preview session stopped",
          {{"session_id", session_->info.preview_session_id}});
  session_.reset();
  return was_running_;
}

// The pointer is borrowed and lasts only until the session is finished.
platform::RenderDevice* PreviewRenderer::Device() const {
  return session_ ? session_->device.get() : nullptr;
}

std::string PreviewRenderer::SessionId() const {
  return session_ ? session_->info.preview_session_id : std::string();
}

namespace {
// An empty function becomes a null pointer, so the render thread needs only a pointer test to see
// that no tap is set.
std::shared_ptr<const FrameTap> Shared(FrameTap tap) {
  return tap ? std::make_shared<const FrameTap>(std::move(tap)) : nullptr;
}
}  // namespace

void PreviewRenderer::SetOutputFrameTap(FrameTap tap) {
  // Allocated before the lock is taken. Being declared before the lock also means it is destroyed
  // after it, so a costly destructor of the old tap never holds up the render thread.
  std::shared_ptr<const FrameTap> shared = Shared(std::move(tap));
  std::lock_guard lock(output_tap_mutex_);
  output_tap_.swap(shared);  // the old one goes after the lock
}

void PreviewRenderer::SetVirtualCameraFrameTap(FrameTap tap) {
  std::shared_ptr<const FrameTap> shared = Shared(std::move(tap));
  std::lock_guard lock(camera_tap_mutex_);
  camera_tap_.swap(shared);
}

void PreviewRenderer::SetBrowserProfileFolder(std::string folder) {
  std::lock_guard lock(profile_mutex_);
  browser_profile_folder_ = std::move(folder);
}

// Waits for `deadline` on the timer, the stop event first. True when the loop must end.
static bool WaitForDeadline(const platform::EventFd& stop, const platform::UniqueFd& timer, std::int64_t deadline) {
  // A loop that has fallen behind never reaches the poll below, so the stop event is checked here
  // too; otherwise it could not be stopped.
  if (PerformanceCounter() >= deadline) return stop.IsSignaled();
  itimerspec when{};
  // Splits nanoseconds for the timer: a deadline of 2,016,666,666 becomes 2 s and 16,666,666 ns.
  when.it_value.tv_sec = deadline / 1'000'000'000;
  when.it_value.tv_nsec = deadline % 1'000'000'000;
  ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
  pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
  // A signal only restarts the wait. The timer holds an absolute time, so the retry doesn't push
  // the deadline back.
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // When both descriptors are ready, the stop wins and no further frame begins.
  if (fds[0].revents & POLLIN) return true;
  std::uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t n = ::read(timer.get(), &expirations, sizeof expirations);
  return false;
}

void PreviewRenderer::RenderLoop(Session& session) {
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  // Local to the loop, so the compositor, filters and sources are gone before the thread ends, and
  // therefore before Finish destroys the device they use.
  LoopState state;
  Status compositor = hooks_.fail_compositor
                          ? Status(Error("render.compositor_device", "The compositor needs a render device"))
                          : state.compositor.Create(session.device.get(), &session.device->context());
  if (compositor.failed()) {
    // Ended before it is reported: whoever reads the report finds the loop no longer running.
    session.running.store(false);
    LogFailure(kComponent, "compositor_failed", compositor.error());
    return;
  }
  {
    std::lock_guard lock(profile_mutex_);
    state.browser_profile_folder = browser_profile_folder_;
  }
  if (Status filters = CreateFilterPipeline(state.pipeline, session.device.get(), &session.device->context());
      filters.failed()) {
    // Not fatal: the failure is logged and the loop renders anyway.
    LogFailure(kComponent, "filters_unavailable", filters.error());
  }
  state.stinger = std::make_unique<StingerDriver>(hooks_.stinger_factory, session.device.get(), &session.device->context());
  state.trace = std::getenv("QUARNELO_TRACE_COMPOSITION") != nullptr;
  state.draws.reserve(32);
  state.runtimes = std::make_unique<ItemRuntimes>(hooks_.source_factory, &state.pipeline, session.device.get(),
                                                  &session.device->context(), state.browser_profile_folder,
                                                  &reaper_, &image_maker_);
  // The schedule's origin: frame deadlines are counted from this reading, so the time spent on the
  // set-up above doesn't make the first frames late.
  const std::int64_t start = PerformanceCounter();
  state.pacer = FramePacer(start, session.qpc_frequency, session.config.frames_per_second);
  state.next_metrics = start + session.qpc_frequency;
  for (;;) {
    if (WaitForDeadline(session.stop_event, session.frame_timer, state.pacer.DeadlineFor(state.frame_index))) break;
    const std::int64_t now = PerformanceCounter();
    // Missed frames are counted and the index moves past them, so a long frame isn't followed by a
    // burst of catch-up frames. The current frame is then rendered at once, without another wait.
    if (const std::uint64_t late = state.pacer.FramesLate(state.frame_index, now); late > 0) {
      state.late_frames += late;
      state.frame_index = state.pacer.NextIndexAfter(now);
    }
    RenderFrame(session, state);
  }
  // Sources and stinger are stopped on the thread that drove them, while the device still exists.
  state.runtimes->StopAll();
  state.stinger->Stop();
  LogDebug(kComponent, "render_loop_exited", "The preview render loop exited",
           {{"frames", state.frame_counter}, {"late_frames", state.late_frames},
            {"publish_skips", state.publish_skips}});
  session.running.store(false);
}

// Appends the drawable items of `scene`'s snapshot in this frame, in drawing order: no groups,
// nothing hidden (itself or by its group), only items with a picture this frame.
static void AppendDraws(const LoopState& state, const Scene* scene, float opacity, std::vector<DrawItem>& draws) {
  // Scenes are matched by address. A scene without a snapshot this frame adds nothing, and the
  // search ends at the first match.
  for (const FrameScene& frame_scene : state.scenes) {
    if (frame_scene.scene.get() != scene) continue;
    const SceneSnapshot& snapshot = frame_scene.snapshot;
    for (const SceneItem& item : snapshot.items) {
      if (item.is_group() || !IsEffectivelyVisible(snapshot.items, item)) continue;
      // An item whose source has delivered nothing this frame is left out; the others are still
      // drawn.
      const auto found = state.frames.find(item.config.item_id);
      if (found == state.frames.end()) continue;
      const SceneItemTransform& t = item.config.transform;
      // The rectangle comes from the picture's own size and the scene's canvas size. The opacity
      // goes to each item separately, not to the scene as a whole, so during a fade overlapping
      // items show through one another.
      draws.push_back({found->second,
                       FitRect({t.x, t.y, t.width, t.height, t.preserve_aspect_ratio}, found->second.width,
                               found->second.height, snapshot.canvas_width, snapshot.canvas_height),
                       opacity, item.config.shape});
    }
    return;
  }
}

static void TraceComposition(std::uint64_t frame_index, std::size_t layers, const std::vector<DrawItem>& draws) {
  std::printf("[compose] frame=%llu layers=%zu draws=%zu\n", static_cast<unsigned long long>(frame_index), layers,
              draws.size());
  for (const DrawItem& draw : draws) {
    std::printf("          srv=%p %ux%u -> (%.0f,%.0f %.0fx%.0f) alpha=%d\n", static_cast<const void*>(draw.picture.view),
                draw.picture.width, draw.picture.height, draw.rect.x, draw.rect.y, draw.rect.width, draw.rect.height,
                static_cast<int>(draw.picture.alpha_mode));
  }
  // Flushed so that the trace appears promptly even when the output goes to a pipe or file.
  std::fflush(stdout);
}

void PreviewRenderer::RenderFrame(Session& session, LoopState& state) {
  const std::int64_t frame_start = PerformanceCounter();
  const std::uint32_t width = session.config.width, height = session.config.height;
  // Read once, so both canvases of a frame get the same background even if it changes meanwhile.
  const std::uint32_t background = background_.load();

  // A stopping session abandons the frame: the device skips the capture's and the program
  // canvas's work not yet begun, and nothing of the frame is handed on or published.
  auto abandoned = [&] {
    // An abandoned frame advances neither the index nor the counters. If the loop comes round
    // before the event is signalled, it gives up again here until the wait sees the stop.
    if (!session.stopping.load()) return false;
    state.scenes.clear();
    return true;
  };
  std::vector<SceneLayer>& layers = state.layers;
  layers.clear();
  std::shared_ptr<Scene> preview;
  {
    // Covers capture and program composition only and ends with this block. The copies in Publish
    // stay outside it: a skipped band there would hand the reader a frame mixed from two pictures.
    platform::RenderDevice::AbandonableWork abandonable(&session.stopping);
    // The stinger clip, this frame's snapshots and pictures of every scene, and the layers the
    // transition shows.
    capture::CaptureFrame stinger_frame;
    bool stinger_playing = false;
    if (switcher_ != nullptr) {
      stinger_frame = state.stinger->Drive(*switcher_, frame_start);
      // Fills the snapshots and pictures that AppendDraws looks up below, so it must run before
      // the draw list is built.
      state.runtimes->CaptureScenes(*switcher_, state.scenes, state.frames);
      if (abandoned()) return;
      switcher_->EvaluateTransition(frame_start, session.qpc_frequency, layers);
      preview = switcher_->PreviewScene();
      stinger_playing = switcher_->TransitionState().playing;
    }
    // Clearing keeps the capacity, so a steady scene list needs no new memory per frame.
    state.draws.clear();
    // Layers are appended in the order given, so items of a later layer cover those of an earlier
    // one.
    for (const SceneLayer& layer : layers) AppendDraws(state, layer.scene.get(), layer.opacity, state.draws);
    if (state.trace && state.frame_index % 60 == 0) TraceComposition(state.frame_index, layers.size(), state.draws);

    state.compositor.Begin(session.canvas.get(), width, height, background);
    for (const DrawItem& draw : state.draws) state.compositor.Draw(draw.picture, draw.rect, draw.opacity, draw.shape);
    // Drawn last and stretched over the whole canvas, so the clip lies above both scenes of the
    // transition.
    if (stinger_playing && capture::IsDrawable(stinger_frame)) {
      state.compositor.Draw(PictureOf(stinger_frame), {0, 0, static_cast<float>(width), static_cast<float>(height)},
                            1.0f, kShapeRectangle);
    }
    state.compositor.End();
  }
  // Checked again because a stop during composition may have left rows of the canvas unwritten;
  // such a canvas must not reach the taps or the reader.
  if (abandoned()) return;

  for (auto [mutex, tap] : {std::pair{&output_tap_mutex_, &output_tap_}, std::pair{&camera_tap_mutex_, &camera_tap_}}) {
    // The reference keeps the function alive while it runs, even if a setter replaces it
    // meanwhile, and lets the lock go before the call so that a slow tap doesn't block the setter.
    std::shared_ptr<const FrameTap> taken;
    {
      std::lock_guard lock(*mutex);
      taken = *tap;
    }
    if (taken) (*taken)(session.canvas.get(), PerformanceCounter(), session.qpc_frequency);
  }

  // The draw list is reused now that the program canvas is done. The preview scene is drawn alone
  // at full opacity, without transition or stinger, and a skipped studio frame isn't counted.
  if (preview) {
    state.draws.clear();
    AppendDraws(state, preview.get(), 1.0f, state.draws);
    state.compositor.Begin(session.studio_canvas.get(), width, height, background);
    for (const DrawItem& draw : state.draws) state.compositor.Draw(draw.picture, draw.rect, draw.opacity, draw.shape);
    state.compositor.End();
    (void)Publish(*session.device, session.studio_shared, *session.studio_canvas);
  }
  if (!Publish(*session.device, session.shared, *session.canvas)) ++state.publish_skips;
  // Drops the list's scene references now instead of holding them through the wait for the next
  // frame.
  layers.clear();

  const std::int64_t now = PerformanceCounter();
  // The time includes the taps and both copies but not the wait for the deadline. At a frequency
  // of 10^9, 5,000,000 ticks give 5,000 microseconds.
  const auto frame_us = static_cast<std::uint32_t>((now - frame_start) * 1'000'000 / session.qpc_frequency);
  ++state.frame_counter;
  ++state.window_frames;
  state.window_total_us += frame_us;
  state.window_max_us = std::max(state.window_max_us, frame_us);
  ++state.frame_index;
  if (now < state.next_metrics) return;
  // Reports keep to a fixed one-second grid unless a whole second was missed. Due at 10 s and
  // reached at 10.004 s, the next is due at 11 s; reached at 12.5 s, it is due at 13.5 s, so
  // missed reports aren't sent in a burst.
  state.next_metrics =
      (now < state.next_metrics + session.qpc_frequency ? state.next_metrics : now) + session.qpc_frequency;
  // The sample is reused from report to report, so a callback that wants to keep it must copy it.
  PreviewMetricsSample& sample = state.metrics;
  sample.preview_session_id = session.info.preview_session_id;
  sample.frame_counter = state.frame_counter;
  sample.frames_last_second = state.window_frames;
  sample.frame_time_avg_us =
      state.window_frames == 0 ? 0 : static_cast<std::uint32_t>(state.window_total_us / state.window_frames);
  sample.frame_time_max_us = state.window_max_us;
  sample.late_frames = state.late_frames;
  state.window_frames = 0;
  state.window_total_us = 0;
  state.window_max_us = 0;
  if (metrics_callback_) metrics_callback_(sample);
}

}  // namespace quarnelo::render
