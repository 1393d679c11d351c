/*
 * Runs preview sessions one at a time on the renderer and reports canvas changes to the engine.
 * Starts and stops both take a session out through StopSessionLocked, which drops the mutex while
 * the render thread ends and counts that wait in stopping_. A start goes ahead only when the count
 * is zero and no session is left. Close shuts the door first, then waits for the count to reach
 * zero.
 */
#include "app/preview_control_adapter.h"

#include <utility>

namespace quarnelo {

RendererPreviewController::RendererPreviewController(render::PreviewRenderer* renderer,
                                                     StartCallback on_start,
                                                     std::u16string texture_access,
                                                     CanvasCallback on_canvas)
    : renderer_(renderer),
      on_start_(std::move(on_start)),
      texture_access_(std::move(texture_access)),
      on_canvas_(std::move(on_canvas)) {}

Result<ipc::PreviewSessionInfo> RendererPreviewController::StartPreview(
    std::uint32_t width, std::uint32_t height, std::uint32_t frames_per_second) {
  std::unique_lock lock(mutex_);
  // The running session is replaced; another request's stop must have ended first. Each wait
  // releases the mutex, so the state is looked at again after it.
  bool replaced = false;
  // A start that finds a running session stops it, which releases the mutex. On the next turn,
  // Close may have run or another request may have started a session, so all three conditions are
  // tested afresh.
  for (;;) {
    if (closed_) return Error("render.shutting_down", "The engine is shutting down");
    if (stopping_ > 0) {
      sessions_ended_.wait(lock);
    } else if (!renderer_->SessionId().empty()) {
      replaced = true;
      StopSessionLocked(lock);
    } else {
      break;
    }
  }
  render::PreviewConfig config{width, height, frames_per_second, texture_access_, false};
  Result<render::PreviewSessionInfo> started = renderer_->StartPreview(config);
  if (started.failed()) {
    // The session it replaced is gone without a successor.
    if (replaced) AnnounceNoCanvasLocked();
    return std::move(started).error();
  }
  // Both callbacks run with the non-recursive mutex held, so they must not call StartPreview,
  // StopPreview or Close on this thread.
  if (on_start_) on_start_();
  const render::PreviewSessionInfo& session = *started;
  ipc::PreviewSessionInfo info;
  info.preview_session_id = session.preview_session_id;
  info.shared_texture_name = session.shared_texture_name;
  info.studio_shared_texture_name = session.studio_shared_texture_name;
  info.width = session.width;
  info.height = session.height;
  info.frames_per_second = session.frames_per_second;
  info.producer_mutex_key = session.producer_mutex_key;
  info.consumer_mutex_key = session.consumer_mutex_key;
  if (on_canvas_) on_canvas_(session.width, session.height, session.frames_per_second);
  return info;
}

bool RendererPreviewController::StopPreview(const std::string& preview_session_id) {
  std::unique_lock lock(mutex_);
  const std::string running = renderer_->SessionId();
  // An empty id matches whichever session runs; with "a" running, "b" is refused and "" stops it.
  if (running.empty() || (!preview_session_id.empty() && preview_session_id != running)) return false;
  const bool stopped = StopSessionLocked(lock);
  // A session whose loop had ended itself is gone too (the renderer answers false for it).
  AnnounceNoCanvasLocked();
  return stopped;
}

void RendererPreviewController::SetCanvasBackground(std::uint32_t rgb) {
  renderer_->SetCanvasBackground(rgb);
}

std::uint32_t RendererPreviewController::GetCanvasBackground() {
  return renderer_->CanvasBackground();
}

void RendererPreviewController::Close() {
  std::unique_lock lock(mutex_);
  // Set before any wait, so a start that is woken by the ending session gives up instead of making
  // a new one.
  closed_ = true;
  if (!renderer_->SessionId().empty()) StopSessionLocked(lock);
  sessions_ended_.wait(lock, [this] { return stopping_ == 0; });
}

bool RendererPreviewController::StopSessionLocked(std::unique_lock<std::mutex>& lock) {
  render::PreviewRenderer::StoppingSession session = renderer_->BeginStop();
  // Counted before the mutex is released; otherwise a start could see no session and no pending
  // stop while the old thread still renders.
  ++stopping_;
  lock.unlock();
  const bool was_running = session.Finish();
  lock.lock();
  --stopping_;
  // Several starts and a Close may be waiting on this condition, so all are woken.
  sessions_ended_.notify_all();
  return was_running;
}

void RendererPreviewController::AnnounceNoCanvasLocked() {
  if (on_canvas_) on_canvas_(0, 0, 0);
}

}  // namespace quarnelo
