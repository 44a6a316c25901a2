#include "platform/coremidi/MIDIAlsa.h"

#include "platform/foundation/HostTime.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform::alsa {

namespace {

void logError(const std::string& message) {
    os_log(OSLog{"com.tamberlo.coremidi", "midi"}, OSLogType::error, message);
}

constexpr size_t kSysExChunk = 256;

// The memory that may wait for one receiver: 1 MiB, of 32-byte event records and the bytes of
// SysEx chunks (32,768 notes, or some 930,000 bytes of SysEx). A send that would go beyond is
// refused, not held, and the other receivers go on; a SysEx message longer than that goes out
// when sent in parts, each retried until its receiver has made room.
constexpr size_t kLaneMemory = size_t(1) << 20;
// A spell of trouble with a receiver ends once it has kept up for this many patiences (a second
// at the usual patience).
constexpr int kCalmPatiences = 20;
// A receiver whose queue stays full is tried again after a pause, from 1 ms doubling up to 64 ms,
// while the writer serves the others.
constexpr auto kFirstRetry = std::chrono::milliseconds(1), kLongestRetry = std::chrono::milliseconds(64);
// After an error on the input descriptors the reader pauses, from 10 ms doubling up to 1 s.
constexpr int kFirstPauseMs = 10, kLongestPauseMs = 1000;

bool isRealTime(int type) {
    switch (type) {
    case SND_SEQ_EVENT_CLOCK: case SND_SEQ_EVENT_TICK: case SND_SEQ_EVENT_START: case SND_SEQ_EVENT_CONTINUE:
    case SND_SEQ_EVENT_STOP: case SND_SEQ_EVENT_SENSING: case SND_SEQ_EVENT_RESET:
        return true;
    default:
        return false;
    }
}

bool isAnnouncement(int type) {
    switch (type) {
    case SND_SEQ_EVENT_CLIENT_START: case SND_SEQ_EVENT_CLIENT_EXIT: case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START: case SND_SEQ_EVENT_PORT_EXIT: case SND_SEQ_EVENT_PORT_CHANGE:
        return true;
    default:
        return false;
    }
}

}  // namespace

MIDIUniqueID uniqueIDFor(const std::string& clientName, const std::string& portName, MIDIObjectType type) {
    // FNV-1a over "client/port" and the direction.
    uint32_t hash = 2166136261u;
    const auto mix = [&](uint8_t byte) {
        hash ^= byte;
        hash *= 16777619u;
    };
    for (char c : clientName) mix(uint8_t(c));
    mix('/');
    for (char c : portName) mix(uint8_t(c));
    mix(type == kMIDIObjectType_Source ? 'S' : 'D');
    const auto id = MIDIUniqueID(hash);
    return id == 0 ? 1 : id;
}

std::vector<ExternalEndpoint> endpointsOf(const PortDescription& port, int self) {
    std::vector<ExternalEndpoint> out;
    if (port.client == SND_SEQ_CLIENT_SYSTEM || port.client == self) return out;
    if (port.capability & SND_SEQ_PORT_CAP_NO_EXPORT) return out;
    const auto add = [&](MIDIObjectType type) {
        out.push_back({type, port.client, port.port, port.portName, uniqueIDFor(port.clientName, port.portName, type)});
    };
    constexpr unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    if ((port.capability & readable) == readable) add(kMIDIObjectType_Source);
    if ((port.capability & writable) == writable) add(kMIDIObjectType_Destination);
    return out;
}

EventCoder::EventCoder(Allocate allocate) {
    const int encoder = allocate(kSysExChunk, &encoder_);
    const int decoder = allocate(kSysExChunk, &decoder_);
    if (encoder < 0 || decoder < 0 || !encoder_ || !decoder_) {
        logError(std::string("MIDI: no MIDI event coder: ") + snd_strerror(encoder < 0 ? encoder : decoder < 0 ? decoder : -ENOMEM));
        if (encoder >= 0 && encoder_) snd_midi_event_free(encoder_);
        if (decoder >= 0 && decoder_) snd_midi_event_free(decoder_);
        encoder_ = decoder_ = nullptr;
        return;
    }
    snd_midi_event_no_status(decoder_, 1);
}

