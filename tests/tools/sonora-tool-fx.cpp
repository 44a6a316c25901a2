// sonora-tool's kernel-node commands (dispatched from sonora-tool.cpp with argv[0] = the command):
//
//   sonora-tool fx NODE IN OUT [--param NAME=VALUE]... [--automate NAME:POINT[,POINT]...]
//                  [--resolution R] [--tail S] [--cycle N] [--realtime] [--stop] [--meters]
//        IN (44100 Hz, mono or stereo) plays from frame 0 through NODE (a name of fx::makers()),
//        the engine's output; rendered offline in calls of N frames (default 512) for IN's length
//        plus S seconds into OUT (32-bit float, 44100 Hz stereo, container by extension). With
//        --realtime the graph plays on the output device (the null device) and OUT is what it
//        played, cut to the same length. A POINT is V@T[+R][^TAPER][~SKEW]; the points go through
//        AutomationCurve.evaluate(initialValue: the current value, resolution: R, default 0.05).
//        --param preset=N loads factory preset N on nodes that have them; --stop calls the node's
//        stop() before rendering; --meters prints "meters V7 V8 V9" (the dynamics meters) after it.
//   sonora-tool callback [--notes K]
//        K note-ons (note 60 + i mod 64, velocity 100) on a CallbackInstrument, one offline cycle,
//        50 ms of main loop; prints each message the closure receives as "STATUS D1 D2".
//
// Exit status: 0 on success, 1 on an error (one line on stderr), 2 on bad arguments.

#include "ToolRender.h"
#include "ToolSupport.h"
#include "sonora-tool-fx.h"
#include "sonora-tool-fx-time.h"

#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Internals/Settings/Settings.h"
#include "Sonora/Nodes/Effects/BandPassFilter.h"
#include "Sonora/Nodes/Effects/Compressor.h"
#include "Sonora/Nodes/Effects/Decimator.h"
#include "Sonora/Nodes/Effects/Delay.h"
#include "Sonora/Nodes/Effects/Distortion.h"
#include "Sonora/Nodes/Effects/DynamicsProcessor.h"
#include "Sonora/Nodes/Effects/Expander.h"
#include "Sonora/Nodes/Effects/HighPassFilter.h"
#include "Sonora/Nodes/Effects/HighShelfFilter.h"
#include "Sonora/Nodes/Effects/LowPassFilter.h"
#include "Sonora/Nodes/Effects/LowShelfFilter.h"
#include "Sonora/Nodes/Effects/ParametricEQ.h"
#include "Sonora/Nodes/Effects/PeakLimiter.h"
#include "Sonora/Nodes/Effects/RingModulator.h"
#include "SonoraEX/AutomationCurve.h"
#include "SonoraEX/Node+SonoraAU.h"
#include "SonoraEX/Nodes/CallbackInstrument.h"
#include "SonoraEX/Nodes/Fader.h"
#include "SonoraEX/Nodes/StereoFieldLimiter.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/avfaudio/AVAudioSettings.h"
#include "platform/avfaudio/AVAudioSourceNode.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Builds a "subject" around each effect node: getters, setters and automators for its properties,
// and optionally its meters, stop call and setters by name. Each command-line name maps to a maker
// that wraps a source node. fxCommand parses the options and picks a source: a streamed file
// offline, or a buffer in memory for the device. It builds the subject, sets parameters,
// optionally stops the node, adds automation, then renders in fixed cycles into a staged file or
// captures what the device played. callbackCommand drives a CallbackInstrument through one offline
// cycle, then runs the Qt event loop so the instrument's closure can print what it received.
int fxCommand(int argc, char** argv);
int callbackCommand(int argc, char** argv);

