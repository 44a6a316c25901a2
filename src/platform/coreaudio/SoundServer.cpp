#include "platform/coreaudio/SoundServer.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <dlfcn.h>
#include <string>

namespace platform::detail::SoundServer {

namespace {

// The few calls of the client library this needs, found in libpulse.so.0.
struct Library {
    decltype(&pa_mainloop_new) mainloopNew = nullptr;
    decltype(&pa_mainloop_free) mainloopFree = nullptr;
    decltype(&pa_mainloop_get_api) mainloopApi = nullptr;
    decltype(&pa_mainloop_iterate) mainloopIterate = nullptr;
    decltype(&pa_context_new) contextNew = nullptr;
    decltype(&pa_context_unref) contextUnref = nullptr;
    decltype(&pa_context_connect) contextConnect = nullptr;
    decltype(&pa_context_disconnect) contextDisconnect = nullptr;
    decltype(&pa_context_get_state) contextState = nullptr;
    decltype(&pa_context_get_server_info) serverInfo = nullptr;
    decltype(&pa_context_get_sink_info_by_name) sinkInfo = nullptr;
    decltype(&pa_context_get_source_info_by_name) sourceInfo = nullptr;
    decltype(&pa_operation_get_state) operationState = nullptr;
    decltype(&pa_operation_unref) operationUnref = nullptr;
    bool loaded = false;

    Library() {
        void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        auto find = [handle](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            return function != nullptr;
        };
        loaded = find(mainloopNew, "pa_mainloop_new") && find(mainloopFree, "pa_mainloop_free") &&
                 find(mainloopApi, "pa_mainloop_get_api") && find(mainloopIterate, "pa_mainloop_iterate") &&
                 find(contextNew, "pa_context_new") && find(contextUnref, "pa_context_unref") &&
                 find(contextConnect, "pa_context_connect") && find(contextDisconnect, "pa_context_disconnect") &&
                 find(contextState, "pa_context_get_state") && find(serverInfo, "pa_context_get_server_info") &&
                 find(sinkInfo, "pa_context_get_sink_info_by_name") &&
                 find(sourceInfo, "pa_context_get_source_info_by_name") &&
                 find(operationState, "pa_operation_get_state") && find(operationUnref, "pa_operation_unref");
    }
};

const Library& library() {
    static const Library instance;
    return instance;
}

struct Query {
    std::string sinkName;
    std::string sourceName;
    Defaults found;
};

// Keeps the sample format of the sink or source the server describes in the Format `user` points to.
template <class Info>
void keepFormat(pa_context*, const Info* info, int eol, void* user) {
    if (eol == 0 && info)
        *static_cast<std::optional<Format>*>(user) = Format{info->sample_spec.channels, double(info->sample_spec.rate)};
}

}  // namespace

std::optional<Defaults> defaults() {
    const Library& pa = library();
    if (!pa.loaded) return std::nullopt;
    pa_mainloop* loop = pa.mainloopNew();
    if (!loop) return std::nullopt;
    pa_context* context = pa.contextNew(pa.mainloopApi(loop), "Tamberlo");
    Query query;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Turns the loop (never blocking longer than the deadline allows) until `done` holds.
    auto runUntil = [&](auto done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || pa.mainloopIterate(loop, 0, nullptr) < 0) return false;
            const pa_context_state_t state = pa.contextState(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return false;
        }
        return true;
    };
    auto finish = [&](pa_operation* operation) {
        if (!operation) return false;
        const bool done = runUntil([&] { return pa.operationState(operation) != PA_OPERATION_RUNNING; });
        pa.operationUnref(operation);
        return done;
    };
    if (context && pa.contextConnect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        runUntil([&] { return pa.contextState(context) == PA_CONTEXT_READY; }) &&
        finish(pa.serverInfo(
            context,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* found = static_cast<Query*>(user);
                if (info && info->default_sink_name) found->sinkName = info->default_sink_name;
                if (info && info->default_source_name) found->sourceName = info->default_source_name;
            },
            &query))) {
        answered = true;
        if (!query.sinkName.empty())
            finish(pa.sinkInfo(context, query.sinkName.c_str(), &keepFormat<pa_sink_info>, &query.found.sink));
        if (!query.sourceName.empty())
            finish(pa.sourceInfo(context, query.sourceName.c_str(), &keepFormat<pa_source_info>, &query.found.source));
    }
    if (context) {
        pa.contextDisconnect(context);
        pa.contextUnref(context);
    }
    pa.mainloopFree(loop);
    if (!answered) return std::nullopt;
    return query.found;
}

}  // namespace platform::detail::SoundServer
