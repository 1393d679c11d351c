// The control channel's side of the safe indicator, and the activity the engine derives for it.
//
// `EngineSafeIndicatorController` reads the badge's state and turns it on or off: the choice is
// stored as "safe_indicator_enabled" ("true"/"false") first, and only when that worked is the badge
// switched and SafeIndicatorChanged published, before the answer. One mutex makes each store and
// switch a unit, so two requests crossing leave the badge as stored.
//
// Thread-safety: GetSafeIndicator and SetSafeIndicator may run on any thread at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/safe_indicator.h"
#include "core/database.h"
#include "ipc/safe_indicator_controller.h"
#include "output/output_records.h"
#include "render/scene.h"

namespace quarnelo {

inline constexpr std::string_view kSafeIndicatorSetting = "safe_indicator_enabled";

// The badge's state: supported = protected and not failed; last_error the "not protected" text
// when failed.
[[nodiscard]] ipc::SafeIndicatorState SafeIndicatorStateOf(const SafeIndicator& indicator);

// streaming: a live stream starting, active, reconnecting or stopping; recording: the same for a
// recording (replay buffers are neither); camera_active: `camera_running`, or a capturing item of
// kind camera or capture card in any of `scenes`.
[[nodiscard]] IndicatorActivity DeriveIndicatorActivity(const std::vector<output::OutputSnapshot>& outputs,
                                                        bool camera_running,
                                                        const std::vector<std::shared_ptr<render::Scene>>& scenes);

// What a refresh of the badge's flags reads, at the moment of the refresh. An empty reader reads
// as nothing: no outputs, no running virtual camera, no scenes.
struct IndicatorSources {
  std::function<std::vector<output::OutputSnapshot>()> outputs;
  std::function<bool()> camera_running;
  std::function<std::vector<std::shared_ptr<render::Scene>>()> scenes;
};

// Derives the flags from `sources` (DeriveIndicatorActivity) and hands them to `indicator`; true
// when they differ from the flags it had. Refreshes that share `refresh_mutex` run one at a time
// and read every source while holding it, so of two refreshes that cross, the one applied last
// is the one that read last: the badge always ends with the newest state.
[[nodiscard]] bool RefreshIndicatorActivity(std::mutex& refresh_mutex, SafeIndicator& indicator,
                                            const IndicatorSources& sources);

class EngineSafeIndicatorController final : public ipc::SafeIndicatorController {
 public:
  // `indicator` and `database` must outlive the controller; `changed` (may be empty) publishes
  // SafeIndicatorChanged.
  EngineSafeIndicatorController(SafeIndicator* indicator, EngineDatabase* database, std::function<void()> changed)
      : indicator_(indicator), database_(database), changed_(std::move(changed)) {}

  ipc::SafeIndicatorState GetSafeIndicator() override { return SafeIndicatorStateOf(*indicator_); }
  // Failure: the database's error; the badge is unchanged and nothing is published.
  Result<ipc::SafeIndicatorState> SetSafeIndicator(bool enabled) override;

 private:
  SafeIndicator* const indicator_;
  EngineDatabase* const database_;
  const std::function<void()> changed_;
  std::mutex mutex_;
};

}  // namespace quarnelo
