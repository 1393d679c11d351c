#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need that this machine
# does not have yet. Safe to run any number of times: when everything is present it only checks.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  # lld links the many sanitizer test programs in half the time of the default linker.
  lld
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev
  libsqlite3-dev nlohmann-json3-dev libssl-dev
  # Test peers of the RTMP client: nginx with its RTMP module (ffprobe comes with ffmpeg).
  nginx libnginx-mod-rtmp ffmpeg
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libpango1.0-dev libcairo2-dev
  # Images: TIFF and animated WebP, which FFmpeg 5.1 reads wrongly or not at all.
  libtiff-dev libwebp-dev
  libxcb1-dev libxcb-randr0-dev libxcb-res0-dev libxau-dev libxcb-shape0-dev libxcb-composite0-dev
  libxcb-damage0-dev libxcb-xfixes0-dev libxcb-shm0-dev
  xvfb ffmpeg fonts-dejavu-core
  # Browser sources draw pages with headless Chromium.
  chromium
  clang libclang-rt-14-dev
  node-ws python3-websockets curl
  libhwy-dev
  # Audio devices: the client library, and a private sound server with its tools for the tests.
  libpulse-dev pulseaudio pulseaudio-utils
  # CI's unprivileged run gives its account passage through folders closed to others with an ACL.
  acl
)
# The remote-control tests run Debian's `ws` module with node; any node will do.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
# nginx is only a peer the tests start in a folder of their own: keep its package from starting
# the system service while it installs.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
