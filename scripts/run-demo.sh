#!/usr/bin/env bash
# Builds the engine (Release, no sanitizers) and runs it on a demo workspace the way a test
# harness launches it: a one-time bootstrap payload file is written into the engine's runtime
# folder, then the engine starts with its log copied to stderr. Once the engine is ready the
# script prints how to talk to it; Ctrl-C stops it. When the engine ends, for whatever reason,
# the script says so with its exit status and what that status means, removes the payload file
# if the engine left it, and exits with the engine's status.
#
# Everything the demo keeps stays under build/ unless the environment says otherwise:
# QUARNELO_DEMO_BUILD_DIR (default build/release), QUARNELO_DEMO_WORKSPACE (default
# build/demo-workspace; --workspace <dir> says the same, as the engine and the shell tool take it,
# whose refusals advise it) and QUARNELO_DATA_ROOT (default build/demo-data: the engine's database,
# logs, crash reports and runtime files). The user's key stays where the engine always keeps it
# (~/.config/ZorviQuarnelo), as does the sound server's configuration. QUARNELO_JOBS sets the
# build's jobs (default: the number of cores). Folders the demo makes are mode 0700.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'EOF'
usage: scripts/run-demo.sh [--workspace <dir>] [--log-level <level>] [--heartbeat-interval <ms>]
                           [--managed-kiv]
Builds the engine in build/release and runs it on build/demo-workspace with its data in
build/demo-data; Ctrl-C stops it. --workspace runs it on another folder; the other options go to
the engine (quarnelo-engine --help).
The environment may move what the demo keeps:
  QUARNELO_DEMO_BUILD_DIR   the build folder (default build/release)
  QUARNELO_DEMO_WORKSPACE   the workspace, as --workspace (default build/demo-workspace)
  QUARNELO_DATA_ROOT        the engine's database, logs, crash reports and runtime files
                            (default build/demo-data)
  QUARNELO_JOBS             the build's jobs (default: the number of cores)
EOF
}

# Checked before anything is built: the options the demo passes on to the engine. The engine
# checks their values; one it refuses ends it with status 11, reported below like any other end.
engine_options=()
workspace_option=""
while (($# > 0)); do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    --workspace | --log-level | --heartbeat-interval)
      if (($# < 2)); then
        echo "run-demo: $1 needs a value" >&2
        usage >&2
        exit 2
      fi
      if [[ "$1" == --workspace ]]; then
        if [[ -z "$2" ]]; then
          echo "run-demo: --workspace needs a folder, not an empty name" >&2
          exit 2
        fi
        workspace_option="$2"
      else
        engine_options+=("$1" "$2")
      fi
      shift 2
      ;;
    --managed-kiv)
      engine_options+=("$1")
      shift
      ;;
    *)
      echo "run-demo: unknown argument $(printf %q "$1")" >&2
      usage >&2
      exit 2
      ;;
  esac
done

bash "$root/scripts/install-deps.sh"

build="${QUARNELO_DEMO_BUILD_DIR:-$root/build/release}"
# Absolute (not through links), so the command printed below works from any folder.
workspace="$(realpath -m -s -- "${workspace_option:-${QUARNELO_DEMO_WORKSPACE:-$root/build/demo-workspace}}")"
# An empty value means unset to the engine, which would then use the user's own data folders.
QUARNELO_DATA_ROOT="$(realpath -m -s -- "${QUARNELO_DATA_ROOT:-$root/build/demo-data}")"
export QUARNELO_DATA_ROOT
jobs="${QUARNELO_JOBS:-$(nproc)}"
echo "run-demo: building the engine in $build; the first build takes several minutes," \
  "later ones only what changed" >&2
# Configuring is quiet when it works; when it fails, its output is the only explanation.
if ! configure_output="$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUARNELO_SANITIZE=OFF -DQUARNELO_TSAN=OFF -DQUARNELO_BUILD_TESTS=OFF 2>&1)"; then
  printf '%s\n' "$configure_output" >&2
  echo "run-demo: configuring the build failed (cmake's output above)" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" --target quarnelo-engine quarnelo-shell

# The engine deletes the payload as it reads it, but an engine that ends before reading it
# (refused arguments) leaves it behind.
payload=""
engine=""
trap '[[ -z "$payload" ]] || rm -f -- "$payload"' EXIT
# The shell makes the workspace as the engine would accept it (the user's alone whatever the
# umask, nothing made below a folder others can change) and says on standard error why not.
payload="$("$build/bin/quarnelo-shell" payload --workspace "$workspace")"

# Not exec'd: the script outlives the engine to report how it ended and to clean up. A signal to
# the script is passed on as the engine's own stop request.
trap '[[ -z "$engine" ]] || kill -TERM "$engine" 2>/dev/null || true' INT TERM HUP
"$build/bin/quarnelo-engine" --bootstrap-file "$payload" --workspace "$workspace" \
  --log-to-stderr "${engine_options[@]}" &
engine=$!

# The engine is ready once it has published the runtime descriptor naming its process.
runtime="$QUARNELO_DATA_ROOT/ZorviQuarnelo/runtime"
while kill -0 "$engine" 2>/dev/null; do
  if grep -qsE "\"pid\": *$engine," "$runtime"/*.engine.json; then
    # The shell tool finds the engine's descriptor under the data root and unprotects the session
    # token with the user's key, so it needs the environment these come from as the engine sees
    # it. An empty value means the same as an unset one to both programs, so every variable is
    # printed.
    env_prefix=""
    for name in QUARNELO_DATA_ROOT XDG_DATA_HOME XDG_CONFIG_HOME HOME; do
      env_prefix+="$name=$(printf %q "${!name:-}") "
    done
    echo "run-demo: engine on $workspace; Ctrl-C stops it. Talk to it from another terminal with:" >&2
    echo "  $env_prefix$(printf %q "$build/bin/quarnelo-shell") connect --workspace $(printf %q "$workspace") '{\"getVersion\":{}}'" >&2
    break
  fi
  sleep 0.2
done

# A trapped signal interrupts wait; the engine may still be stopping then.
while kill -0 "$engine" 2>/dev/null; do wait "$engine" || true; done
status=0
wait "$engine" || status=$?
case "$status" in
  0) meaning="a clean stop" ;;
  10) meaning="another engine already runs on this workspace" ;;
  11) meaning="bad arguments" ;;
  12) meaning="the bootstrap payload failed" ;;
  13) meaning="the workspace failed" ;;
  14) meaning="the database failed" ;;
  15) meaning="the control channel failed" ;;
  16) meaning="an internal failure, such as a data folder other users can change (the engine's message above names it)" ;;
  *) meaning="$( ((status > 128)) && echo "ended by signal $((status - 128))" || echo "an unknown status")" ;;
esac
echo "run-demo: the engine exited with status $status ($meaning)" >&2
exit "$status"
