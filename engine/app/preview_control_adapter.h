// RendererPreviewController: the control interface of preview sessions and the canvas background
// (ipc::PreviewController), implemented on the preview renderer. It serialises starts and stops,
// hands every session the access text of the shared textures, and tells the rest of the engine
// about sessions through two callbacks: the start callback after every successful start, and the
// canvas callback with the session's size and rate after a start and with zeros whenever a
// session went away without a successor (a stop, including one of a session whose render loop had
// already ended, or a failed start that ended the running session).
//
// Thread-safety: entered from every pipe reader thread. StartPreview, StopPreview and Close run
// one at a time under the adapter's mutex, and both callbacks run on the calling thread while it
// is held. The background calls take no lock (the renderer keeps the colour atomically).
#pragma once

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

  // Shutdown: waits for a start or stop in progress, stops the running session (joining the
  // render thread) and refuses every later start. Calls no callback. Idempotent.
  void Close();

 private:
  // REQUIRES: mutex_ held.
  void AnnounceNoCanvasLocked();

  std::mutex mutex_;
  render::PreviewRenderer* const renderer_;
  const StartCallback on_start_;
  const std::u16string texture_access_;
  const CanvasCallback on_canvas_;
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace quarnelo
