// Who may use the control pipe: the operating system and the user who runs the engine, nobody
// else. The policy is written as security descriptor text (SDDL),
// "D:P(A;;GA;;;SY)(A;;GA;;;<user SID>)", which the engine also reuses for its shared preview
// textures.
//
// On this platform the user's SID is "S-1-22-1-<uid>" and "SY" (Local System) is uid 0. The pipe
// server derives its peer check from the text: after accepting a connection it compares the
// peer's SO_PEERCRED uid with the uids the text allows and closes any other peer at once.
//
// Thread-safety: the functions are stateless. A ControlPipeSecurity is an immutable value once
// built; Admits may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo::ipc {

class ControlPipeSecurity {
 public:
  ControlPipeSecurity() = default;  // empty: admits nobody
  ControlPipeSecurity(ControlPipeSecurity&& other) noexcept;
  ControlPipeSecurity& operator=(ControlPipeSecurity&& other) noexcept;
  ControlPipeSecurity(const ControlPipeSecurity&) = delete;
  ControlPipeSecurity& operator=(const ControlPipeSecurity&) = delete;

  // Success: the policy of `sddl`. Failure ("ipc.security_descriptor", "Could not build the
  // control pipe security descriptor", EINVAL): text that is not a protected DACL of allow
  // entries for "SY" or "S-1-22-1-<uid>".
  [[nodiscard]] static Result<ControlPipeSecurity> FromSddl(std::u16string_view sddl);

  // True when a peer running as `uid` is allowed.
  [[nodiscard]] bool Admits(uid_t uid) const;
  [[nodiscard]] bool empty() const { return allowed_uids_.empty(); }
  [[nodiscard]] const std::u16string& sddl() const { return sddl_; }

 private:
  std::u16string sddl_;
  std::vector<uid_t> allowed_uids_;
};

// "D:P(A;;GA;;;SY)(A;;GA;;;" + the current user's SID text + ")". Failure: the SID's error
// unchanged.
[[nodiscard]] Result<std::u16string> BuildCurrentUserSddl();

// BuildCurrentUserSddl made into a policy. Failure: that error, or "ipc.security_descriptor".
// Never replaced by a weaker policy.
[[nodiscard]] Result<ControlPipeSecurity> BuildControlPipeSecurity();

}  // namespace quarnelo::ipc
