#!/usr/bin/env bash
# usage: tests/ci/unprivileged_suite_test.sh SCRIPTS (CTest runs it; status 77: skipped)
# CI's unprivileged phase (SCRIPTS/lib/unprivileged-suite.sh) run as root against a folder tree of
# this test's own (a clone and a build below folders closed to others) with a suite of one
# stand-in test, as an account of this test's own:
#   - the account it keeps has a gid that is not its uid, even when it was made with both alike;
#   - a phase ended by INT, TERM or HUP, or killed outright and followed by the next run, leaves no
#     ACL entry, no runtime folder and no process of the account, a daemon of a test included;
#   - runs take turns on the account, and a run ended while it waits leaves the running one be;
#   - an account whose group somebody else has, under any name of the gid, is refused.
set -euo pipefail
scripts="$(cd "$1" && pwd)"
PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] ||
  skip "the phase makes an account and grants it passage, which needs root; this runner is uid $(id -u)"
for tool in setfacl getfacl useradd ctest setsid; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh installs it)"
done

account=quarnelo-ci-selftest
state=/var/lib/quarnelo-ci
# Two suites on one machine (two clones, or a stress run beside CI) would each make and remove
# this account and its records under the other's runs: the later one waits for the earlier. The
# phases started below get no copy of the lock, so none of them can outlive the test holding it.
[ -e "$state" ] || mkdir -m 0700 "$state"
exec {test_lock}>>"$state/$account-test.lock"
flock -w 400 "$test_lock" || skip "another run of this test held $state/$account-test.lock for 400 s"
tree="$(mktemp -d "${TMPDIR:-/tmp}/ci-phase.XXXXXX")"
clone="$tree/closed/clone"
build="$tree/closed-build/build"
events="$tree/events"

failures=0
case_name=""
failed() {
  echo "FAILED [$case_name]: $*" >&2
  failures=$((failures + 1))
}

# The account's processes that are not zombies (which wait only for their reaper).
account_processes() { ps -U "$1" -o pid=,stat=,args= | awk '$2 !~ /^Z/' || true; }
end_account_processes() {
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    [ -n "$(account_processes "$1")" ] || return 0
    pkill -KILL -U "$1" || true
    sleep 0.1
  done
}
remove_account() {
  local uid
  uid="$(id -u "$account" 2>/dev/null)" || return 0
  end_account_processes "$uid"
  if [ -s "$state/$account.acls" ]; then setfacl --restore="$state/$account.acls" || true; fi
  rm -rf -- "/run/user/$uid"
  userdel -f -r "$account" >/dev/null 2>&1
  if getent group "$account" >/dev/null; then groupdel "$account"; fi
}
cleanup() {
  set +e
  remove_account
  rm -f -- "$state/$account".*
  rm -rf -- "$tree"
}
trap cleanup EXIT
remove_account
rm -f -- "$state/$account".*

# The tree: the script runs from a copy of the scripts in the clone, as CI runs it from its clone.
mkdir -p "$clone/scripts" "$build/bin" "$events"
cp -r "$scripts/lib" "$clone/scripts/"
chmod 0700 "$tree" "$tree/closed" "$tree/closed-build"
chmod -R u=rwX,go=rX "$clone" "$build"
chmod 1777 "$events"
: >"$build/bin/quarnelo-engine"
# The stand-in test marks its HOME, starts a daemon of its own session and waits to be released.
cat >"$build/hold.sh" <<'EOF'
#!/bin/sh
events=$1
echo "start $$" >>"$events/log"
: >"$HOME/mine.$$"
setsid sleep 600 </dev/null >/dev/null 2>&1 &
while [ ! -e "$events/release" ]; do sleep 0.1; done
if [ -e "$HOME/mine.$$" ]; then home=kept; else home=emptied; fi
echo "end $$ $home" >>"$events/log"
EOF
printf 'add_test(hold /bin/sh [==[%s]==] [==[%s]==])\n' "$build/hold.sh" "$events" >"$build/CTestTestfile.cmake"
chmod a+r "$build/hold.sh" "$build/CTestTestfile.cmake" "$build/bin/quarnelo-engine"

# The ACLs of every folder on the way to the clone and the build, as getfacl shows them.
acls() {
  local path
  for path in "$clone/scripts/lib" "$build/bin"; do
    while [ "$path" != / ]; do
      echo "$path"
      path="$(dirname "$path")"
    done
  done | sort -u | while read -r path; do getfacl -p -n "$path"; done
}
acls_before="$(acls)"

