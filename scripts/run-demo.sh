#!/usr/bin/env bash
# Builds the engine (Release, no sanitizers) and runs it on a demo workspace the way a test
# harness launches it: a one-time bootstrap payload file is written into the engine's runtime
# folder, then the engine starts with its log copied to stderr. Ctrl-C stops it (exit code 0).
#
# Environment: QUARNELO_DEMO_WORKSPACE (default build/demo-workspace), QUARNELO_DEMO_BUILD_DIR
# (default build/release); QUARNELO_DATA_ROOT moves the engine's data folders as usual.
# Extra arguments are passed to the engine (for example --log-level debug).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="${QUARNELO_DEMO_BUILD_DIR:-$root/build/release}"
workspace="${QUARNELO_DEMO_WORKSPACE:-$root/build/demo-workspace}"
echo "run-demo: building the engine in $build; the first build takes several minutes," \
  "later ones only what changed" >&2
# Configuring is quiet when it works; when it fails, its output is the only explanation.
if ! configure_output="$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUARNELO_SANITIZE=OFF -DQUARNELO_TSAN=OFF -DQUARNELO_BUILD_TESTS=OFF 2>&1)"; then
  printf '%s\n' "$configure_output" >&2
  echo "run-demo: configuring the build failed (cmake's output above)" >&2
  exit 1
fi
cmake --build "$build" --target quarnelo-engine quarnelo-shell

mkdir -p "$workspace"
payload="$("$build/bin/quarnelo-shell" payload --workspace "$workspace")"
# The shell tool finds the engine's descriptor under the data root and unprotects the session
# token with the user's key, so it needs the environment these come from as the engine sees it.
# An empty value means the same as an unset one to both programs, so every variable is printed.
env_prefix=""
for name in QUARNELO_DATA_ROOT XDG_DATA_HOME XDG_CONFIG_HOME HOME; do
  env_prefix+="$name=$(printf %q "${!name:-}") "
done
echo "run-demo: engine on $workspace; Ctrl-C stops it. Talk to it from another terminal with:" >&2
echo "  $env_prefix$(printf %q "$build/bin/quarnelo-shell") connect --workspace $(printf %q "$workspace") '{\"getVersion\":{}}'" >&2
exec "$build/bin/quarnelo-engine" --bootstrap-file "$payload" --workspace "$workspace" \
  --log-to-stderr "$@"