EventCoder::~EventCoder() {
    if (encoder_) snd_midi_event_free(encoder_);
    if (decoder_) snd_midi_event_free(decoder_);
}

void EventCoder::encode(const uint8_t* bytes, size_t n, const std::function<void(snd_seq_event_t&)>& emit) {
    if (!ok()) return;
    snd_seq_event_t event;
    snd_seq_ev_clear(&event);
    for (size_t i = 0; i < n; ++i) {
        if (snd_midi_event_encode_byte(encoder_, bytes[i], &event) != 1) continue;
        if (event.type != SND_SEQ_EVENT_NONE) emit(event);
        snd_seq_ev_clear(&event);
    }
}

std::vector<uint8_t> EventCoder::decode(const snd_seq_event_t& event) {
    if (!ok() || isAnnouncement(event.type)) return {};
    size_t size = 16;
    if ((event.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE)
        size = std::max<size_t>(size, event.data.ext.len);
    std::vector<uint8_t> bytes(size);
    snd_midi_event_reset_decode(decoder_);
    const long n = snd_midi_event_decode(decoder_, bytes.data(), long(bytes.size()), &event);
    if (n <= 0) return {};
    bytes.resize(size_t(n));
    return bytes;
}

namespace {

bool isVariable(const snd_seq_event_t& event) {
    return (event.flags & SND_SEQ_EVENT_LENGTH_MASK) == SND_SEQ_EVENT_LENGTH_VARIABLE;
}

// The library's sequencer handle.
class LibrarySequencer final : public Sequencer {
public:
    explicit LibrarySequencer(snd_seq_t* seq) : seq_(seq) {}
    ~LibrarySequencer() override { snd_seq_close(seq_); }
    LibrarySequencer(const LibrarySequencer&) = delete;
    LibrarySequencer& operator=(const LibrarySequencer&) = delete;

    int clientID() override { return snd_seq_client_id(seq_); }
    int createPort(const std::string& name, unsigned capability, unsigned type) override {
        return snd_seq_create_simple_port(seq_, name.c_str(), capability, type);
    }
    int deletePort(int port) override { return snd_seq_delete_simple_port(seq_, port); }
    int changePort(int port, const std::string& name, unsigned capability) override {
        snd_seq_port_info_t* info;
        snd_seq_port_info_alloca(&info);
        if (const int status = snd_seq_get_port_info(seq_, port, info); status < 0) return status;
        snd_seq_port_info_set_name(info, name.c_str());
        snd_seq_port_info_set_capability(info, capability);
        return snd_seq_set_port_info(seq_, port, info);
    }
    int connectFrom(int port, int client, int clientPort) override {
        return snd_seq_connect_from(seq_, port, client, clientPort);
    }
    int disconnectFrom(int port, int client, int clientPort) override {
        return snd_seq_disconnect_from(seq_, port, client, clientPort);
    }
    std::vector<PortDescription> ports() override {
        std::vector<PortDescription> out;
        snd_seq_client_info_t* client;
        snd_seq_port_info_t* port;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq_, client) >= 0) {
            const int id = snd_seq_client_info_get_client(client);
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq_, port) >= 0)
                out.push_back({id, snd_seq_port_info_get_port(port), snd_seq_client_info_get_name(client),
                               snd_seq_port_info_get_name(port), snd_seq_port_info_get_capability(port)});
        }
        return out;
    }
    int output(snd_seq_event_t* event) override { return snd_seq_event_output_direct(seq_, event); }
    int input(snd_seq_event_t** event) override { return snd_seq_event_input(seq_, event); }
    std::vector<pollfd> pollDescriptors() override {
        std::vector<pollfd> fds(size_t(std::max(snd_seq_poll_descriptors_count(seq_, POLLIN), 0)));
        if (!fds.empty())
            fds.resize(size_t(std::max(snd_seq_poll_descriptors(seq_, fds.data(), unsigned(fds.size()), POLLIN), 0)));
        return fds;
    }

