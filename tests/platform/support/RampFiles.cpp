/*
 * Builds test audio whose every sample encodes its frame number, and engines wiring many player
 * nodes through sub-mixers. rampFile fills a stereo buffer with ramp, writes it to disk, then
 * reopens the same path for reading. PlayerGraph attaches each player to the current sub-mixer,
 * and each sub-mixer to the main mixer at the default rate.
 */
#include "platform/support/RampFiles.h"

#include "platform/avfaudio/AVAudioPCMBuffer.h"
#include "platform/foundation/URL.h"

namespace testsupport {

using namespace platform;

AVAudioFormat stereo(double rate) { return AVAudioFormat::standardFormatWithSampleRate(rate, 2); }

// Frame 0 on channel 0 is 1/32768 and frame 29999 is 30000/32768, about 0.9155. Frame 30000 wraps
// back to 1/32768. Channel 1 carries the same values negated.
float ramp(uint32_t c, int64_t n) { return (c == 0 ? 1.0f : -1.0f) * float(n % 30000 + 1) / 32768.0f; }

std::shared_ptr<AVAudioFile> rampFile(const std::filesystem::path& path, AVAudioFrameCount frames, double rate) {
    const auto format = stereo(rate);
    {
        auto buffer = AVAudioPCMBuffer::make(format, frames);
        for (uint32_t c = 0; c < 2; ++c)
            for (AVAudioFrameCount i = 0; i < frames; ++i) buffer->floatChannelData()[c][i] = ramp(c, i);
        buffer->setFrameLength(frames);
        auto file = AVAudioFile::forWriting(URL::fileURLWithPath(path.string()), format.settings());
        file->write(*buffer);
    }
    return AVAudioFile::forReading(URL::fileURLWithPath(path.string()));
}

PlayerGraph::PlayerGraph(size_t count, double playerRate) {
    for (size_t i = 0; i < count; ++i) {
        // A new sub-mixer starts at player 0, 500, 1000 and so on. Player 500 gets a new group and
        // takes its bus 0.
        if (i % 500 == 0) {
            groups.push_back(std::make_shared<AVAudioMixerNode>());
            engine->attach(groups.back());
            engine->connect(groups.back(), engine->mainMixerNode(), stereo());
        }
        players.push_back(std::make_shared<AVAudioPlayerNode>());
        engine->attach(players.back());
        engine->connect(players.back(), groups.back(), AVAudioNodeBus(0), AVAudioNodeBus(i % 500), stereo(playerRate));
    }
}

}  // namespace testsupport