namespace {

// One rate for both ends: it fixes the engine format in both render paths and converts --tail
// seconds into frames.
constexpr double kRate = tool::kInputRate;

// The NODE list comes from makers() itself, so it always matches the table; std::map keeps the
// names sorted, joined by " | ".
int fxUsage() {
    std::string names;
    for (const auto& [name, maker] : fx::makers()) names += (names.empty() ? "" : " | ") + name;
    const std::string text =
        "usage: sonora-tool fx NODE IN OUT [--param NAME=VALUE]... [--automate NAME:POINT[,POINT]...]\n"
        "                      [--resolution R] [--tail S] [--cycle N] [--realtime] [--stop] [--meters]\n"
        "       NODE: " + names + "\n"
        "       POINT: V@T[+R][^TAPER][~SKEW]\n";
    return tool::printUsage(text.c_str());
}

// The fader's properties are written by hand. These assignments replace any parameter-derived
// entries of the same name. "gain" can be automated; "gainDecibels" has a null automator, so
// automate() rejects it.
fx::Subject faderSubject(const std::shared_ptr<sonora::Node>& input) {
    auto fader = std::make_shared<sonora::Fader>(input);
    fx::Subject subject = fx::subjectOf(fader);
    subject.properties["gain"] = {[fader] { return fader->gain(); }, [fader](float v) { fader->setGain(v); },
                                  [fader](const auto& events) { fader->automateGain(events); }};
    subject.properties["gainDecibels"] = {[fader] { return fader->gainDecibels(); },
                                          [fader](float v) { fader->setGainDecibels(v); }, nullptr};
    return subject;
}

// The default subject: only what subjectOf derives from the node's parameters, plus its stop().
template <class N>
fx::Maker plain() {
    return [](const std::shared_ptr<sonora::Node>& input) { return fx::subjectOf(std::make_shared<N>(input)); };
}

// The dynamics nodes: with their three meters.
template <class N>
fx::Maker metered() {
    // The lambda holds the node by shared_ptr, so the meters stay readable after rendering ends.
    return [](const std::shared_ptr<sonora::Node>& input) {
        auto node = std::make_shared<N>(input);
        fx::Subject subject = fx::subjectOf(node);
        subject.meters = [node] {
            return std::array<float, 3>{node->allParametersValue7(), node->allParametersValue8(),
                                        node->allParametersValue9()};
        };
        return subject;
    };
}

// The reverb and time nodes: their properties are plain ones, set by name.
fx::Maker timeEffect(const std::string& name) {
    // The node is only made when the maker runs, so an unknown name throws then. "preset" goes
    // through the same name-based setter, as a float.
    return [name](const std::shared_ptr<sonora::Node>& input) {
        auto made = makeTimeEffectNode(name, input);
        if (!made) throw std::invalid_argument("no node is called " + name);
        fx::Subject subject = fx::subjectOf(made->node);
        subject.stop = made->stop;
        subject.setByName = made->set;
        subject.loadFactoryPreset = [set = made->set](int preset) { set("preset", float(preset)); };
        return subject;
    };
}

// Lookup order: "preset" goes to loadFactoryPreset when the subject has one, then the property
// map, then the setter by name; anything else throws. For example, preset=3 on reverb becomes
// set("preset", 3.0).
void setProperty(fx::Subject& subject, const std::string& name, float value) {
    if (name == "preset" && subject.loadFactoryPreset) return subject.loadFactoryPreset(int(value));
    const auto it = subject.properties.find(name);
    if (it != subject.properties.end()) return it->second.set(value);
    if (subject.setByName) return subject.setByName(name, value);
    throw std::invalid_argument("the node has no property " + name);
}

// V@T[+R][^TAPER][~SKEW].
std::optional<sonora::ParameterAutomationPoint> parsePoint(const std::string& text) {
    const auto at = text.find('@');
    if (at == std::string::npos) return std::nullopt;
    const auto value = tool::parseNumber(text.substr(0, at));
    std::string rest = text.substr(at + 1);
    // Always returns an engaged optional. A missing marker gives an empty string, which the loop
    // below treats as "not given". It cuts at the first occurrence of the marker, so each later
    // take sees only what lies before it.
    auto take = [&rest](char marker) -> std::optional<std::string> {
        const auto p = rest.find(marker);
        if (p == std::string::npos) return std::string();
        std::string tail = rest.substr(p + 1);
        rest = rest.substr(0, p);
        return tail;
    };
    // Cut from the end: the markers come in the order +, ^, ~.
    const auto skew = take('~');
    // Example: "0.5@1+2^3~4". take('~') gives "4" and leaves "1+2^3"; take('^') gives "3" and
    // leaves "1+2"; take('+') gives "2" and leaves "1" as the start time.
    const auto taper = take('^');
    const auto ramp = take('+');
    const auto start = tool::parseNonNegative(rest);
    if (!value || !start) return std::nullopt;
    // The ramp starts at 0; fields given in the text replace the constructor's defaults below.
    sonora::ParameterAutomationPoint point(float(*value), float(*start), 0);
    // Each pair points at the field its part fills, so one loop parses all three optional numbers.
    for (const auto& [part, field] : {std::pair{ramp, &point.rampDuration}, std::pair{taper, &point.rampTaper},
                                      std::pair{skew, &point.rampSkew}}) {
        if (part->empty()) continue;
        const auto number = tool::parseNumber(*part);
        if (!number) return std::nullopt;
        *field = float(*number);
    }
    // A negative start is already refused by parseNonNegative; only the ramp needs this check.
    if (point.rampDuration < 0) return std::nullopt;
    return point;
}

// One --automate option: the property name and the points, in the order given.
struct Automation {
    std::string name;
    sonora::AutomationCurve curve;
};

// The name runs up to the first colon and must not be empty. Points are split on commas. Because
// the loop also runs when from equals size, a trailing comma ("gain:1@0,") yields an empty
// segment, which has no '@' and rejects the whole option.
std::optional<Automation> parseAutomation(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    Automation automation{text.substr(0, colon), {}};
    std::string points = text.substr(colon + 1);
    size_t from = 0;
    while (from <= points.size()) {
        const auto comma = points.find(',', from);
        const auto point = parsePoint(points.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (!point) return std::nullopt;
        automation.curve.points.push_back(*point);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return automation;
}

// Only the property map is searched; setByName entries cannot be automated. The curve is evaluated
// from the property's current value, so any --param applied earlier becomes its starting point.
void automate(fx::Subject& subject, const Automation& automation, float resolution) {
    const auto it = subject.properties.find(automation.name);
    if (it == subject.properties.end() || !it->second.automate)
        throw std::invalid_argument("the node has no automatable property " + automation.name);
    it->second.automate(automation.curve.evaluate(it->second.get(), resolution));
}

// Manual offline rendering uses cycle as the maximum frame count. The last call renders only what
// is left: with total 1000 and cycle 512, it renders 512 and then 488.
void renderOffline(sonora::AudioEngine& engine, platform::AVAudioFramePosition total, platform::AVAudioFrameCount cycle,
                   platform::AVAudioFile& out) {
    const auto format = platform::AVAudioFormat::standardFormatWithSampleRate(kRate, 2);
    engine.avEngine()->enableManualRenderingMode(platform::AVAudioEngineManualRenderingMode::offline, format, cycle);
    engine.start();
    auto buffer = platform::AVAudioPCMBuffer::make(format, cycle);
    // Cycles gather into large writes.
    constexpr platform::AVAudioFrameCount kWriteFrames = 65536;
    // Sized for one more cycle past the flush threshold. A flush happens as soon as 65536 frames
    // are reached, so pending holds at most 65535 + cycle frames.
    auto pending = platform::AVAudioPCMBuffer::make(format, kWriteFrames + cycle);
    auto flush = [&] {
        if (pending->frameLength() > 0) out.write(*pending);
        pending->setFrameLength(0);
    };
    for (platform::AVAudioFramePosition done = 0; done < total; done += cycle) {
        const auto n = platform::AVAudioFrameCount(std::min<platform::AVAudioFramePosition>(cycle, total - done));
        if (engine.avEngine()->renderOffline(n, *buffer) != platform::AVAudioEngineManualRenderingStatus::success)
            throw std::runtime_error("the offline render failed");
        const platform::AVAudioFrameCount at = pending->frameLength();
        // Only two channels are copied, matching the stereo format set above.
        for (uint32_t c = 0; c < 2; ++c)
            std::copy_n(buffer->floatChannelData()[c], n, pending->floatChannelData()[c] + at);
        pending->setFrameLength(at + n);
        if (pending->frameLength() >= kWriteFrames) flush();
    }
    // Writes the remainder below the threshold, then stops the engine.
    flush();
    engine.stop();
}

void renderRealtime(sonora::AudioEngine& engine, const sonora::Node& source, platform::AVAudioFramePosition total,
                    platform::AVAudioFrameCount cycle, const std::string& outPath) {
    // The device stream is reopened at the tool's rate and cycle size before playback, so the
    // device renders in the same cycles as --cycle.
    const auto stream = engine.avEngine()->outputNode()->deviceStream();
    stream->open(stream->deviceID(), kRate, 2, cycle);
    tool::playAndCapture(engine, source, total, kRate, outPath);
}

}  // namespace

namespace fx {

// Adds one property per node parameter, keyed by its definition's identifier. The stop lambda
// copies the node pointer before the move on the next line; moving first would leave it capturing
// null.
Subject subjectOf(std::shared_ptr<sonora::Node> node) {
    Subject subject;
    for (const auto& parameter : node->parameters()) {
        subject.properties[parameter->def().identifier] = {
            [parameter] { return parameter->value(); }, [parameter](float v) { parameter->setValue(v); },
            [parameter](const std::vector<sonora::AutomationEvent>& events) { parameter->automate(events); }};
    }
    subject.stop = [node] { node->stop(); };
    subject.node = std::move(node);
    return subject;
}

// A function-local static built on first use; fxUsage and fxCommand share the same table.
const std::map<std::string, Maker>& makers() {
    static const std::map<std::string, Maker> table = {
        {"fader", faderSubject},
        {"stereoFieldLimiter", plain<sonora::StereoFieldLimiter>()},
        {"delay", plain<sonora::Delay>()},
        {"decimator", plain<sonora::Decimator>()},
        {"distortion", plain<sonora::Distortion>()},
        {"ringModulator", plain<sonora::RingModulator>()},
        {"compressor", metered<sonora::Compressor>()},
        {"dynamicsProcessor", metered<sonora::DynamicsProcessor>()},
        {"expander", metered<sonora::Expander>()},
        {"peakLimiter", plain<sonora::PeakLimiter>()},
        {"bandPassFilter", plain<sonora::BandPassFilter>()},
        {"highPassFilter", plain<sonora::HighPassFilter>()},
        {"highShelfFilter", plain<sonora::HighShelfFilter>()},
        {"lowPassFilter", plain<sonora::LowPassFilter>()},
        {"lowShelfFilter", plain<sonora::LowShelfFilter>()},
        {"parametricEQ", plain<sonora::ParametricEQ>()},
        {"reverb", timeEffect("reverb")},
        {"timePitch", timeEffect("timePitch")},
        {"variSpeed", timeEffect("variSpeed")},
    };
    return table;
}

}  // namespace fx

int fxCommand(int argc, char** argv) {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, float>> params;
    std::vector<Automation> automations;
    double resolution = 0.05;
    double tail = 0;
    uint32_t cycle = 512;
    bool realtime = false;
    bool stop = false;
    bool meters = false;
    // Bare flags set a bool. Any argument not starting with "--" is positional, wherever it
    // appears.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--realtime" || arg == "--stop" || arg == "--meters") {
            (arg == "--realtime" ? realtime : arg == "--stop" ? stop : meters) = true;
            continue;
        }
        if (!arg.starts_with("--")) {
            positional.push_back(arg);
            continue;
        }
        // Every remaining option takes a value, so it must not be the last argument.
        if (i + 1 >= argc) return fxUsage();
        const std::string value = argv[++i];
        if (arg == "--param") {
            const auto eq = value.find('=');
            // A missing '=' gives no number; eq == 0 rejects an empty name.
            const auto number = eq == std::string::npos ? std::nullopt : tool::parseNumber(value.substr(eq + 1));
            if (!number || eq == 0) {
                tool::printError("--param takes NAME=VALUE, not " + value);
                return fxUsage();
            }
            params.emplace_back(value.substr(0, eq), float(*number));
        } else if (arg == "--automate") {
            const auto automation = parseAutomation(value);
            if (!automation) {
                tool::printError("--automate takes NAME:V@T[+R][^TAPER][~SKEW][,...], not " + value);
                return fxUsage();
            }
            automations.push_back(*automation);
        } else if (arg == "--resolution") {
            const auto r = tool::parseNumber(value);
            if (!r || !(*r > 0)) {
                tool::printError("--resolution takes a positive number of seconds, not " + value);
                return fxUsage();
            }
            resolution = *r;
        } else if (arg == "--tail") {
            const auto s = tool::parseNonNegative(value);
            if (!s) return fxUsage();
            tail = *s;
        } else if (arg == "--cycle") {
            const auto n = tool::parseCount(value);
            // The cycle must be 1 to 4096 frames; it is both the render size and the device
            // stream's buffer size.
            if (!n || *n == 0 || *n > 4096) {
                tool::printError("--cycle takes 1 to 4096 frames, not " + value);
                return fxUsage();
            }
            cycle = *n;
        } else {
            return fxUsage();
        }
    }
    // NODE, IN and OUT, in that order.
    if (positional.size() != 3) return fxUsage();

