#!/usr/bin/env bash
# usage (as root): scripts/lib/unprivileged-suite.sh [ctest arguments...]
# Runs the sanitized suite that scripts/test.sh built (QUARNELO_TEST_BUILD_DIR, default build/asan)
# once more as an unprivileged account of the CI's own. Root passes what an ordinary user fails:
# it reads other users' /proc files, gives files away, has /usr/sbin on its PATH, and root-only
# tests run where an ordinary user's must skip. The README's test command is run by ordinary
# users, so CI runs the suite as one too, and a test that assumes root cannot come back.
#
# The account, "quarnelo-ci" (QUARNELO_CI_ACCOUNT names another; this script's own tests use one
# of theirs), is made on the first run and reused: a private group of its own whose gid is not
# the account's uid (so a test that takes one for the other fails here, as it does on machines
# whose accounts were made in another order), a HOME emptied for every run and closed to others
# (0700), an XDG_RUNTIME_DIR of its own at /run/user/<uid> (0700, removed afterwards when this
# script made it), umask 002 and PATH /usr/local/bin:/usr/bin:/bin, as a desktop user of Debian
# has. The test programs carry the absolute paths of the source and build trees, which may lie
# below a folder closed to others (a clone in /root): each such folder on the way gives the
# account passage alone (an ACL entry "u:quarnelo-ci:--x"), and its ACL is restored as it was
# afterwards. The account writes nothing into the trees (scripts/lib/run-built-suite.sh). The
# ThreadSanitizer phase is not run again: its tests are a subset of this suite, and CI's time on
# two cores is better spent elsewhere.
#
# Root may run this from its terminal: the account's part runs in a session of its own with no
# terminal, standard input from /dev/null, its output through a pipe of this script's, and no
# other descriptor of root's. INT, TERM and HUP end every process of the account and undo what the
# run granted. What a run grants is written, before it is granted, to root's files in
# /var/lib/quarnelo-ci, so a run that was killed outright is undone by the next one. Runs take
# turns on the account: a second waits for the first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${QUARNELO_TEST_BUILD_DIR:-$root/build/asan}" && pwd)"
account="${QUARNELO_CI_ACCOUNT:-quarnelo-ci}"
state=/var/lib/quarnelo-ci
# useradd and friends live in /usr/sbin, which not every root's PATH holds.
PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"

fail() {
  echo "unprivileged-suite: $*" >&2
  exit 2
}
[ "$(id -u)" -eq 0 ] || fail "making and running as an account of its own needs root; run the suite" \
  "as this user with scripts/test.sh (or scripts/lib/run-built-suite.sh $build)"
command -v setfacl >/dev/null || fail "setfacl is missing; install the package acl (scripts/install-deps.sh does)"

[ -e "$state" ] || mkdir -m 0700 "$state"
if [ -L "$state" ] || [ "$(stat -c %u:%a "$state")" != 0:700 ]; then
  fail "$state must be a folder of root's closed to others (it records what a run grants);" \
    "remove it and run again"
fi
lock="$state/$account.lock"
acl_record="$state/$account.acls"    # getfacl's dump of each folder before the account's passage
runtime_record="$state/$account.run" # the runtime folder this run made

# --- The way out, whichever way it comes ------------------------------------------------------
uid=""
gid=""
holding=""     # set once this run holds the lock: only then is anything of the account's undone
waiter=""      # a flock waiting for the lock
copier=""      # root's cat copying the account's output
copy_fd=""
suite_status=0

signal_account() {
  setpriv --reuid="$uid" --regid="$gid" --clear-groups -- kill "-$1" -1 2>/dev/null || true
}
account_runs() {
  # Zombies hold nothing and wait only for their reaper.
  [ -n "$(ps -U "$uid" -o stat= | grep -v '^Z' || true)" ]
}
# kill(-1) sent as the account reaches each of its processes in whatever session or process group
# it moved to (a daemon a test started, an orphan of a killed ctest); the account is the CI's
# alone and only one run uses it at a time, so each of them is this run's or a killed run's.
end_account_processes() {
  local tries
  account_runs || return 0
  signal_account TERM
  for ((tries = 0; tries < 50; tries++)); do
    account_runs || return 0
    sleep 0.1
  done
  for ((tries = 0; tries < 100; tries++)); do
    signal_account KILL
    account_runs || return 0
    sleep 0.1
  done
  echo "unprivileged-suite: processes of $account outlived SIGKILL:" "$(ps -U "$uid" -o pid=,stat=,args=)" >&2
}

undo_grants() {
  if [ -s "$acl_record" ]; then
    setfacl --restore="$acl_record" ||
      echo "unprivileged-suite: some folders' ACLs could not be restored from $acl_record" >&2
  fi
  rm -f -- "$acl_record"
  if [ -s "$runtime_record" ]; then
    local made
    made="$(cat -- "$runtime_record")"
    case "$made" in
      /run/user/[0-9]*) rm -rf -- "$made" ;;
    esac
  fi
  rm -f -- "$runtime_record"
}

