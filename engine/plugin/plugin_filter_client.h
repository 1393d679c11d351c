// The engine's side of one out-of-process plug-in filter instance: starts a `quarnelo-plugin-host`
// for the plug-in, exchanges frames with it through the shared mapping of plugin/exchange.h,
// enforces the start-up deadline and the frame budget, and turns every failure into one text.
//
// Calling order (render thread): construct; Start; then per rendered frame Poll, copy the output
// out after a 2 (row pitch Stride) before the next SubmitFrame (the host writes that area while it
// works), SubmitFrame only when IsReadyForFrame; after a 3 read LastError and stop feeding frames;
// Stop and Start again when the frame size changes.
//
// Files: the host is "quarnelo-plugin-host" in the engine's program folder (or the host folder
// given to the constructor, a test seam); the plug-in library is "<id>.so" in the plug-in folder
// given to Start, by default "plugins" beside the host.
//
// The host gets exactly descriptors 0-2 and its four exchange descriptors (3 mapping, 4 request
// event, 5 response event, 6 a pidfd of the engine), a clean signal state, a process group of its
// own and the engine's environment without LD_PRELOAD and LD_LIBRARY_PATH.
//
// Thread-safety: none; one thread uses a client. Stop never waits for the host: the host
// supervisor (plugin/host_supervisor.h) gives it its grace, kills and reaps it. A failure hands
// the host over at once (ended, or killed by the client), so a failed client holds no host slot,
// no mapping and no unreaped process; it keeps its error until Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "plugin/plugin_settings.h"

namespace quarnelo::plugin {

// What Poll reports.
enum PollResult : int {
  kPollNothing = 0,
  kPollReady = 1,  // the host has become ready (reported once)
  kPollFrame = 2,  // the submitted frame is done: Output holds it
  kPollFailed = 3, // the client has failed, now or earlier; LastError says why
};

class PluginFilterClient {
 public:
  // `frame_budget_ms` 0 counts as 1. `host_folder` empty: the engine's program folder.
  explicit PluginFilterClient(std::uint32_t frame_budget_ms, std::string host_folder = {});
  ~PluginFilterClient();  // Stop
  PluginFilterClient(const PluginFilterClient&) = delete;
  PluginFilterClient& operator=(const PluginFilterClient&) = delete;

  // Starts a host for `settings` at width × height. Success: the host is loading the plug-in
  // (Poll reports 1 once it is ready). Failure: the client is stopped, nothing is left open or
  // running; codes "plugin.invalid_id", "plugin.params_too_long", "plugin.frame_size", the
  // executable path's own error, "plugin.host_missing", "plugin.not_found", "plugin.host_limit",
  // "plugin.mapping_create", "plugin.mapping_view", "plugin.event_create", "plugin.parent_handle",
  // "plugin.attribute_handles", "plugin.job_create", "plugin.host_start" (system errors carry
  // errno).
  [[nodiscard]] Status Start(const PluginFilterSettings& settings, std::uint32_t width,
                             std::uint32_t height, const std::string& plugin_folder);

  // Copies height rows of Stride() bytes (row i at pixels + i × row_pitch) into the input area
  // and asks the host for the frame. Failure: "plugin.not_ready" (not ready, a frame in flight,
  // failed, or null pixels), "plugin.input_stride" (row_pitch below Stride()), or
  // "plugin.request_signal" (the client has then failed and the host is killed).
  [[nodiscard]] Status SubmitFrame(const std::uint8_t* pixels, std::uint64_t row_pitch);

  // Never blocks. See PollResult.
  [[nodiscard]] int Poll();

  // Ends the host (if any) and resets the client to stopped; never fails, never waits.
  void Stop();

  [[nodiscard]] bool IsReadyForFrame() const;
  // The output area once a frame has finished since Start, else null; it shows the last finished
  // frame until the next one overwrites it. Null again once the client has failed.
  [[nodiscard]] const std::uint8_t* Output() const;
  [[nodiscard]] const std::string& LastError() const;  // valid UTF-8; empty while nothing failed
  [[nodiscard]] std::uint32_t Stride() const;           // width × 4; 0 while stopped
  // The host's pid while the client holds one (started, not failed), else 0 (tests).
  [[nodiscard]] int HostPid() const;

 private:
  struct Impl;
  // Start's steps after the checks and the reservation; a failure leaves cleanup to Stop.
  [[nodiscard]] Status Launch(const PluginFilterSettings& settings, std::uint32_t width,
                              std::uint32_t height, const std::string& host_path,
                              const std::string& library);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnelo::plugin
