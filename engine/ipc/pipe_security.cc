/*
 * Writes the engine user's SID into descriptor text and reads such text back into a list of uids.
 * BuildControlPipeSecurity runs both halves: BuildCurrentUserSddl produces the text, FromSddl
 * parses it entry by entry through TrusteeUid, and Admits later searches the resulting list. The
 * parser knows just the one entry shape written here and fails on the first thing it does not
 * recognise, so no entry is silently skipped.
 */
#include "ipc/pipe_security.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "core/process.h"
#include "core/text.h"

namespace quarnelo::ipc {
namespace {

constexpr std::string_view kDaclPrefix = "D:P";
constexpr std::string_view kAllowAllPrefix = "(A;;GA;;;";
constexpr std::string_view kLocalSystem = "SY";
constexpr std::string_view kUnixUserSidPrefix = "S-1-22-1-";

Error DescriptorError() {
  return Win32Error(EINVAL, "ipc.security_descriptor",
                    "Could not build the control pipe security descriptor");
}

// The uid a trustee stands for, or false when it names nobody this platform knows.
bool TrusteeUid(std::string_view trustee, uid_t& uid) {
  if (trustee == kLocalSystem) {
    uid = 0;
    return true;
  }
  if (!trustee.starts_with(kUnixUserSidPrefix)) return false;
  trustee.remove_prefix(kUnixUserSidPrefix.size());
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(trustee.data(), trustee.data() + trustee.size(), value);
  // The whole remainder must be a decimal number that fits 32 bits: "S-1-22-1-1000" gives 1000,
  // while "S-1-22-1-", "S-1-22-1-10x" and "S-1-22-1-4294967296" are refused.
  if (ec != std::errc() || end != trustee.data() + trustee.size() || trustee.empty()) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

// Both members of the source are emptied, so a moved-from policy admits nobody and its text cannot
// disagree with its uid list.
ControlPipeSecurity::ControlPipeSecurity(ControlPipeSecurity&& other) noexcept
    : sddl_(std::exchange(other.sddl_, {})), allowed_uids_(std::exchange(other.allowed_uids_, {})) {}

ControlPipeSecurity& ControlPipeSecurity::operator=(ControlPipeSecurity&& other) noexcept {
  if (this != &other) {
    sddl_ = std::exchange(other.sddl_, {});
    allowed_uids_ = std::exchange(other.allowed_uids_, {});
  }
  return *this;
}

Result<ControlPipeSecurity> ControlPipeSecurity::FromSddl(std::u16string_view sddl) {
  const std::string text = WideToUtf8(sddl);
  std::string_view rest(text);
  if (!rest.starts_with(kDaclPrefix)) return DescriptorError();
  rest.remove_prefix(kDaclPrefix.size());
  ControlPipeSecurity security;
  // For "D:P(A;;GA;;;SY)(A;;GA;;;S-1-22-1-1000)" the first pass stores uid 0, the second stores
  // 1000 and leaves nothing, which ends the loop.
  while (!rest.empty()) {
    if (!rest.starts_with(kAllowAllPrefix)) return DescriptorError();
    rest.remove_prefix(kAllowAllPrefix.size());
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return DescriptorError();
    uid_t uid = 0;
    if (!TrusteeUid(rest.substr(0, close), uid)) return DescriptorError();
    // An engine run by uid 0 lists 0 twice; that is harmless, since Admits only asks whether a uid
    // is present.
    security.allowed_uids_.push_back(uid);
    rest.remove_prefix(close + 1);
  }
  // A bare "D:P" passes the loop without an entry and is refused here.
  if (security.allowed_uids_.empty()) return DescriptorError();
  security.sddl_ = std::u16string(sddl);
  return security;
}

bool ControlPipeSecurity::Admits(uid_t uid) const {
  return std::find(allowed_uids_.begin(), allowed_uids_.end(), uid) != allowed_uids_.end();
}

Result<std::u16string> BuildCurrentUserSddl() {
  auto sid = CurrentUserSidString();
  if (sid.failed()) return std::move(sid).error();
  return u"D:P(A;;GA;;;SY)(A;;GA;;;" + Utf8ToWide(sid.value()) + u")";
}

Result<ControlPipeSecurity> BuildControlPipeSecurity() {
  auto sddl = BuildCurrentUserSddl();
  if (sddl.failed()) return std::move(sddl).error();
  return ControlPipeSecurity::FromSddl(sddl.value());
}

}  // namespace quarnelo::ipc
