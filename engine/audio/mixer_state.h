// The persisted form of the mixer, the metadata value "audio_mixer": compact UTF-8 JSON with the
// keys of every object in ascending byte order, for example
//   {"tracks":[{"device_id":"microphone:x","display_name":"Mic","filters":[{"enabled":true,
//   "kind":"gain","params":"db=0"}],"gain_db":0.0,"kind":2,"monitoring":"off","muted":false,
//   "recorded_separately":false}]}
// Track and filter ids and the status fields are not stored; gains are the 32-bit value widened
// to 64 bits in the shortest form that reads back, whole numbers with ".0".
//
// Thread-safety: both functions go through the mixer's own operations and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "audio/mixer.h"

namespace quarnelo::audio {

// The document of a snapshot of `mixer`; text that is not valid UTF-8 is stored with U+FFFD.
[[nodiscard]] std::string SaveMixerState(const AudioMixer& mixer);

// Adds the stored tracks to `mixer` (meant for a new, empty one), with fresh ids. Never fails and
// never throws: a text that is not JSON, or whose "tracks" is not an array, restores nothing and
// logs nothing; a member of the wrong JSON type reads as absent (its default), an element that is
// not an object as one without members. A track the mixer refuses is logged as
// "mixer_restore_track_failed", a filter of an unknown kind as "mixer_restore_filter_unknown"
// (component "app.engine"), and skipped.
void LoadMixerState(AudioMixer& mixer, std::string_view text);

}  // namespace quarnelo::audio
