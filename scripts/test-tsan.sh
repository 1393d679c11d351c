#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer and runs them: the pipe server and its sessions,
# the heartbeat publisher, the shutdown signal, the event sequence, the render device's band
# workers, the scene sources' reaper that destroys removed sources and keeps texts' unfinished
# layouts, the scene switcher under
# concurrent control and render threads, the audio mix thread, the audio tracks' name lookup, source
# audio buffers and device capture threads, the remote-control server's connection threads, the live
# stream worker and the replay buffer's pushes under saves, the encode session's thread and the
# output scaler's bands, the output manager's monitor thread beside the taps, its stream workers and
# replay saves, the metadata writer's savers and persistence thread, owners published during start-
# up, the preview adapter's starts and stops beside the render threads it waits for without its
# lock, a whole engine whose clients edit scenes and race its shutdown while a preview renders, the
# media, screen and video- input reader threads, the text source's drawing thread, the camera
# library's event queues with their work-queue thread, the virtual camera's runtime fed by a render
# thread while it restarts, the browser source's page threads beside the browser's pipe reader, the
# NDI receive and discovery threads, and the safe indicator's window thread.
# Separate from scripts/test.sh because ThreadSanitizer cannot be combined with AddressSanitizer.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUARNELO_TSAN_BUILD_DIR:-$root/build/tsan}"
jobs="${QUARNELO_JOBS:-$(nproc)}"
targets=(ipc_pipe_server_test ipc_heartbeat_test ipc_shutdown_signal_test ipc_events_test
  platform_render_device_test render_scene_sources_test render_source_reaper_test render_switcher_concurrency_test render_collection_concurrency_test
  audio_audio_engine_test audio_source_audio_test audio_audio_devices_test
  remote_websocket_server_test remote_resilience_test
  output_live_stream_test output_replay_buffer_test output_encode_session_test
  output_output_scaler_test output_output_manager_test output_output_streams_test
  app_persistence_test app_audio_adapter_test app_published_owner_test quarnelo-engine app_scene_channel_concurrency_test
  app_preview_control_adapter_test
  capture_media_source_test capture_screen_source_test capture_camera_source_test
  capture_browser_source_test capture_ndi_source_test capture_text_source_test app_safe_indicator_test
  virtual_camera_media_foundation_test virtual_camera_runtime_test)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARNELO_TSAN=ON \
  -DQUARNELO_BUILD_TESTS=ON -DQUARNELO_WERROR="${QUARNELO_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# shellcheck source=lib/test-temp.sh
source "$root/scripts/lib/test-temp.sh"
trap quarnelo_remove_test_tmpdir EXIT
# Pango starts fontconfig on a thread of its own and both synchronise through glib's futexes,
# which ThreadSanitizer cannot see in uninstrumented libraries: their accesses look like races.
# The sound server's client library hands packet buffers from one connection's thread to another's
# through lock-free free lists, whose atomics it cannot see either; Cairo hands the clips of texts
# drawn on several threads back and forth through pools guarded the same way.
tsan_suppressions="$build/tsan.supp"
printf 'race:libfontconfig.so\nrace:libpulsecommon-*.so\nrace:libcairo.so\n' > "$tsan_suppressions"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$tsan_suppressions}"
cd "$build"
# CMake's regular expressions take at most ten groups: areas share one each.
ctest --output-on-failure --no-tests=error -j "$jobs" \
  -R '^(ipc\.(pipe_server|heartbeat|shutdown_signal|events)|platform\.render_device|render\.(scene_sources|source_reaper|switcher_concurrency|collection_concurrency)|audio\.(audio_engine|source_audio|audio_devices)|remote\.(websocket_server|resilience)|output\.(live_stream|replay_buffer|encode_session|output_scaler|output_manager|output_streams)|app\.(persistence|audio_adapter|published_owner|scene_channel_concurrency|safe_indicator|preview_control_adapter)|capture\.(media|screen|camera|browser|ndi|text)_source|virtual_camera\.(media_foundation|runtime))_test$' "$@"
