/*
 * Compares a recorded stereo stream with the mixes it should equal, and reads recordings of a
 * frame-numbering fixture. compare cuts the recording into stretches at silences (stretchesOf),
 * finds each stretch's lag by a least-squares search near the previous lag (lagOf), then checks
 * blocks of kBlock frames against every mix. frameCode and namedFrame write and read a frame
 * number in a sample pair. namedRuns groups the frames read that way into consecutive runs, and
 * joinsOf walks those runs stop by stop, telling the borders at stops from dropouts.
 */
#include "RealServer/HeardSound.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <tuple>

namespace realserver {

namespace {

constexpr size_t kChannels = 2;
// Frames matched to find a stretch's lag, and how far from the expected lag it is looked for.
constexpr size_t kWindow = 2048;
constexpr ptrdiff_t kReach = 4096;

size_t framesOf(const Frames& frames) { return frames.size() / kChannels; }

// A frame is silent only when both channels are exactly zero.
bool silent(const Frames& frames, size_t frame) {
    return frames[frame * kChannels] == 0 && frames[frame * kChannels + 1] == 0;
}

// Frames before the mix's start or past its end read as silence, so a lag may point outside the
// mix.
float expected(const Frames& mix, ptrdiff_t frame, size_t channel) {
    return frame >= 0 && size_t(frame) < framesOf(mix) ? mix[size_t(frame) * kChannels + channel] : 0.0f;
}

// Largest difference of the recording's frames [begin, end) from a mix at a lag.
float difference(const Frames& recording, const Frames& mix, size_t begin, size_t end, ptrdiff_t lag) {
    float most = 0;
    for (size_t f = begin; f < end; ++f)
        for (size_t c = 0; c < kChannels; ++c)
            most = std::max(most, std::abs(recording[f * kChannels + c] - expected(mix, ptrdiff_t(f) - lag, c)));
    return most;
}

// The runs of sound between silences of kDropout frames or more.
std::vector<Stretch> stretchesOf(const Frames& recording) {
    std::vector<Stretch> stretches;
    const size_t frames = framesOf(recording);
    // Leading silence is skipped, so the first stretch starts at the first sounding frame.
    size_t f = 0, silence = 0;
    while (f < frames && silent(recording, f)) ++f;
    while (f < frames) {
        Stretch stretch{f, f, 0, stretches.empty() ? 0 : silence};
        size_t lastSound = f;
        // The run goes on until kDropout frames have passed since its last sound: with frames 0-99
        // sounding and sound again from 140, f stops at 131 and the stretch ends at 100.
        while (f < frames && f - lastSound < kDropout) {
            if (!silent(recording, f)) lastSound = f;
            ++f;
        }
        stretch.end = lastSound + 1;
        stretches.push_back(stretch);
        while (f < frames && silent(recording, f)) ++f;
        // This gap is at least kDropout unless the recording ended, and it becomes the next
        // stretch's dropped.
        silence = f - stretch.end;
    }
    return stretches;
}

// The lag near `guess` (up to `later` frames after it, `earlier` before it) at which the stretch's
// first frames best match one of the mixes: least squared difference over a window.
ptrdiff_t lagOf(const Frames& recording, const std::vector<Frames>& mixes, const Stretch& stretch, ptrdiff_t guess,
                ptrdiff_t later, ptrdiff_t earlier) {
    const size_t end = std::min(stretch.end, stretch.begin + kWindow);
    ptrdiff_t best = guess;
    double bestError = std::numeric_limits<double>::infinity();
    // A tie keeps the smaller lag and the earlier mix, since an error must be strictly less to
    // win.
    for (ptrdiff_t lag = guess - earlier - kReach; lag <= guess + later + kReach; ++lag)
        for (const Frames& mix : mixes) {
            double error = 0;
            // The sum stops once it reaches the best so far, as it can no longer win.
            for (size_t f = stretch.begin; f < end && error < bestError; ++f)
                for (size_t c = 0; c < kChannels; ++c) {
                    const double d = recording[f * kChannels + c] - expected(mix, ptrdiff_t(f) - lag, c);
                    error += d * d;
                }
            if (error < bestError) {
                bestError = error;
                best = lag;
            }
        }
    return best;
}

}  // namespace

std::string Hearing::summary() const {
    std::ostringstream out;
    out << stretches.size() << " stretch(es) of sound, " << dropouts() << " dropout(s);";
    for (const Stretch& s : stretches)
        out << " [frames " << s.begin << "-" << s.end << " lag " << s.lag << " after " << s.dropped << " silent]";
    out << "; " << comparedFrames << " frames compared, mixes heard:";
    for (const size_t mix : mixes) out << " " << mix;
    // Each entry in mismatches begins with its own separator, and at most eight blocks are
    // described there.
    out << "; " << mismatchedBlocks << " block(s) of " << kBlock << " frames match no mix" << mismatches;
    return out.str();
}

Hearing compare(const Frames& recording, const std::vector<Frames>& mixes, size_t from, float tolerance,
                size_t settle, size_t firstLate) {
    Hearing hearing;
    hearing.stretches = stretchesOf(recording);
    ptrdiff_t lag = hearing.stretches.empty() ? 0 : ptrdiff_t(hearing.stretches.front().begin) - ptrdiff_t(from);
    for (Stretch& stretch : hearing.stretches) {
        // After a dropout the sound goes on up to its silence later; the first may start late.
        const bool opening = &stretch == &hearing.stretches.front();
        // The lag found becomes the next stretch's guess. The search reaches dropped frames later,
        // since a dropout delays what follows, and only the opening stretch searches firstLate
        // frames earlier.
        lag = stretch.lag = lagOf(recording, mixes, stretch, lag, ptrdiff_t(stretch.dropped), opening ? ptrdiff_t(firstLate) : 0);
        // An opening stretch shorter than settle has no block compared.
        const size_t first = opening ? std::min(stretch.end, stretch.begin + settle) : stretch.begin;
        for (size_t begin = first; begin < stretch.end; begin += kBlock) {
            const size_t end = std::min(stretch.end, begin + kBlock);
            // mixes.size() marks no match. matched takes the first mix within tolerance, while
            // least keeps the smallest difference for the message.
            size_t matched = mixes.size();
            float least = std::numeric_limits<float>::infinity();
            for (size_t m = 0; m < mixes.size(); ++m) {
                const float d = difference(recording, mixes[m], begin, end, lag);
                if (d < least) least = d;
                if (d <= tolerance && matched == mixes.size()) matched = m;
            }
            hearing.comparedFrames += end - begin;
            if (matched == mixes.size()) {
                // Every mismatched block is counted; its place is given in timeline frames, that
                // is recording frame minus lag.
                if (++hearing.mismatchedBlocks <= 8)
                    hearing.mismatches += "; timeline frames " + std::to_string(ptrdiff_t(begin) - lag) + "-" +
                                          std::to_string(ptrdiff_t(end) - lag) + " differ by " + std::to_string(least);
            } else if (hearing.mixes.empty() || hearing.mixes.back() != matched) {
                hearing.mixes.push_back(matched);
            }
        }
    }
    return hearing;
}

int16_t frameCode(uint32_t frame, uint16_t channel) {
    // Channel 0 carries the low ten bits and channel 1 the next ten. Adding 1 keeps every sample
    // nonzero: frame 1500 gives digits 476 and 1, so samples 477*16 and 2*16.
    const uint32_t digit = channel == 0 ? frame & 1023 : (frame >> 10) & 1023;
    return int16_t((digit + 1) * 16);
}

std::optional<uint32_t> namedFrame(float left, float right) {
    uint32_t digits[2];
    const float samples[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        // A sample is turned back into steps of 16/32768, so 477*16/32768 gives 477.
        const float steps = samples[c] * 32768.0f / 16.0f;
        const float nearest = std::round(steps);
        // A sample more than a quarter step off the grid, or outside 1-1024 steps, names no frame;
        // silence is 0 steps.
        if (std::abs(steps - nearest) > 0.25f || nearest < 1 || nearest > 1024) return std::nullopt;
        digits[c] = uint32_t(nearest) - 1;
    }
    // Digits 476 and 1 rebuild 1 << 10 | 476 = 1500.
    return digits[1] << 10 | digits[0];
}

std::vector<NamedRun> namedRuns(const Frames& recording) {
    std::vector<NamedRun> runs;
    size_t unnamed = 0;
    for (size_t f = 0; f < framesOf(recording); ++f) {
        const auto named = namedFrame(recording[f * kChannels], recording[f * kChannels + 1]);
        if (!named) {
            ++unnamed;
            continue;
        }
        // A new run starts at the first named frame, after any unnamed frame even when the
        // numbering goes on, and at any jump. Otherwise the current run grows.
        if (runs.empty() || unnamed > 0 || *named != runs.back().last + 1)
            runs.push_back({f, *named, *named, runs.empty() ? 0 : unnamed});
        else
            runs.back().last = *named;
        // unnamed is reset only after a named frame, so it counts the whole gap; the first run's
        // gap is recorded as 0.
        unnamed = 0;
    }
    return runs;
}

Joins joinsOf(const std::vector<NamedRun>& runs, const std::vector<double>& stops, double slack) {
    Joins joins;
    if (runs.empty()) {
        joins.faults.push_back("nothing heard");
        return joins;
    }
    size_t current = 0;  // the run the sound of the current play goes on in
    // Counts each run after current up to until as a dropout, and faults any such border that has
    // no unnamed frame before it.
    const auto passDropouts = [&](size_t until) {
        for (size_t r = current + 1; r <= until; ++r, ++joins.dropouts)
            if (runs[r].silentBefore == 0)
                joins.faults.push_back("frames " + std::to_string(runs[r - 1].last) + " then " +
                                       std::to_string(runs[r].first) + " without a stop or a dropout between");
    };
    for (size_t k = 0; k < stops.size(); ++k) {
        const double playhead = stops[k];
        const std::string stop = "stop " + std::to_string(k + 1) + " at frame " + std::to_string(std::llround(playhead)) + ": ";
        // At the last stop all remaining borders are dropouts.
        if (k + 1 == stops.size()) {
            passDropouts(runs.size() - 1);
            if (std::abs(double(runs.back().last) + 1 - playhead) > slack)
                joins.faults.push_back(stop + "the last frame heard is " + std::to_string(runs.back().last));
            break;
        }
        // The border whose last frame before and first frame after lie nearest the playhead.
        size_t border = 0;
        // border 0 means none was found, since candidates start at current + 1. The nearest border
        // is the one with the least sum of both distances.
        double before = 0, after = 0;
        for (size_t r = current + 1; r < runs.size(); ++r) {
            const double b = std::abs(double(runs[r - 1].last) + 1 - playhead), a = std::abs(double(runs[r].first) - playhead);
            if (!border || b + a < before + after) std::tie(border, before, after) = std::tie(r, b, a);
        }
        // A border with both sides within slack is the stop itself: the borders before it are
        // dropouts, and it is not counted.
        if (border && before <= slack && after <= slack) {
            passDropouts(border - 1);
            current = border;
            continue;
        }
        // No border there: the next play went on in the same run of frames, which holds the
        // playhead with no run starting near it.
        size_t seamless = current;
        // The seamless run holds the playhead between its first frame and one past its last.
        while (seamless < runs.size() && !(runs[seamless].first < playhead && playhead <= double(runs[seamless].last) + 1))
            ++seamless;
        const bool startNear = std::any_of(runs.begin() + ptrdiff_t(current) + 1, runs.end(), [&](const auto& run) {
            return std::abs(double(run.first) - playhead) <= slack;
        });
        // Any later run starting within slack of the playhead rules out the seamless reading.
        if (seamless < runs.size() && !startNear) {
            passDropouts(seamless);
            current = seamless;
            continue;
        }
        // When neither reading fits, the fault names the nearest border if there is one, and the
        // walk goes on from that border.
        joins.faults.push_back(stop + (border ? "the nearest border heard is frame " + std::to_string(runs[border - 1].last) +
                                                    " then frame " + std::to_string(runs[border].first)
                                              : std::string("no sound after it")));
        if (border) current = border;
    }
    return joins;
}

}  // namespace realserver
