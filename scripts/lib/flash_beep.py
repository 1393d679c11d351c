#!/usr/bin/env python3
"""Flash and beep times of a video file, and the offset between them.

The file shows a black picture with a white flash and sounds a short 1 kHz beep at the same
instants (scripts/media-sync.sh makes one). Each flash is the presentation time of the first
bright frame of a run; each beep the time of its first sample above a tenth of the loudest, after
at least half a second of quiet. Beeps are paired with the flash nearest to them; the offset is
beep minus flash, in milliseconds. Prints one line per pair ("flash_s offset_ms") and a summary;
with --json, one JSON object instead.
"""
import array
import json
import subprocess
import sys

RATE = 48000


def flash_times(path):
    # Small pictures are enough to tell a white frame from a black one; pts come from the stream.
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-f", "lavfi", "-i",
         "movie=" + path.replace("\\", "\\\\").replace(":", "\\:").replace(",", "\\,")
         + ",scale=32:18,signalstats",
         "-show_entries", "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"],
        check=True, capture_output=True, text=True).stdout
    times = []
    bright_before = False
    for line in out.splitlines():
        parts = line.split(",")
        if len(parts) < 2 or parts[0] in ("", "N/A"):
            continue
        bright = float(parts[1]) > 128.0
        if bright and not bright_before:
            times.append(float(parts[0]))
        bright_before = bright
    return times


def audio_start(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "frame=pts_time",
         "-read_intervals", "%+#1", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]) if out else 0.0


def beep_times(path):
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", str(RATE),
         "-f", "f32le", "-"], check=True, capture_output=True).stdout
    samples = array.array("f")
    samples.frombytes(raw[: len(raw) // 4 * 4])
    if not samples:
        return []
    loudest = max(max(samples), -min(samples))
    threshold = loudest / 10.0
    start = audio_start(path)
    times = []
    quiet = RATE  # samples since the last loud one; a file may begin with a beep
    for i, x in enumerate(samples):
        if x > threshold or x < -threshold:
            if quiet >= RATE // 2:
                times.append(start + i / RATE)
            quiet = 0
        else:
            quiet += 1
    return times


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    as_json = "--json" in sys.argv
    if len(args) != 1:
        sys.exit("usage: flash_beep.py [--json] FILE")
    flashes = flash_times(args[0])
    beeps = beep_times(args[0])
    pairs = []
    for beep in beeps:
        if not flashes:
            break
        flash = min(flashes, key=lambda f: abs(f - beep))
        if abs(flash - beep) < 0.9:
            pairs.append((flash, (beep - flash) * 1000.0))
    if as_json:
        print(json.dumps({"flashes": len(flashes), "beeps": len(beeps),
                          "pairs": [[round(f, 3), round(o, 1)] for f, o in pairs]}))
        return
    for flash, offset in pairs:
        print(f"{flash:9.3f} {offset:8.1f}")
    if pairs:
        offsets = [o for _, o in pairs]
        print(f"# {len(flashes)} flashes, {len(beeps)} beeps, {len(pairs)} pairs: first "
              f"{offsets[0]:.1f} ms, last {offsets[-1]:.1f} ms, least {min(offsets):.1f}, "
              f"most {max(offsets):.1f}")
    else:
        print(f"# {len(flashes)} flashes, {len(beeps)} beeps, no pairs")


if __name__ == "__main__":
    main()