    // Offline, the input streams through the node as it renders; on the device the render thread
    // must not read files, so it plays from memory.
    std::shared_ptr<sonora::Node> source;
    std::shared_ptr<tool::FileSource> fileSource;
    platform::AVAudioFramePosition length = 0;
    if (realtime) {
        auto input = tool::readInput(positional[1]);
        // Channel 0's length stands for the length of the whole input.
        length = platform::AVAudioFramePosition(input[0].size());
        source = std::make_shared<tool::BufferSource>(std::move(input));
    } else {
        fileSource = std::make_shared<tool::FileSource>(positional[1]);
        length = fileSource->length();
        source = fileSource;
    }
    // Example: a 44100-frame input with --tail 0.5 renders 44100 + 22050 = 66150 frames.
    const auto total = length + platform::AVAudioFramePosition(std::llround(tail * kRate));
    const auto maker = fx::makers().find(positional[0]);
    if (maker == fx::makers().end()) {
        tool::printError("no node is called " + positional[0]);
        return fxUsage();
    }
    fx::Subject subject = maker->second(source);
    // Applied in command-line order, so a repeated name ends with its last value.
    for (const auto& [name, value] : params) setProperty(subject, name, value);
    // Runs after the parameters are set and before the engine exists.
    if (stop) subject.stop();
    if (meters && !subject.meters) throw std::invalid_argument(positional[0] + " has no meters");

