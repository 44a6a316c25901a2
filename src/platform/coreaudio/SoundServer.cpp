/*
 * Asks a PulseAudio-protocol sound server for the formats of its default sink and source, through
 * a client library loaded at run time. defaults resolves the function table once via loadOnce,
 * makes a private main loop and context, and turns that loop itself, never blocking, until each
 * step completes or one shared deadline passes. The server-info reply names the default sink and
 * source and tells whether the server calls itself PipeWire; two further queries fill each Format
 * through keepFormat. The context and loop are freed on every path once they exist.
 */
#include "platform/coreaudio/SoundServer.h"

#include "platform/detail/SharedLibraries.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <string>

namespace platform::detail::SoundServer {

namespace {

// The few calls of the client library this needs.
#define TAMBERLO_PULSE_FUNCTIONS(X)       \
    X(pa_mainloop_new)                    \
    X(pa_mainloop_free)                   \
    X(pa_mainloop_get_api)                \
    X(pa_mainloop_iterate)                \
    X(pa_context_new)                     \
    X(pa_context_unref)                   \
    X(pa_context_connect)                 \
    X(pa_context_disconnect)              \
    X(pa_context_get_state)               \
    X(pa_context_get_server_info)         \
    X(pa_context_get_sink_info_by_name)   \
    X(pa_context_get_source_info_by_name) \
    X(pa_operation_get_state)             \
    X(pa_operation_unref)

// One pointer per listed function, typed from the header's own declaration, so calls through the
// table are checked like direct calls.
struct PulseLibrary {
#define TAMBERLO_PULSE_POINTER(name) decltype(&::name) name = nullptr;
    TAMBERLO_PULSE_FUNCTIONS(TAMBERLO_PULSE_POINTER)
#undef TAMBERLO_PULSE_POINTER
};

constexpr const char* kLibraryNames[] = {"libpulse.so.0"};

// A desktop without the client library has no server to ask: that is no fault, only a note.
constexpr SharedLibraries kPulse{"libpulse", kLibraryNames,
                                 "The sound server's devices are listed with the formats ALSA gives them.",
                                 OSLogType::info};

void resolve(SharedLibraryLoader& loader, PulseLibrary& table) {
// Each entry is looked up under the function's own name, which #name turns into a string.
#define TAMBERLO_PULSE_RESOLVE(name) loader.find(table.name, 0, #name);
    TAMBERLO_PULSE_FUNCTIONS(TAMBERLO_PULSE_RESOLVE)
#undef TAMBERLO_PULSE_RESOLVE
}

struct Query {
    std::string sinkName;
    std::string sourceName;
    Defaults found;
};

// Keeps the sample format of the sink or source the server describes in the Format `user` points to.
template <class Info>
void keepFormat(pa_context*, const Info* info, int eol, void* user) {
    // The callback is called for each item and once more with eol nonzero to end the list; only a
    // call with eol == 0 and an item writes the Format.
    if (eol == 0 && info)
        *static_cast<std::optional<Format>*>(user) = Format{info->sample_spec.channels, double(info->sample_spec.rate)};
}

}  // namespace

std::optional<Defaults> defaults(std::chrono::milliseconds patience) {
    const PulseLibrary* library = loadOnce(kPulse, resolve).get();
    if (!library) return std::nullopt;
    const PulseLibrary& pa = *library;
    pa_mainloop* loop = pa.pa_mainloop_new();
    if (!loop) return std::nullopt;
    pa_context* context = pa.pa_context_new(pa.pa_mainloop_get_api(loop), "Tamberlo");
    Query query;
    bool answered = false;
    // The deadline covers connecting and all three queries together: with a patience of 1 s, a
    // connect that takes 900 ms leaves the queries 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Turns the loop (never blocking longer than the deadline allows) until `done` holds.
    auto runUntil = [&](auto done) {
        while (!done()) {
            // A block argument of 0 makes each iteration return at once, so the loop polls until
            // done or the deadline; a negative result means the loop failed or quit.
            if (std::chrono::steady_clock::now() > deadline || pa.pa_mainloop_iterate(loop, 0, nullptr) < 0)
                return false;
            const pa_context_state_t state = pa.pa_context_get_state(context);
            // A failed or terminated context never reaches the wanted state, so waiting on would
            // only spend the deadline.
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
        }
        return true;
    };
    auto finish = [&](pa_operation* operation) {
        if (!operation) return false;
        const bool done = runUntil([&] { return pa.pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        pa.pa_operation_unref(operation);
        return done;
    };
    // NOAUTOSPAWN keeps this query from starting a server that is not running; the && chain stops
    // at the first step that fails or times out.
    if (context && pa.pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        runUntil([&] { return pa.pa_context_get_state(context) == PA_CONTEXT_READY; }) &&
        finish(pa.pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* found = static_cast<Query*>(user);
                if (info && info->default_sink_name) found->sinkName = info->default_sink_name;
                if (info && info->default_source_name) found->sourceName = info->default_source_name;
                if (info && info->server_name) found->found.pipewire = std::strstr(info->server_name, "PipeWire") != nullptr;
            },
            &query))) {
        // Only the server-info step decides the answer: a sink or source query that fails or times
        // out leaves its optional empty and the result still counts.
        answered = true;
        if (!query.sinkName.empty())
            finish(pa.pa_context_get_sink_info_by_name(context, query.sinkName.c_str(), &keepFormat<pa_sink_info>,
                                                       &query.found.sink));
        if (!query.sourceName.empty())
            finish(pa.pa_context_get_source_info_by_name(context, query.sourceName.c_str(),
                                                         &keepFormat<pa_source_info>, &query.found.source));
    }
    if (context) {
        pa.pa_context_disconnect(context);
        pa.pa_context_unref(context);
    }
    pa.pa_mainloop_free(loop);
    // A missing library, a refused connection and a timeout all give nullopt alike.
    if (!answered) return std::nullopt;
    return query.found;
}

}  // namespace platform::detail::SoundServer