private:
    snd_seq_t* seq_;
};

class Backend final : public MIDIBackend {
public:
    Backend(std::unique_ptr<Sequencer> seq, int ioPort, const int wake[2], std::chrono::milliseconds patience)
        : seq_(std::move(seq)), self_(seq_->clientID()), ioPort_(ioPort), wakeRead_(wake[0]), wakeWrite_(wake[1]),
          patience_(patience) {}

    ~Backend() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queueChanged_.notify_all();
        const char byte = 0;
        while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {}
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
        {
            std::lock_guard lock(mutex_);
            while (!lanes_.empty()) giveUp(lanes_.begin()->first, "the MIDI service closed");
        }
        ::close(wakeRead_);
        ::close(wakeWrite_);
        // The external endpoints stand for ports seen through this handle: they go with it, so a
        // backend that takes this one's place starts from what its own handle shows.
        for (const auto& [ref, endpoint] : externals_) midiservice::removeExternal(ref);
        // The handle closes as seq_ goes, after both threads.
    }

    void start() {
        rescan();
        reader_ = std::thread([this] { read(); });
        writer_ = std::thread([this] { write(); });
    }

    std::string name() const override { return "alsa"; }

    void published(MIDIEndpointRef endpoint, MIDIObjectType type, const std::string& name, bool isPrivate) override {
        std::lock_guard lock(mutex_);
        const int port = seq_->createPort(name, capabilities(type, isPrivate),
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0) {
            logError("MIDI: the sequencer refused a port for \"" + name + "\": " + snd_strerror(port));
            return;
        }
        own_[endpoint] = {port, type, name};
        if (type == kMIDIObjectType_Destination) destinationAt_[port] = endpoint;
    }

    void changed(MIDIEndpointRef endpoint, const std::string& name, bool isPrivate) override {
        std::lock_guard lock(mutex_);
        const auto it = own_.find(endpoint);
        if (it == own_.end()) return;
        it->second.name = name;
        const int status = seq_->changePort(it->second.port, name, capabilities(it->second.type, isPrivate));
        if (status < 0) logError("MIDI: the sequencer refused to change \"" + name + "\": " + snd_strerror(status));
    }

    void withdrawn(MIDIEndpointRef endpoint) override {
        std::lock_guard lock(mutex_);
        const auto it = own_.find(endpoint);
        if (it == own_.end()) return;
        giveUp(endpoint, "it was withdrawn");
        seq_->deletePort(it->second.port);
        destinationAt_.erase(it->second.port);
        encoders_.erase(endpoint);
        own_.erase(it);
    }

    OSStatus emitted(MIDIEndpointRef source, const MIDIPackets& packets) override {
        std::lock_guard lock(mutex_);
        const auto it = own_.find(source);
        if (it == own_.end()) return noErr;
        const int port = it->second.port;
        return enqueue(source, it->second.name, packets, [&](snd_seq_event_t& event) {
            snd_seq_ev_set_source(&event, port);
            snd_seq_ev_set_subs(&event);
        });
    }

    OSStatus send(MIDIEndpointRef destination, const MIDIPackets& packets) override {
        std::lock_guard lock(mutex_);
        const auto it = externals_.find(destination);
        if (it == externals_.end()) return kMIDIUnknownEndpoint;
        const auto& to = it->second;
        return enqueue(destination, to.name, packets, [&](snd_seq_event_t& event) {
            snd_seq_ev_set_source(&event, ioPort_);
            snd_seq_ev_set_dest(&event, to.client, to.port);
        });
    }

    void connected(MIDIEndpointRef source) override {
        std::lock_guard lock(mutex_);
        const auto it = externals_.find(source);
        if (it == externals_.end() || subscriptions_[source]++ > 0) return;
        const int status = seq_->connectFrom(ioPort_, it->second.client, it->second.port);
        if (status < 0) logError("MIDI: cannot subscribe to \"" + it->second.name + "\": " + snd_strerror(status));
    }

    void disconnected(MIDIEndpointRef source) override {
        std::lock_guard lock(mutex_);
        const auto count = subscriptions_.find(source);
        if (count == subscriptions_.end() || --count->second > 0) return;
        subscriptions_.erase(count);
        const auto it = externals_.find(source);
        if (it != externals_.end()) seq_->disconnectFrom(ioPort_, it->second.client, it->second.port);
    }

