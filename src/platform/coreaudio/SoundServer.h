// The desktop's sound server (PulseAudio, or PipeWire's PulseAudio service), asked what its
// default sink plays. ALSA's "pulse" and "default" devices of a desktop are that server: they
// accept any channel count and rate and convert, so what they really offer is the sink's format.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace platform::detail::SoundServer {

struct Format {
    uint32_t channels = 0;
    double sampleRate = 0;
};
struct Defaults {
    std::optional<Format> sink;    // where the server plays
    std::optional<Format> source;  // what it records
    bool pipewire = false;         // the server is PipeWire's PulseAudio service
};

// The formats of the default sink and source; none when no server answers within `patience`
// (or its client library is missing). libpulse is loaded on first use, not linked.
std::optional<Defaults> defaults(std::chrono::milliseconds patience = std::chrono::seconds(1));

}  // namespace platform::detail::SoundServer
