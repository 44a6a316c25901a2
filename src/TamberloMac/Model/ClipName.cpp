#include "TamberloMac/Model/ClipName.h"

#include "TamberloMac/Shell/Localized.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tamberlo {

std::string clipDisplayName(const MusicModel& clip, const TrackModel* track) {
    if (!clip.name.empty()) return clip.name;
    // Hundredths, as the ruler's minutes and seconds written finer: two pieces of one track never
    // start within the same hundredth of a second but for a split that close, which makes none.
    const long long hundredths = std::llround(std::max(0.0, clip.startTime) * 100.0);
    char place[48];
    std::snprintf(place, sizeof place, "%02lld:%02lld.%02lld", hundredths / 6000, hundredths / 100 % 60, hundredths % 100);
    if (!track || track->name.empty()) return localizedWith("%1 处", {place});
    return localizedWith("%1 的 %2 处", {track->name, place});
}

}  // namespace tamberlo
