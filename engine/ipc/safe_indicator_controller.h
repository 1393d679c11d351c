// SafeIndicatorController: the control channel's view of the on-screen badge that tells that the
// engine is live or recording. The engine application implements it on its indicator window and
// the engine database.
//
// Thread-safety: entered concurrently from the pipe reader threads; implementations must be
// thread-safe.
#pragma once

#include "core/error.h"
#include "ipc/records.h"

namespace quarnelo::ipc {

class SafeIndicatorController {
 public:
  virtual ~SafeIndicatorController() = default;

  // The indicator's flags; cannot fail.
  virtual SafeIndicatorState GetSafeIndicator() = 0;

  // Persists the choice, then switches the indicator and publishes SafeIndicatorChanged before
  // returning. Success: the new state. Failure: the store's Error; the indicator is unchanged.
  [[nodiscard]] virtual Result<SafeIndicatorState> SetSafeIndicator(bool enabled) = 0;
};

}  // namespace quarnelo::ipc
