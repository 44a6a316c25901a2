// sonora-tool's real-time playback command (dispatched from sonora-tool.cpp with argv[0] = "play"):
//
//   sonora-tool play [--capture F] --seconds S --clip FILE@START ...
//        one AudioPlayer per clip under a Mixer set as the engine's output; each plays its file
//        from its beginning at host time now + START; the engine runs S seconds on the output
//        device (the null device writes what it plays to F with --capture)
//   sonora-tool play [--capture F] --loop FILE --seconds S
//        one looping AudioPlayer; prints "completion" each time its completion handler runs
//
// Exit status: 0 on success, 1 on an error (one line on stderr: also a device that cannot open,
// stops, does not respond or played nothing, told within a few seconds), 2 on bad arguments.

#include "ToolSupport.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Internals/Utilities/AVAudioTimeArithmetic.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDeviceStream.h"
#include "platform/dispatch/DispatchQueue.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

int playCommand(int argc, char** argv);

namespace {

// A playing device calls back more often than this (a sound server's period is about 0.12 s).
constexpr auto kCycleWait = std::chrono::milliseconds(500);
// Longer than a device's watchdog takes to find that it does not respond (1.5 s) or cannot open.
constexpr auto kVerdictWait = std::chrono::seconds(3);

int playUsage() {
    return tool::printUsage("usage: sonora-tool play [--capture F] --seconds S --clip FILE@START ...\n"
                            "       sonora-tool play [--capture F] --loop FILE --seconds S\n");
}

struct Clip {
    std::string path;
    double start = 0;
};

// FILE@START.
std::optional<Clip> parseClip(const std::string& text) {
    const auto parts = tool::splitClip(text);
    if (!parts) return std::nullopt;
    const auto start = tool::parseNonNegative(parts->second);
    if (!start) return std::nullopt;
    return Clip{parts->first, *start};
}

}  // namespace

int playCommand(int argc, char** argv) {
    std::optional<std::string> capture;
    std::optional<std::string> loop;
    std::optional<double> seconds;
    std::vector<Clip> clips;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return playUsage();
        const std::string value = argv[++i];
        if (arg == "--capture") {
            capture = value;
        } else if (arg == "--loop") {
            loop = value;
        } else if (arg == "--seconds") {
            seconds = tool::parseNonNegative(value);
            if (!seconds) {
                tool::printError("--seconds takes a number of seconds, not " + value);
                return playUsage();
            }
        } else if (arg == "--clip") {
            const auto clip = parseClip(value);
            if (!clip) {
                tool::printError("a clip is FILE@START with START at least 0, not " + value);
                return playUsage();
            }
            clips.push_back(*clip);
        } else {
            return playUsage();
        }
    }
    if (!seconds || clips.empty() == !loop) return playUsage();

    std::vector<std::shared_ptr<sonora::AudioPlayer>> players;
    if (loop) {
        auto player = std::make_shared<sonora::AudioPlayer>(platform::AVAudioFile::forReading(*loop));
        player->setIsLooping(true);
        player->setCompletionHandler([] { std::cout << "completion" << std::endl; });
        players.push_back(player);
    } else {
        for (const Clip& clip : clips)
            players.push_back(std::make_shared<sonora::AudioPlayer>(platform::AVAudioFile::forReading(clip.path)));
    }

    sonora::AudioEngine engine;
    if (loop) {
        engine.setOutput(players.front());
    } else {
        engine.setOutput(std::make_shared<sonora::Mixer>(std::vector<std::shared_ptr<sonora::Node>>(players.begin(), players.end())));
    }
    const auto stream = engine.avEngine()->outputNode()->deviceStream();
    // The null device's capture is written beside F and put there once the play ends well.
    std::optional<tool::StagedOutput> staged;
    if (capture) {
        staged.emplace(*capture);
        stream->startCapture(staged->path());
    }
    // A device that fails after the start (its open still under way, a sound server that does not
    // answer or goes away) is told on the main queue, which this thread turns while it plays.
    std::optional<platform::NSError> failure;
    engine.avEngine()->setDeviceFailureHandler([&failure](const platform::NSError& error) { failure = error; });
    engine.start();
    if (!engine.avEngine()->isRunning()) {
        tool::printError("the engine did not start");
        return 1;
    }
    const auto waitUntil = [&failure](std::chrono::steady_clock::time_point until, const std::function<bool()>& done) {
        while (!failure && !done() && std::chrono::steady_clock::now() < until) {
            platform::DispatchQueue::pumpMainQueue();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        platform::DispatchQueue::pumpMainQueue();
    };

    if (loop) {
        players.front()->play();
    } else {
        // One "now" for every clip, so that their distances are exactly those asked for.
        const platform::AVAudioTime now = sonora::now();
        for (size_t i = 0; i < players.size(); ++i) players[i]->play(0.0, std::nullopt, now + clips[i].start);
    }
    const auto began = std::chrono::steady_clock::now();
    waitUntil(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds)),
              [] { return false; });
    // A device whose cycles never came or stopped coming (a sound server held still) gets the time
    // its watchdog takes to say why.
    const auto cycle = [&engine]() -> std::optional<int64_t> {
        const auto clock = engine.avEngine()->outputClock();
        return clock ? std::optional(clock->sampleTime()) : std::nullopt;
    };
    const auto last = cycle();
    const auto moving = [&cycle, last] { return cycle().has_value() && cycle() != last; };
    waitUntil(std::chrono::steady_clock::now() + kCycleWait, moving);
    if (!failure && !moving()) waitUntil(std::chrono::steady_clock::now() + kVerdictWait, moving);
    const bool played = moving();

    for (const auto& player : players) player->stop();
    engine.stop();
    if (failure) {
        tool::printError(*failure);
        return 1;
    }
    if (!played) {
        tool::printError("the output device \u201c" + stream->deviceName() + "\u201d does not play");
        return 1;
    }
    if (staged) staged->commit();
    return 0;
}
