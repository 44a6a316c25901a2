/*
 * Adds and removes single connections between engine nodes without disturbing the input's other
 * connections. Each change reads every connection point of the input's output bus 0, edits that
 * list and hands the whole list back to the engine, which sets the input's outputs to it. Null
 * nodes, and nodes not attached to an engine, are ignored.
 */
#include "Sonora/Internals/Engine/AVAudioNodeConnections.h"

#include "Sonora/Internals/Settings/Settings.h"
#include "platform/avfaudio/AVAudioConnectionPoint.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioMixerNode.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sonora {

using platform::AVAudioConnectionPoint;
using platform::AVAudioNode;
using platform::AVAudioNodeBus;

void disconnect(const std::shared_ptr<AVAudioNode>& node, const std::shared_ptr<AVAudioNode>& input) {
    if (!node || !input) return;
    const auto engine = node->engine();
    if (!engine) return;
    // Found from the input's side, whichever buses of this node it feeds: a mixer of many inputs
    // is not searched bus by bus.
    auto remaining = engine->outputConnectionPoints(input, 0);
    const size_t before = remaining.size();
    std::erase_if(remaining, [&](const AVAudioConnectionPoint& p) {
        const auto destination = p.node();
        return destination && destination == node;
    });
    // The input feeds nothing on this node, so no connection changes.
    if (remaining.size() == before) return;
    if (remaining.empty()) {
        // The last connection led to this node, so the input's output is disconnected rather than
        // set to an empty list.
        engine->disconnectNodeOutput(input);
    } else {
        // The remaining connections are made again in Settings::audioFormat().
        engine->connect(input, remaining, 0, Settings::audioFormat());
    }
}

void connect(const std::shared_ptr<AVAudioNode>& node, const std::shared_ptr<AVAudioNode>& input, AVAudioNodeBus bus,
             const std::optional<platform::AVAudioFormat>& format) {
    if (!node || !input) return;
    const auto engine = node->engine();
    if (!engine) return;
    auto points = engine->outputConnectionPoints(input, 0);
    for (const auto& point : points)
        if (point.node() == node && point.bus() == bus) return;
    points.emplace_back(node, bus);
    engine->connect(input, points, 0, format);
}

void connect(const std::shared_ptr<platform::AVAudioMixerNode>& mixer, const std::shared_ptr<AVAudioNode>& input,
             const std::optional<platform::AVAudioFormat>& format) {
    if (!mixer || !input) return;
    const auto engine = mixer->engine();
    if (!engine) return;
    auto points = engine->outputConnectionPoints(input, 0);
    for (const auto& point : points)
        if (point.node() == mixer) return;
    points.emplace_back(mixer, mixer->nextAvailableInputBus());
    engine->connect(input, points, 0, format);
}

bool hasConnectedInput(const platform::AVAudioEngine& engine, const std::shared_ptr<AVAudioNode>& node) {
    if (!node) return false;
    // Returns true as soon as any input bus has a connection.
    for (AVAudioNodeBus bus = 0; bus < node->numberOfInputs(); ++bus)
        if (engine.inputConnectionPoint(node, bus)) return true;
    return false;
}

}  // namespace sonora
