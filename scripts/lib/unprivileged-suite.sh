#!/usr/bin/env bash
# usage (as root): scripts/lib/unprivileged-suite.sh [ctest arguments...]
# Runs the sanitized suite that scripts/test.sh built (QUARNELO_TEST_BUILD_DIR, default build/asan)
# once more as an unprivileged account of the CI's own. Root passes what an ordinary user fails:
# it reads other users' /proc files, gives files away, has /usr/sbin on its PATH, and root-only
# tests run where an ordinary user's must skip. The README's test command is run by ordinary
# users, so CI runs the suite as one too, and a test that assumes root cannot come back.
#
# The account, "quarnelo-ci", is made on the first run and reused: a private group of its own, a
# HOME emptied for every run and closed to others (0700), an XDG_RUNTIME_DIR of its own at
# /run/user/<uid> (0700, removed afterwards when this script made it), umask 002 and PATH
# /usr/local/bin:/usr/bin:/bin, as a desktop user of Debian has. The test programs carry the
# absolute paths of the source and build trees, which may lie below a folder closed to others (a
# clone in /root): each such folder on the way gives the account passage alone (an ACL entry
# "u:quarnelo-ci:--x"), and its ACL is restored as it was on exit. The account writes nothing into
# the trees (scripts/lib/run-built-suite.sh). The ThreadSanitizer phase is not run again: its
# tests are a subset of this suite, and CI's time on two cores is better spent elsewhere.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${QUARNELO_TEST_BUILD_DIR:-$root/build/asan}" && pwd)"
account=quarnelo-ci
# useradd and friends live in /usr/sbin, which not every root's PATH holds.
PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"

fail() {
  echo "unprivileged-suite: $*" >&2
  exit 2
}
[ "$(id -u)" -eq 0 ] || fail "making and running as an account of its own needs root; run the suite" \
  "as this user with scripts/test.sh (or scripts/lib/run-built-suite.sh $build)"
command -v setfacl >/dev/null || fail "setfacl is missing; install the package acl (scripts/install-deps.sh does)"

if ! getent passwd "$account" >/dev/null; then
  useradd --create-home --user-group --shell /bin/bash \
    --comment "Quarnelo CI, runs the test suite unprivileged" "$account"
fi
uid="$(id -u "$account")"
gid="$(id -g "$account")"
home="$(getent passwd "$account" | cut -d: -f6)"
members="$(getent group "$gid" | cut -d: -f4)"
if [ "$uid" -eq 0 ] || [ "$gid" -eq 0 ] || [ -n "$members" ]; then
  fail "the account $account exists but is not an unprivileged account with a private group" \
    "(uid $uid, gid $gid, other members: ${members:-none}); remove it (userdel -r $account) and run again"
fi
case "$home" in
  /?*/*) ;;
  *) fail "the account $account has the home folder '$home', not one of its own; remove it (userdel -r $account) and run again" ;;
esac
if [ -L "$home" ] || { [ -e "$home" ] && [ "$(stat -c %u "$home")" != "$uid" ]; }; then
  fail "$home is not the folder of the account $account; remove the account (userdel -r $account) and run again"
fi

as_account() {
  setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$@"
}

# What this run changes on the machine, undone on the way out (ACLs restored as they were, the
# runtime folder removed when this run made it). The account and its emptied HOME stay for the
# next run.
saved_acls="$(mktemp)"
made_runtime=""
undo() {
  if [ -s "$saved_acls" ]; then setfacl --restore="$saved_acls" || true; fi
  rm -f "$saved_acls"
  if [ -n "$made_runtime" ]; then rm -rf -- "$made_runtime"; fi
}
trap undo EXIT

# Passage to the trees: every folder on their way that the account cannot enter.
grant_passage() {
  local path="" part
  local -a parts
  IFS=/ read -r -a parts <<<"${1#/}"
  for part in "" "${parts[@]}"; do
    path="$path/$part"
    path="${path//\/\//\/}"
    if ! as_account test -x "$path"; then
      getfacl --absolute-names "$path" >>"$saved_acls" 2>/dev/null
      setfacl -m "u:$account:--x" "$path"
    fi
  done
}
grant_passage "$root"
grant_passage "$build"
for needed in "$root/scripts/lib/run-built-suite.sh" "$build/CTestTestfile.cmake" "$build/bin/quarnelo-engine"; do
  as_account test -r "$needed" ||
    fail "the account $account cannot read $needed: the clone and the build must be readable by" \
      "other users (made under umask 022, not 077); run \`chmod -R o+rX $root $build\`"
done

rm -rf -- "$home"
install -d -m 0700 -o "$uid" -g "$gid" "$home"
runtime="/run/user/$uid"
if [ -L "$runtime" ] || { [ -e "$runtime" ] && [ "$(stat -c %u "$runtime")" != "$uid" ]; }; then
  fail "$runtime is not the account's own; remove it and run again"
fi
if [ ! -e "$runtime" ]; then
  install -d -m 0755 /run/user
  made_runtime="$runtime"
  install -d -m 0700 -o "$uid" -g "$gid" "$runtime"
fi
chmod 0700 "$runtime"

echo "unprivileged-suite: running the suite of $build as $account (uid $uid)" >&2
status=0
as_account env -i HOME="$home" USER="$account" LOGNAME="$account" SHELL=/bin/bash \
  PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" ${LANG:+LANG="$LANG"} \
  ${QUARNELO_JOBS:+QUARNELO_JOBS="$QUARNELO_JOBS"} \
  /bin/bash -c 'umask 002 && exec /bin/bash "$@"' unprivileged \
  "$root/scripts/lib/run-built-suite.sh" "$build" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "unprivileged-suite: the suite failed as $account (exit status $status)" >&2
fi
exit "$status"