finish() {
  local status=$?
  set +e
  trap '' INT TERM HUP
  if [ -n "$waiter" ]; then kill "$waiter" 2>/dev/null; fi
  if [ -n "$holding" ]; then
    end_account_processes
    undo_grants
  fi
  # The copy ends once no process of the account holds the pipe.
  if [ -n "$copy_fd" ]; then
    exec {copy_fd}>&-
    wait "$copier"
  fi
  if [ "$suite_status" -ne 0 ]; then
    echo "unprivileged-suite: the suite failed as $account (exit status $suite_status)" >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# --- One run at a time --------------------------------------------------------------------------
exec {lock_fd}>>"$lock"
if ! flock -n "$lock_fd"; then
  echo "unprivileged-suite: another run as $account holds $lock; waiting for it to end" >&2
  # In the background, so that a signal reaches this script's traps while it waits.
  flock "$lock_fd" &
  waiter=$!
  wait "$waiter"
  waiter=""
fi

# --- The account --------------------------------------------------------------------------------
if ! getent passwd "$account" >/dev/null; then
  useradd --create-home --user-group --shell /bin/bash \
    --comment "Quarnelo CI, runs the test suite unprivileged" "$account"
fi
uid="$(id -u "$account")"
gid="$(id -g "$account")"
home="$(getent passwd "$account" | cut -d: -f6)"
# A gid may have several names: whoever any of them lists, or any other account whose primary
# group it is, shares it.
sharing="$(
  getent group | awk -F: -v gid="$gid" '$3 == gid && $4 != "" { printf "%s (group %s) ", $4, $1 }'
  getent passwd | awk -F: -v gid="$gid" -v me="$account" '$4 == gid && $1 != me { printf "%s ", $1 }'
)"
if [ "$uid" -eq 0 ] || [ "$gid" -eq 0 ] || [ -n "$sharing" ]; then
  fail "the account $account exists but is not an unprivileged account with a private group" \
    "(uid $uid, gid $gid, others with its group: ${sharing:-none}); remove it (userdel -r $account)" \
    "and run again"
fi
case "$home" in
  /?*/*) ;;
  *) fail "the account $account has the home folder '$home', not one of its own; remove it (userdel -r $account) and run again" ;;
esac
if [ -L "$home" ] || { [ -e "$home" ] && [ "$(stat -c %u "$home")" != "$uid" ]; }; then
  fail "$home is not the folder of the account $account; remove the account (userdel -r $account) and run again"
fi
if [ "$uid" -eq "$gid" ]; then
  # useradd gives uid and gid the same number wherever both counters stand alike.
  new_gid=$((gid + 1))
  while getent group "$new_gid" >/dev/null || [ "$new_gid" -eq "$uid" ]; do new_gid=$((new_gid + 1)); done
  groupmod -g "$new_gid" "$(getent group "$gid" | cut -d: -f1)"
  echo "unprivileged-suite: $account's group had its uid, $uid, as its gid; it is now $new_gid" >&2
  gid="$(id -g "$account")"
fi

# --- What a killed run left -----------------------------------------------------------------------
holding=1
if [ -e "$acl_record" ] || [ -e "$runtime_record" ] || account_runs; then
  echo "unprivileged-suite: an earlier run as $account was killed; undoing what it left" >&2
fi
end_account_processes
undo_grants

as_account() {
  setpriv --reuid="$uid" --regid="$gid" --init-groups -- "$@"
}

# Passage to the trees: every folder on their way that the account cannot enter. Each folder's
# ACL is recorded (and on disk) before it changes.
grant_passage() {
  local path="" part
  local -a parts
  IFS=/ read -r -a parts <<<"${1#/}"
  for part in "" "${parts[@]}"; do
    path="$path/$part"
    path="${path//\/\//\/}"
    if ! as_account test -x "$path"; then
      getfacl --absolute-names "$path" >>"$acl_record" 2>/dev/null
      sync -- "$acl_record"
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
  printf '%s\n' "$runtime" >"$runtime_record"
  sync -- "$runtime_record"
  install -d -m 0700 -o "$uid" -g "$gid" "$runtime"
fi
chmod 0700 "$runtime"

# --- The account's part ---------------------------------------------------------------------------
echo "unprivileged-suite: running the suite of $build as $account (uid $uid, gid $gid)" >&2
# The account's output reaches root's through root's cat: a descriptor of root's terminal would let
# the account read what root types there.
exec {copy_fd}> >(exec cat)
copier=$!
(
  # Everything above 2 is root's (the lock among them): the account gets none of it.
  for fd in /proc/"$BASHPID"/fd/*; do
    fd="${fd##*/}"
    [ "$fd" -le 2 ] || eval "exec $fd>&-"
  done
  exec setsid --wait setpriv --reuid="$uid" --regid="$gid" --init-groups -- \
    env -i HOME="$home" USER="$account" LOGNAME="$account" SHELL=/bin/bash \
    PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" ${LANG:+LANG="$LANG"} \
    ${QUARNELO_JOBS:+QUARNELO_JOBS="$QUARNELO_JOBS"} QUARNELO_CI_UNPRIVILEGED="$lock" \
    /bin/bash -c 'umask 002 && exec /bin/bash "$@"' unprivileged \
    "$root/scripts/lib/run-built-suite.sh" "$build" "$@"
) </dev/null >&"$copy_fd" 2>&1 &
wait "$!" || suite_status=$?
exit "$suite_status"
