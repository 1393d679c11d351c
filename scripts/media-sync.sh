#!/usr/bin/env bash
# How far a media item's sound strays from its pictures in what the engine records, over minutes,
# quiet or under load. Left out of the test run because it takes minutes and, with busy loops,
# keeps cores busy.
#
# Makes (once) a file that is black with a white flash and sounds a short 1 kHz beep at the same
# instants every 2 s, runs a release engine on a workspace of its own, shows the file as a media
# item filling a 1920 x 1080 canvas at 30 frames a second, records the program for the seconds
# asked, and prints beep minus flash for every pair in the recording, and for the file itself
# (its own offset, which the recording is judged against): scripts/lib/flash_beep.py.
#
# usage: scripts/media-sync.sh [--seconds N] [--busy N] [--pin CPU [--pin-all]] [--file PATH]
#   --seconds N  seconds recorded (default 100); the file lasts 240 s, so longer asks loop it
#   --busy N     N busy loops run beside the engine while it records (default 0)
#   --pin CPU    the engine runs on that one CPU only (the busy loops anywhere)
#   --pin-all    with --pin, the busy loops run on that CPU too
#   --file PATH  another flash-and-beep file instead of the one made under build/media-sync
# Environment: QUARNELO_SYNC_BUILD_DIR (default build/release), QUARNELO_JOBS (build jobs),
# QUARNELO_SYNC_BIN_DIR (a folder holding quarnelo-engine and quarnelo-shell to run instead of
# building them, for a before-and-after comparison).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=100
busy=0
pin=""
pin_all=0
file=""
while (($# > 0)); do
  case "$1" in
    --pin-all)
      pin_all=1
      shift
      ;;
    --seconds | --busy | --pin | --file)
      (($# >= 2)) || { echo "media-sync: $1 needs a value" >&2; exit 2; }
      case "$1" in
        --seconds) seconds="$2" ;;
        --busy) busy="$2" ;;
        --pin) pin="$2" ;;
        --file) file="$2" ;;
      esac
      shift 2
      ;;
    *)
      echo "media-sync: unknown argument $(printf %q "$1"); the options are --seconds, --busy," \
        "--pin, --pin-all and --file (see the head of this script)" >&2
      exit 2
      ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$busy" =~ ^[0-9]+$ && ( -z "$pin" || "$pin" =~ ^[0-9]+$ ) ]] || {
  echo "media-sync: --seconds, --busy and --pin take whole numbers (such as --seconds 100)" >&2
  exit 2
}
((pin_all == 0)) || [[ -n "$pin" ]] || {
  echo "media-sync: --pin-all needs --pin CPU, the CPU the engine and the busy loops share" >&2
  exit 2
}

build="${QUARNELO_SYNC_BUILD_DIR:-$root/build/release}"
work="$root/build/media-sync"
mkdir -p "$work"
bin="${QUARNELO_SYNC_BIN_DIR:-}"
if [[ -z "$bin" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${QUARNELO_JOBS:-3}" --target quarnelo-engine quarnelo-shell >/dev/null
  bin="$build/bin"
fi

if [[ -z "$file" ]]; then
  file="$work/flash-beep-240s.mp4"
  if [[ ! -s "$file" ]]; then
    echo "media-sync: making $file (about a minute and a half)" >&2
    beep="if(lt(mod(t\\,2)\\,0.05)\\,0.5*sin(2*PI*1000*t)\\,0)"
    ffmpeg -v error -y \
      -f lavfi -i "color=c=black:s=1920x1080:r=30:d=240,drawbox=c=white:t=fill:enable='lt(mod(t\\,2)\\,0.02)'" \
      -f lavfi -i "aevalsrc='$beep|$beep':s=48000:d=240" \
      -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest "$file.part"
    mv "$file.part" "$file"
  fi
fi
file="$(realpath -- "$file")"

run="$(mktemp -d "$work/run-XXXXXX")"
chmod 700 "$run"
export QUARNELO_DATA_ROOT="$run/data" XDG_CONFIG_HOME="$run/config"
workspace="$run/workspace"
shell=("$bin/quarnelo-shell")
on_cpu=()
[[ -z "$pin" ]] || on_cpu=(taskset -c "$pin")
loops_on_cpu=()
((pin_all == 0)) || loops_on_cpu=("${on_cpu[@]}")

engine=""
loops=()
cleanup() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -z "$engine" ]] || kill -TERM "$engine" 2>/dev/null || true
}
trap cleanup EXIT

payload="$("${shell[@]}" payload --workspace "$workspace")"
"${on_cpu[@]}" "$bin/quarnelo-engine" --bootstrap-file "$payload" --workspace "$workspace" \
  2>"$run/engine.stderr" &
engine=$!
for _ in $(seq 100); do
  grep -qsE "\"pid\": *$engine," "$QUARNELO_DATA_ROOT"/ZorviQuarnelo/runtime/*.engine.json && break
  kill -0 "$engine" 2>/dev/null || { echo "media-sync: the engine ended" >&2; exit 1; }
  sleep 0.2
done

for _ in $(seq "$busy"); do
  "${loops_on_cpu[@]}" bash -c 'while :; do :; done' &
  loops+=($!)
done

source_id="media:p=$(jq -rn --arg p "$file" '$p | @uri')&loop=1"
call() { "${shell[@]}" connect --workspace "$workspace" --timeout 30 "$@"; }
call "$(jq -cn --arg s "$source_id" '{addSceneItem: {kind: "CAPTURE_SOURCE_KIND_MEDIA", sourceId: $s}}')" \
  '{"startPreview":{"width":1920,"height":1080,"framesPerSecond":30}}' \
  '{"startRecording":{"fileName":"sync"}}' >"$run/start.jsonl"
output_id="$(jq -r 'select(.response.startRecording) | .response.startRecording.output.outputId' "$run/start.jsonl")"
[[ -n "$output_id" ]] || { echo "media-sync: the recording did not start ($run/start.jsonl)" >&2; exit 1; }
sleep "$seconds"
call "$(jq -cn --arg o "$output_id" '{stopOutput: {outputId: $o}}')" --shutdown >/dev/null
for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
loops=()
wait "$engine" || true
engine=""

where="${pin:+, the engine pinned to CPU $pin}"
((pin_all == 0)) || where+=" with them"
echo "media-sync: ${seconds} s, $busy busy loops$where; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "== the file's own offset (first 20 s)"
ffmpeg -v error -y -i "$file" -t 20 -c copy "$run/own.mp4"
python3 "$root/scripts/lib/flash_beep.py" "$run/own.mp4" | tail -1
echo "== the recording: flash time (s), beep minus flash (ms)"
python3 "$root/scripts/lib/flash_beep.py" "$workspace/recordings/sync.mp4"
echo "media-sync: the run's files are in $run" >&2
