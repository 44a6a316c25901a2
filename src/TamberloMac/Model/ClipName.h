// How messages name a clip: by the name the user gave it through the import, or, for a piece cut by
// a split (which has no name of its own and reads a work file the user never saw), by its track and
// where it starts.
#pragma once

#include "TamberloMac/Model/MusicModel.h"
#include "TamberloMac/Model/TrackModel.h"

#include <string>

namespace tamberlo {

// "take.wav"; a piece: "take.wav at 00:12.50" (its track's name, its start as minutes and seconds),
// in the desktop's language.
std::string clipDisplayName(const MusicModel& clip, const TrackModel* track);

}  // namespace tamberlo
