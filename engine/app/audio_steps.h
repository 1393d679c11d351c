// The audio pieces of the engine application that stand on their own: the soundtracks of
// sound-carrying scene sources.
//
// Thread-safety: SyncSourceSoundtracks runs on whatever thread fires the scene callbacks; it reads
// the registry, the scenes and the mixer under their own locks and changes the mixer only through
// its operations, so two runs may overlap (the mixer refuses a duplicate, logged as
// "source_track_failed").
#pragma once

#include "audio/mixer.h"
#include "render/scene_switcher.h"

namespace quarnelo {

// The stinger clip's item id in the source audio registry, and its track's name.
inline constexpr std::string_view kStingerSourceId = "scene-transition-stinger";

// Keeps one mixer track of kind source for every id of the process-wide source audio registry:
// adds "source:<id>" named after the scene item with that id (the last one found across the
// switcher's scenes; "Stinger" for the stinger clip; "Fonte" when no item has the id), and removes
// source tracks whose id is no longer registered. Source tracks whose identifier does not parse and
// tracks of other kinds are never touched. A failed addition logs warn "source_track_failed"
// (component "app.engine", fields "item_id" and "error") and the walk goes on. Neither persists
// nor publishes anything.
void SyncSourceSoundtracks(const render::SceneSwitcher& switcher, audio::AudioMixer& mixer);

}  // namespace quarnelo
