// Files whose samples name their frame and graphs of many players: for tests of the file player,
// where a frame off must show.
#pragma once

#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioFormat.h"
#include "platform/avfaudio/AVAudioMixerNode.h"
#include "platform/avfaudio/AVAudioPlayerNode.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace testsupport {

constexpr double kRampOutputRate = 44100;

platform::AVAudioFormat stereo(double rate = kRampOutputRate);
// Frame n of channel c: unique per frame (up to 30,000), negated on the second channel.
float ramp(uint32_t c, int64_t n);
// Writes `frames` frames of the ramp at `rate` to `path` and opens the file for reading.
std::shared_ptr<platform::AVAudioFile> rampFile(const std::filesystem::path& path, platform::AVAudioFrameCount frames,
                                                double rate = kRampOutputRate);

// `count` players at `playerRate` under sub-mixers of 500 inputs each, under the main mixer.
struct PlayerGraph {
    std::shared_ptr<platform::AVAudioEngine> engine = platform::AVAudioEngine::make();
    std::vector<std::shared_ptr<platform::AVAudioPlayerNode>> players;
    std::vector<std::shared_ptr<platform::AVAudioMixerNode>> groups;

    PlayerGraph(size_t count, double playerRate);
};

}  // namespace testsupport