    sonora::AudioEngine engine;
    engine.setOutput(subject.node);
    for (const Automation& automation : automations) automate(subject, automation, float(resolution));
    if (realtime) {
        renderRealtime(engine, *source, total, cycle, positional[2]);
    } else {
        // The render goes to a staged file, which takes OUT's place only at commit, after the
        // render and close have succeeded.
        tool::StagedOutput staged(positional[2]);
        const auto out = tool::createAudioOutput(staged, tool::floatStereoSettings(kRate));
        renderOffline(engine, total, cycle, *out);
        // A tool's output need not wait for the disk; the system writes it back in its own time.
        out->closeWithoutSync();
        // fileSource is set only in the offline branch, which is the one that reaches here.
        fileSource->checkReads();
        staged.commit();
    }
    if (meters) {
        // Read after rendering, so the values are the meters' final state.
        const auto values = subject.meters();
        std::cout << "meters " << values[0] << " " << values[1] << " " << values[2] << "\n";
    }
    return 0;
}

int callbackCommand(int argc, char** argv) {
    uint32_t notes = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --notes is the only option, and it must have a value.
        if (arg != "--notes" || i + 1 >= argc) return tool::printUsage("usage: sonora-tool callback [--notes K]\n");
        const auto k = tool::parseCount(argv[++i]);
        if (!k) return tool::printUsage("usage: sonora-tool callback [--notes K]\n");
        notes = *k;
    }
    int qtArgc = 1;
    char name[] = "sonora-tool";
    char* qtArgv[] = {name, nullptr};
    // The instrument's closure is delivered through this loop, so it must exist before the
    // instrument is made.
    QCoreApplication application(qtArgc, qtArgv);

    uint32_t printed = 0;
    // printed counts the closure's calls, so the wait below can stop at the first message.
    auto instrument = std::make_shared<sonora::CallbackInstrument>([&printed](uint8_t status, uint8_t data1, uint8_t data2) {
        std::cout << int(status) << " " << int(data1) << " " << int(data2) << "\n";
        ++printed;
    });
    sonora::AudioEngine engine;
    engine.setOutput(instrument);
    const auto format = platform::AVAudioFormat::standardFormatWithSampleRate(kRate, 2);
    engine.avEngine()->enableManualRenderingMode(platform::AVAudioEngineManualRenderingMode::offline, format, 512);
    engine.start();
    // Notes wrap within 60 to 123: i = 70 sends note 66. They are sent before the single render
    // cycle, so that cycle picks them all up.
    for (uint32_t i = 0; i < notes; ++i) sonora::kernelAU(*instrument).sendNoteOn(uint8_t(60 + i % 64), 100);
    auto buffer = platform::AVAudioPCMBuffer::make(format, 512);
    // One 512-frame cycle; its status is not checked.
    engine.avEngine()->renderOffline(512, *buffer);
    // The instrument's timer hands over everything the render queued at once, when the main loop
    // next runs it (a loaded machine may take a while); a moment more shows whether anything follows.
    const auto pump = [](std::chrono::steady_clock::duration length, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + length;
        while (!done() && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    // With no notes there is nothing to wait for, so only the fixed 50 ms below runs.
    if (notes > 0) pump(std::chrono::seconds(20), [&printed] { return printed > 0; });
    // done is always false, so this always runs the full 50 ms. Anything that arrives after the
    // first batch is printed too.
    pump(std::chrono::milliseconds(50), [] { return false; });
    engine.stop();
    std::cout.flush();
    return 0;
}
