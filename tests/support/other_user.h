// "Another user" as tests need one, chosen when the test runs: never the runner's own account or
// group, whoever runs the suite (root in CI, an ordinary user from the README, or nobody itself).
// Test code only; header-only. Reads the account database through getpwent(), so call it from
// the test's thread, not beside other readers of that cursor.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quarnelo::test {

struct OtherAccount {
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group: never one of the runner's groups
  std::string name;
};

// Whether `gid` is the runner's effective group or one of its supplementary groups.
inline bool IsRunnersGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return std::find(groups.begin(), groups.begin() + std::max(count, 0), gid) !=
         groups.begin() + std::max(count, 0);
}

// An account that is neither the runner nor root and whose primary group is none of the runner's:
// the first such account whose uid and gid differ, so that a uid given where a gid belongs (or the
// reverse) shows in the test; else the first such account. Nothing when the database has none (a
// container with root alone).
inline std::optional<OtherAccount> OtherUser() {
  const auto qualifies = [](const passwd& account) {
    return account.pw_uid != ::geteuid() && account.pw_uid != 0 && !IsRunnersGroup(account.pw_gid);
  };
  std::optional<OtherAccount> first;
  ::setpwent();
  while (const passwd* account = ::getpwent()) {
    if (!qualifies(*account)) continue;
    OtherAccount found{account->pw_uid, account->pw_gid, account->pw_name};
    if (account->pw_uid != account->pw_gid) {
      first = found;
      break;
    }
    if (!first) first = found;
  }
  ::endpwent();
  return first;
}

// Why a test that needs root to act as another user (chown, setuid) cannot run, or "" when it can.
inline std::string WhyNotRootForOtherUsers() {
  if (::geteuid() != 0) return "acting as another user needs root; this runner is uid " +
                               std::to_string(::geteuid());
  if (!OtherUser()) return "the account database holds no account but root";
  return "";
}

}  // namespace quarnelo::test
