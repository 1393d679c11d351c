// RendererPreviewController: the control interface of preview sessions and the canvas background
// (ipc::PreviewController), implemented on the preview renderer. It serialises starts and stops,
// hands every session the access text of the shared textures, and tells the rest of the engine
// about sessions through two callbacks: the start callback after every successful start, and the
// canvas callback with the session's size and rate after a start and with zeros whenever a
// session went away without a successor (a stop, including one of a session whose render loop had
// already ended, or a failed start that ended the running session).
//
// Thread-safety: entered from every pipe reader thread. StartPreview, StopPreview and Close take
// the adapter's mutex, and both callbacks run on the calling thread while it is held. The mutex is
// never held while a render thread is waited for: a stop takes the session out of the renderer
// under the mutex and waits for its thread without it, and a start waits (on a condition, the
// mutex released) until every session taken out has ended before it makes a new one, so two
// sessions never render at once and a request never queues behind another's wait. The background
// calls take no lock (the renderer keeps the colour atomically).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ipc/preview_controller.h"
#include "ipc/records.h"
#include "render/preview_renderer.h"

namespace quarnelo {

class RendererPreviewController final : public ipc::PreviewController {
 public:
  using StartCallback = std::function<void()>;
  using CanvasCallback =
      std::function<void(std::uint32_t width, std::uint32_t height, std::uint32_t fps)>;

  // `renderer` must outlive the adapter. Either callback may be empty (then it is not called).
  RendererPreviewController(render::PreviewRenderer* renderer, StartCallback on_start,
                            std::u16string texture_access, CanvasCallback on_canvas);

  // Success: the renderer's session (sizes after its defaults); both callbacks have run.
  // Failure: the renderer's Error unchanged, or after Close "render.shutting_down" "The engine
  // is shutting down"; the start callback does not run.
  Result<ipc::PreviewSessionInfo> StartPreview(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t frames_per_second) override;
  // False for another session's id or when none runs; otherwise the renderer's answer.
  bool StopPreview(const std::string& preview_session_id) override;
  void SetCanvasBackground(std::uint32_t rgb) override;
  std::uint32_t GetCanvasBackground() override;

  // Shutdown: refuses every later start, stops the running session and waits until every session
  // taken out has ended (joining the render threads). Calls no callback. Idempotent.
  void Close();

 private:
  // Takes the running session out of the renderer and waits for its render thread with `lock`
  // released meanwhile; returns the renderer's answer (whether it was still rendering).
  // REQUIRES: `lock` holds mutex_ and a session exists.
  bool StopSessionLocked(std::unique_lock<std::mutex>& lock);
  // REQUIRES: mutex_ held.
  void AnnounceNoCanvasLocked();

  std::mutex mutex_;
  std::condition_variable sessions_ended_;  // stopping_ fell
  int stopping_ = 0;  // guarded by mutex_: sessions taken out whose render thread has not ended
  render::PreviewRenderer* const renderer_;
  const StartCallback on_start_;
  const std::u16string texture_access_;
  const CanvasCallback on_canvas_;
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace quarnelo