private:
    struct OwnPort {
        int port = 0;
        MIDIObjectType type = kMIDIObjectType_Source;
        std::string name;
    };

    using Clock = std::chrono::steady_clock;

    // An event waiting for the writer. Its variable data (a SysEx chunk) waits in its lane's
    // `data`, so a note takes its record alone.
    struct Outgoing {
        snd_seq_event_t event{};
        uint16_t length = 0;  // bytes of variable data
        bool starts = false;  // the first event of a message: nothing of the message went out before it
    };

    // A spell of trouble with one receiver: it read nothing for the patience, a send to it did not
    // fit its lane, or the sequencer failed to take its events. One log line when it begins and one
    // when it ends, with what it cost; it ends once the receiver has taken an event and
    // kCalmPatiences patiences have passed without new trouble, or when the lane is given up.
    struct Spell {
        bool on = false;
        Clock::time_point began{}, last{};  // when it began, when the latest trouble came
        bool taken = false;                 // the receiver took an event since the latest trouble
        size_t dropped = 0;                 // messages
        size_t refused = 0;                 // sends
    };

    // What waits for one receiver (an external destination, or the listeners of one of our
    // sources), in order. Each receiver has its own, so one that stops reading holds up no other.
    struct Lane {
        std::string name;
        std::deque<Outgoing> events;
        std::deque<uint8_t> data;  // the events' variable data, in order
        bool open = false;         // the newest message is a SysEx message later sends continue
        bool discarding = false;   // ... and it was dropped: what continues it goes with it
        std::optional<Clock::time_point> fullSince;  // refusing since then, nothing taken meanwhile
        Clock::time_point retryAt{};
        Clock::duration retry{};
        Spell spell;
        // What the waiting events take in memory: their records and their data.
        size_t memory() const { return events.size() * sizeof(Outgoing) + data.size(); }
    };

    // An endpoint's coder, and whether the bytes it took so far leave it inside a SysEx message.
    struct Encoder {
        std::unique_ptr<EventCoder> coder;
        bool inSysEx = false;
    };

    static unsigned capabilities(MIDIObjectType type, bool isPrivate) {
        unsigned caps = type == kMIDIObjectType_Source ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                                       : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        if (isPrivate) caps |= SND_SEQ_PORT_CAP_NO_EXPORT;
        return caps;
    }

    // At least the memory the events of a send take in a lane, for a coder inside a SysEx
    // message when `inSysEx` (updated as the coder goes): a SysEx byte is a byte of data, with a
    // record for each chunk and one for the last of each message; any other byte counts as an
    // event of its own. What the coder holds of a chunk from the last send comes out with these.
    static size_t memoryBound(const MIDIPackets& packets, bool& inSysEx) {
        size_t data = inSysEx ? kSysExChunk : 0, records = 2;
        for (const auto& packet : packets)
            for (const uint8_t b : packet.bytes) {
                if (b >= 0xF8) {  // real time: an event of its own, in place
                    ++records;
                    continue;
                }
                if (b == 0xF0) {
                    inSysEx = true;
                    ++records;
                } else if (b >= 0x80 && b != 0xF7) {
                    inSysEx = false;
                }
                if (!inSysEx) {
                    ++records;
                    continue;
                }
                if (++data % kSysExChunk == 0) ++records;
                if (b == 0xF7) inSysEx = false;
            }
        return data + records * sizeof(Outgoing);
    }

    // Encodes the packets with the endpoint's own coder (running status and SysEx carry over
    // between sends) and hands the events to the writer, all of them or, when they would not fit
    // the receiver's lane, none: a refused send leaves the coder as it was, so the sender's retry
    // continues a SysEx message where the last accepted part left it. Called with mutex_ held;
    // never waits.
    OSStatus enqueue(MIDIEndpointRef endpoint, const std::string& name, const MIDIPackets& packets,
                     const std::function<void(snd_seq_event_t&)>& address) {
        auto& encoder = encoders_[endpoint];
        if (!encoder.coder) encoder.coder = std::make_unique<EventCoder>();
        if (!encoder.coder->ok()) return kMIDIMessageSendErr;
        auto& lane = lanes_[endpoint];
        lane.name = name;
        bool inSysEx = encoder.inSysEx;
        const size_t bound = memoryBound(packets, inSysEx);
        if (lane.memory() + bound > kLaneMemory) {
            trouble(lane, Clock::now(), [&] {
                return "sends to it are refused: " + std::to_string(lane.memory()) + " bytes wait for it (at most " +
                       std::to_string(kLaneMemory) + "), a send needs up to " + std::to_string(bound);
            });
            ++lane.spell.refused;
            return kMIDIMessageSendErr;
        }
        encoder.inSysEx = inSysEx;
        bool added = false;
        for (const auto& packet : packets)
            encoder.coder->encode(packet.bytes.data(), packet.bytes.size(), [&](snd_seq_event_t& event) {
                address(event);
                snd_seq_ev_set_direct(&event);
                added |= add(lane, event);
            });
        if (added) queueChanged_.notify_one();
        return noErr;
    }

    // Puts one event at the end of a lane: a message of its own, or the next part of the SysEx
    // message under way (real-time bytes inside it travel with it, in place). False when it
    // continues a dropped message, and goes with it.
    static bool add(Lane& lane, const snd_seq_event_t& event) {
        const bool sysEx = event.type == SND_SEQ_EVENT_SYSEX;
        const size_t length = isVariable(event) ? event.data.ext.len : 0;
        const auto* data = static_cast<const uint8_t*>(length ? event.data.ext.ptr : nullptr);
        const bool joins = lane.open && (sysEx || isRealTime(event.type));
        if (!joins) lane.open = lane.discarding = false;
        if (sysEx) lane.open = !(length > 0 && data[length - 1] == 0xF7);
        if (lane.discarding) {
            if (!lane.open) lane.discarding = false;
            return false;
        }
        lane.events.push_back({event, uint16_t(length), !joins});
        lane.data.insert(lane.data.end(), data, data + length);
        return true;
    }

    // Trouble with a lane's receiver: a spell begins, with one log line, unless one is under way.
    // Called with mutex_ held.
    void trouble(Lane& lane, Clock::time_point now, const std::function<std::string()>& what) {
        Spell& spell = lane.spell;
        if (!spell.on) {
            spell = {};
            spell.on = true;
            spell.began = now;
            logError("MIDI: \"" + lane.name + "\": " + what() + " (counted until it keeps up again)");
        }
        spell.last = now;
        spell.taken = false;
    }

    static std::string cost(size_t dropped, size_t refused) {
        return std::to_string(dropped) + " messages for it dropped, " + std::to_string(refused) + " sends refused";
    }

    // Ends a lane's spell of trouble once its receiver has kept up for long enough, with one log
    // line; else the time it may end. Called with mutex_ held.
    std::optional<Clock::time_point> calm(Lane& lane, Clock::time_point now) {
        Spell& spell = lane.spell;
        if (!spell.on || !spell.taken) return std::nullopt;
        const auto at = spell.last + kCalmPatiences * patience_;
        if (at > now) return at;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(spell.last - spell.began).count();
        logError("MIDI: \"" + lane.name + "\" keeps up again after " + std::to_string(ms) + " ms of trouble: " +
                 cost(spell.dropped, spell.refused));
        spell = {};
        return std::nullopt;
    }

    // Forgets what waits for an endpoint that goes away (or for every one, when the backend
    // closes), with one log line for a receiver in trouble or with messages still waiting.
    // Called with mutex_ held.
    void giveUp(MIDIEndpointRef endpoint, const char* why) {
        const auto it = lanes_.find(endpoint);
        if (it == lanes_.end()) return;
        const Lane& lane = it->second;
        const size_t waiting = size_t(std::count_if(lane.events.begin(), lane.events.end(),
                                                    [](const Outgoing& out) { return out.starts; })) +
                               (!lane.events.empty() && !lane.events.front().starts ? 1 : 0);
        if (lane.spell.on || waiting > 0)
            logError("MIDI: gave up on \"" + lane.name + "\" (" + why + "): " +
                     cost(lane.spell.dropped + waiting, lane.spell.refused));
        lanes_.erase(it);
    }

    // Drops what waits of the message at the front of a lane, counted in the lane's spell of
    // trouble. Called with mutex_ held.
    static void dropFront(Lane& lane) {
        do {
            lane.data.erase(lane.data.begin(), lane.data.begin() + lane.events.front().length);
            lane.events.pop_front();
        } while (!lane.events.empty() && !lane.events.front().starts);
        if (lane.events.empty() && lane.open) lane.discarding = true;
        ++lane.spell.dropped;
    }

    // Writes the next event of a lane. A receiver whose queue is full is tried again after a
    // pause; once it has taken nothing for the patience, a message none of which has gone out is
    // dropped whole. One already begun waits for the receiver to read again, so a SysEx message
    // is never cut short by a slow receiver. `now` is taken before the write. Called with mutex_
    // held.
    void serve(Lane& lane, Clock::time_point now) {
        Outgoing& out = lane.events.front();
        uint8_t chunk[kSysExChunk];
        if (out.length) {
            std::copy_n(lane.data.begin(), out.length, chunk);
            out.event.data.ext.ptr = chunk;
        }
        const int status = seq_->output(&out.event);
        if (status >= 0) {
            lane.data.erase(lane.data.begin(), lane.data.begin() + out.length);
            lane.events.pop_front();
            lane.fullSince.reset();
            lane.retry = {};
            lane.spell.taken = true;
            return;
        }
        if (status != -EAGAIN) {
            trouble(lane, now, [&] { return std::string("the sequencer refuses events for it: ") + snd_strerror(status); });
            return dropFront(lane);
        }
        if (!lane.fullSince) lane.fullSince = now;
        if (now - *lane.fullSince >= patience_) {
            trouble(lane, now, [&] {
                return "it has read nothing for " + std::to_string(patience_.count()) +
                       " ms; messages for it that have not begun to go out are dropped";
            });
            if (out.starts) return dropFront(lane);
        }
        lane.retry = lane.retry == Clock::duration{} ? Clock::duration(kFirstRetry)
                                                     : std::min<Clock::duration>(2 * lane.retry, kLongestRetry);
        lane.retryAt = now + lane.retry;
    }

    // The writer thread: in each round every lane whose receiver is due gets one event, so a long
    // SysEx message to one receiver delays the others by one event at most. It sleeps, holding no
    // lock, until a send arrives, the earliest pause of a full receiver ends or a spell of trouble
    // may end.
    void write() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            const auto now = Clock::now();
            std::optional<Clock::time_point> wake;
            const auto wakeAt = [&](Clock::time_point at) { wake = std::min(wake.value_or(at), at); };
            bool served = false;
            for (auto it = lanes_.begin(); it != lanes_.end();) {
                Lane& lane = it->second;
                if (!lane.events.empty() && lane.retryAt <= now) {
                    serve(lane, now);
                    served = true;
                }
                if (!lane.events.empty() && lane.retryAt > now) wakeAt(lane.retryAt);
                if (const auto at = calm(lane, now)) wakeAt(*at);
                if (lane.events.empty() && !lane.open && !lane.spell.on)
                    it = lanes_.erase(it);
                else
                    ++it;
            }
            if (served) {
                // Between rounds the senders and the reader get the handle.
                lock.unlock();
                lock.lock();
            } else if (wake) {
                queueChanged_.wait_until(lock, *wake);
            } else {
                queueChanged_.wait(lock);
            }
        }
    }

    // Brings the external endpoints in line with the sequencer's ports: gone ones removed, new
    // ones added (a renamed port is both).
    void rescan() {
        std::vector<PortDescription> ports;
        {
            std::lock_guard lock(mutex_);
            ports = seq_->ports();
        }
        std::vector<ExternalEndpoint> wanted;
        for (const auto& port : ports)
            for (auto& endpoint : endpointsOf(port, self_)) wanted.push_back(std::move(endpoint));
        std::vector<MIDIEndpointRef> gone;
        std::vector<ExternalEndpoint> added;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [ref, endpoint] : externals_)
                if (std::find(wanted.begin(), wanted.end(), endpoint) == wanted.end()) gone.push_back(ref);
            for (const auto& endpoint : wanted) {
                const bool known = std::any_of(externals_.begin(), externals_.end(),
                                               [&](const auto& entry) { return entry.second == endpoint; });
                if (!known) added.push_back(endpoint);
            }
        }
        for (auto ref : gone) {
            {
                std::lock_guard lock(mutex_);
                const auto& endpoint = externals_.at(ref);
                if (endpoint.type == kMIDIObjectType_Source) sourceAt_.erase({endpoint.client, endpoint.port});
                giveUp(ref, "its port went away");
                externals_.erase(ref);
                subscriptions_.erase(ref);
                encoders_.erase(ref);
            }
            midiservice::removeExternal(ref);
        }
        for (const auto& endpoint : added) {
            const auto ref = midiservice::addExternal(endpoint.type, endpoint.name, endpoint.uniqueID);
            if (!ref) continue;
            std::lock_guard lock(mutex_);
            externals_[ref] = endpoint;
            if (endpoint.type == kMIDIObjectType_Source) sourceAt_[{endpoint.client, endpoint.port}] = ref;
        }
    }

    // The reader thread: waits for input with no lock held, reads what came, and hands it to the
    // service. An error on the descriptors makes it pause (longer each time it persists); a
    // descriptor that is not open any more ends it, as does the wake-up of the destructor.
    void read() {
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(mutex_);
            fds = seq_->pollDescriptors();
        }
        const size_t sequencer = fds.size();
        fds.push_back({wakeRead_, POLLIN, 0});
        int pauseMs = 0;
        for (;;) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                logError(std::string("MIDI: the sequencer's input failed: ") + std::strerror(errno));
                return;
            }
            if (fds.back().revents) return;
            short seen = 0;
            for (size_t i = 0; i < sequencer; ++i) seen |= fds[i].revents;
            if (seen & POLLNVAL) {
                logError("MIDI: the sequencer's input descriptor is not open any more; MIDI input stops");
                return;
            }
            if (seen & (POLLERR | POLLHUP)) {
                if (pauseMs == 0) logError("MIDI: the sequencer's input reports an error; reading again after a pause");
                pauseMs = pauseMs == 0 ? kFirstPauseMs : std::min(2 * pauseMs, kLongestPauseMs);
                pollfd wake{wakeRead_, POLLIN, 0};
                if (::poll(&wake, 1, pauseMs) > 0) return;
            } else {
                pauseMs = 0;
            }
            receive();
        }
    }

    // Reads every event waiting, each stamped with the host time it was read (no sequencer queue
    // stamps the input), and hands them to the service without the lock; an announcement makes
    // it look at the ports again.
    void receive() {
        struct Arrival {
            MIDIEndpointRef endpoint;
            bool fromSource;
            MIDITimeStamp time;
            std::vector<uint8_t> bytes;
        };
        std::vector<Arrival> arrivals;
        bool portsChanged = false;
        for (;;) {
            std::lock_guard lock(mutex_);
            snd_seq_event_t* event = nullptr;
            const int status = seq_->input(&event);
            if (status == -ENOSPC) {
                logError("MIDI: the sequencer's input overran; events were lost");
                continue;
            }
            if (status < 0) break;
            const MIDITimeStamp now = mach_absolute_time();
            if (!event) continue;
            if (isAnnouncement(event->type)) {
                portsChanged = true;
                continue;
            }
            if (event->dest.port == ioPort_) {
                const auto it = sourceAt_.find({event->source.client, event->source.port});
                if (it == sourceAt_.end()) continue;
                auto bytes = decoder_.decode(*event);
                if (!bytes.empty()) arrivals.push_back({it->second, true, now, std::move(bytes)});
            } else if (const auto it = destinationAt_.find(event->dest.port); it != destinationAt_.end()) {
                auto bytes = decoder_.decode(*event);
                if (!bytes.empty()) arrivals.push_back({it->second, false, now, std::move(bytes)});
            }
        }
        // Consecutive events from one endpoint travel as one list.
        for (size_t i = 0; i < arrivals.size();) {
            MIDIPackets packets;
            size_t j = i;
            for (; j < arrivals.size() && arrivals[j].endpoint == arrivals[i].endpoint &&
                   arrivals[j].fromSource == arrivals[i].fromSource;
                 ++j)
                packets.push_back({arrivals[j].time, std::move(arrivals[j].bytes)});
            if (arrivals[i].fromSource)
                midiservice::receivedFromExternal(arrivals[i].endpoint, packets);
            else
                midiservice::receivedAtDestination(arrivals[i].endpoint, packets);
            i = j;
        }
        if (portsChanged) rescan();
    }

    const std::unique_ptr<Sequencer> seq_;  // first in, last out: closed after everything else
    const int self_;
    const int ioPort_;
    const int wakeRead_, wakeWrite_;  // a byte here ends the reader
    const std::chrono::milliseconds patience_;
    std::mutex mutex_;  // the handle (one call at a time, never held while waiting), the maps and the lanes
    std::map<MIDIEndpointRef, OwnPort> own_;
    std::map<int, MIDIEndpointRef> destinationAt_;  // own port → own destination
    std::map<MIDIEndpointRef, ExternalEndpoint> externals_;
    std::map<std::pair<int, int>, MIDIEndpointRef> sourceAt_;  // client:port → external source
    std::map<MIDIEndpointRef, int> subscriptions_;
    std::map<MIDIEndpointRef, Encoder> encoders_;
    EventCoder decoder_;
    std::map<MIDIEndpointRef, Lane> lanes_;
    std::condition_variable queueChanged_;
    bool stopping_ = false;
    std::thread reader_, writer_;
};

}  // namespace

std::unique_ptr<MIDIBackend> openOn(std::unique_ptr<Sequencer> sequencer, std::string* error,
                                    std::chrono::milliseconds patience) {
    // One port of our own, hidden from others, takes our subscriptions and sends to destinations.
    const int io = sequencer->createPort("io", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    int status = io < 0 ? io : sequencer->connectFrom(io, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    int wake[2] = {-1, -1};
    if (status >= 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) status = -errno;
    if (status < 0) {
        if (error) *error = snd_strerror(status);
        return nullptr;
    }
    auto backend = std::make_unique<Backend>(std::move(sequencer), io, wake, patience);
    backend->start();
    return backend;
}

std::unique_ptr<MIDIBackend> open(std::string* error) {
    // Without the device the library would print its own complaint on stderr.
    if (::access("/dev/snd/seq", F_OK) != 0) {
        if (error) *error = "no /dev/snd/seq";
        return nullptr;
    }
    snd_seq_t* seq = nullptr;
    int status = snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (status < 0) {
        if (error) *error = snd_strerror(status);
        return nullptr;
    }
    snd_seq_set_client_name(seq, program_invocation_short_name);
    return openOn(std::make_unique<LibrarySequencer>(seq), error);
}

}  // namespace platform::alsa
