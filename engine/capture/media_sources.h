// Factories of the file-playing sources: a media file scene item and the stinger clip of scene
// transitions (controlled_media_source.h). Both read the file with media_reader.h on a reader
// thread of their own ("media-reader") that paces the pictures by their timestamps, converts
// them to BGRA and leaves the newest as the pending picture; CurrentFrame on the render thread
// uploads it.
//
// A media file plays from Start, optionally looping (the picture clock re-based and the source
// audio buffer emptied at each turn); without loop it keeps its last picture, still healthy. Its
// sound is published in the source audio registry under the item id while it is started, written
// as it is decoded, each write with the time its first frame is due on the clock that paces the
// pictures (the first sample of a turn, sound or picture, is due at its start), so the buffer
// plays it in step with them (source_audio.h). Its pictures are opaque (alpha 255).
//
// A stinger clip decodes its first picture and holds it (preloaded) until Play, reports its end,
// preloads again about 50 ms later, and can be rewound at any time. Its pictures keep the file's
// alpha, premultiplied.
//
// Thread-safety: as CaptureSource. Stop wakes the reader thread at once (it waits for a due time,
// for Play or for a rewind on a condition variable) and joins it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "capture/controlled_media_source.h"
#include "capture/media_clock.h"
#include "capture/sources.h"

namespace quarnelo::capture {

// The item id under which the stinger clip publishes its sound.
inline constexpr std::string_view kStingerAudioId = "scene-transition-stinger";

// A media file item's source from the rest of its identifier (media_spec.h); nothing is opened
// until Start. `item_id` names its source audio buffer (empty: no sound is published); `clock`
// null means the steady clock. Failure: "capture.bad_media" "A media source needs a file".
//
// Start fails with "capture.no_device", or MediaReader::Open's errors (the file is opened and
// checked during Start); a Start while the reader thread exists, even one that ended by itself,
// succeeds doing nothing. Play fails with "capture.media_not_controlled".
[[nodiscard]] CaptureSourceResult CreateMediaSource(std::string_view spec, const std::string& item_id,
                                                    std::shared_ptr<MediaClock> clock = nullptr);

// The stinger clip at `path` (never looping). Failure: "capture.bad_media" "A stinger source
// needs a file" for an empty path. Play fails with "capture.media_unhealthy" (LastError's text, or
// "The stinger clip is not readable") after a failure, "capture.media_not_preloaded" "The stinger
// clip is still preloading" before the first picture is ready.
[[nodiscard]] Result<std::unique_ptr<ControlledMediaSource>> CreateStingerSource(
    const std::string& path, const std::string& item_id, std::shared_ptr<MediaClock> clock = nullptr);

}  // namespace quarnelo::capture