# A phase in the background ($phase), its output in $tree/NAME.out, run through the command that
# follows NAME, if any. INT is given back its default: a background job of a script starts with it
# ignored.
start_phase() {
  local name=$1
  shift
  "$@" env --default-signal=INT QUARNELO_CI_ACCOUNT="$account" QUARNELO_TEST_BUILD_DIR="$build" \
    QUARNELO_JOBS=1 bash "$clone/scripts/lib/unprivileged-suite.sh" >"$tree/$name.out" 2>&1 {test_lock}>&- &
  phase=$!
}
# Waits for "$@" to succeed; a generous bound only ends a hang.
await() {
  local what=$1 tries
  shift
  for ((tries = 0; tries < 1800; tries++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  failed "$what did not happen within three minutes"
  return 1
}
tests_started() {
  local count
  count="$(grep -c '^start' "$events/log" 2>/dev/null || true)"
  [ "${count:-0}" -ge "$1" ]
}
said() { grep -q -- "$2" "$tree/$1.out"; }
waits_or_runs() { said "$1" "waiting for it to end" || tests_started "$2"; }
# Whether process $1 has ended (a zombie until it is waited for).
ended() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  [ "${stat%% *}" = Z ]
}
expect_status() {
  local name=$1 expected=$2 status=0
  await "the end of the run $name" ended "$3" || kill -KILL "$3"
  wait "$3" || status=$?
  [ "$status" -eq "$expected" ] ||
    failed "the run $name ended with status $status, not $expected: $(cat "$tree/$name.out")"
}
# Each case starts from the machine as it was before the first: what an earlier case left is that
# case's failure, not this one's.
new_case() {
  local uid
  case_name=$1
  echo "case: $case_name"
  rm -f -- "$events/log" "$events/release"
  if uid="$(id -u "$account" 2>/dev/null)"; then
    end_account_processes "$uid"
    rm -rf -- "/run/user/$uid"
  fi
  if [ "$(acls)" != "$acls_before" ]; then
    echo "$acls_before" >"$tree/acls"
    setfacl --restore="$tree/acls"
  fi
}
left_nothing() {
  local uid now processes
  uid="$(id -u "$account")"
  now="$(acls)"
  [ "$now" = "$acls_before" ] ||
    failed "the folders' ACLs are not as before the run: $(diff <(echo "$acls_before") <(echo "$now"))"
  [ ! -e "/run/user/$uid" ] || failed "/run/user/$uid was left"
  processes="$(account_processes "$uid")"
  [ -z "$processes" ] || failed "processes of the account run on: $processes"
}

new_case "an account made with its uid as its gid"
id=1000
while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null || [ -e "/run/user/$id" ]; do
  id=$((id + 1))
done
groupadd -g "$id" "$account"
useradd -u "$id" -g "$id" -M -s /bin/bash "$account"
touch "$events/release"
start_phase plain
expect_status plain 0 "$phase"
[ "$(id -u "$account")" != "$(id -g "$account")" ] ||
  failed "the account kept gid $(id -g "$account"), its uid"
[ "$(grep -c '^end .* kept$' "$events/log" 2>/dev/null)" -eq 1 ] || failed "the stand-in did not run: $(cat "$events/log")"
left_nothing

for signal in "INT 130" "TERM 143" "HUP 129"; do
  read -r name status <<<"$signal"
  new_case "SIG$name while the suite runs"
  start_phase "$name"
  if await "the stand-in's start" tests_started 1; then
    kill "-$name" "$phase"
  fi
  expect_status "$name" "$status" "$phase"
  left_nothing
done

new_case "SIGKILL while the suite runs, then the next run"
start_phase killed
if await "the stand-in's start" tests_started 1; then
  kill -KILL "$phase"
fi
expect_status killed 137 "$phase"
touch "$events/release"
start_phase next
expect_status next 0 "$phase"
said next "was killed; undoing what it left" || failed "the next run did not say it undid a killed run's changes"
left_nothing

new_case "runs at once take turns; one ended while it waits leaves the others be"
start_phase first
first=$phase
await "the first run's test" tests_started 1 || true
start_phase second
second=$phase
await "the second run's wait" waits_or_runs second 2 || true
start_phase third
third=$phase
await "the third run's wait" waits_or_runs third 3 || true
kill -TERM "$third"
expect_status third 143 "$third"
tests_started 2 && failed "a second run's test started while the first ran"
touch "$events/release"
expect_status first 0 "$first"
expect_status second 0 "$second"
order="$(cut -d' ' -f1,3 "$events/log" | tr '\n' ,)"
[ "$order" = "start,end kept,start,end kept," ] || failed "the tests ran as: $order"
left_nothing

# The account's gid shared through a second name, or as another account's primary group, seen
# through a copy of the account database mounted over the machine's in a namespace of the run's.
if unshare -m --propagation private true 2>/dev/null; then
  gid="$(id -g "$account")"
  other=1000
  while getent passwd "$other" >/dev/null; do other=$((other + 1)); done
  while IFS='|' read -r what file line named; do
    new_case "$what"
    cp "/etc/$file" "$tree/$file"
    echo "$line" >>"$tree/$file"
    touch "$events/release"
    start_phase refused unshare -m --propagation private \
      bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' bind "$tree/$file" "/etc/$file"
    expect_status refused 2 "$phase"
    said refused "not an unprivileged account with a private group .*$named" ||
      failed "the refusal does not name $named: $(cat "$tree/refused.out")"
    said refused "userdel -r $account" || failed "the refusal gives no fix: $(cat "$tree/refused.out")"
    left_nothing
  done <<EOF
a second name of its gid lists another user|group|$account-alias:x:$gid:someone|someone (group $account-alias)
another account has its group as its primary group|passwd|$account-other:x:$other:$gid::/nonexistent:/usr/sbin/nologin|$account-other
EOF
else
  echo "skipped the shared-group cases: this machine refuses a mount namespace of the test's own (unshare -m)"
fi

[ "$failures" -eq 0 ]
