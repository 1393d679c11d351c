// PreviewController: the control channel's view of the renderer's shared preview textures and the
// canvas background. The engine application implements it on its preview renderer.
//
// Thread-safety: entered concurrently from every pipe reader thread; implementations must be
// thread-safe (start and stop exclude each other; the background is an atomic value).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "ipc/records.h"

namespace quarnelo::ipc {

class PreviewController {
 public:
  virtual ~PreviewController() = default;

  // Starts a preview session (replacing a running one); zero size or rate takes the renderer's
  // default 1920x1080 at 60. Success: the session's names, applied size and keys. Failure: the
  // renderer's Error (e.g. "render.invalid_config"); no session runs.
  [[nodiscard]] virtual Result<PreviewSessionInfo> StartPreview(
      std::uint32_t width, std::uint32_t height, std::uint32_t frames_per_second) = 0;

  // Stops the running session when `preview_session_id` is empty or names it. True when a
  // session was stopped.
  virtual bool StopPreview(const std::string& preview_session_id) = 0;

  // Stores rgb with bits 24 to 31 cleared; used from the next frame.
  virtual void SetCanvasBackground(std::uint32_t rgb) = 0;

  // The background in force as 0xRRGGBB; 0 until set.
  virtual std::uint32_t GetCanvasBackground() = 0;
};

}  // namespace quarnelo::ipc
