#include "platform/coremidi/MIDIAlsa.h"
#include "platform/foundation/OSLog.h"
#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

using namespace platform;
using Bytes = std::vector<uint8_t>;

namespace {

// The events a coder makes of `chunks` (one encode call each), and the bytes it reads back from them.
struct Coded {
    std::vector<int> types;
    Bytes bytes;
};
Coded roundTrip(const std::vector<Bytes>& chunks) {
    alsa::EventCoder coder;
    Coded out;
    for (const auto& chunk : chunks)
        coder.encode(chunk.data(), chunk.size(), [&](snd_seq_event_t& event) {
            out.types.push_back(event.type);
            const auto bytes = coder.decode(event);
            out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
        });
    return out;
}

Bytes sysEx(size_t payload) {
    Bytes b{0xF0};
    for (size_t i = 0; i < payload; ++i) b.push_back(uint8_t(i & 0x7F));
    b.push_back(0xF7);
    return b;
}

// One event the device took or refused.
struct Written {
    int client = 0;  // the receiving client
    int type = 0;
    Bytes data;  // a SysEx chunk's bytes; a note's key
};

// A stand-in for the sequencer and the device behind it, shared by the test and its sequencer (it
// outlives the backend, which closes the sequencer).
struct Device {
    std::mutex mutex;
    std::vector<alsa::PortDescription> ports;
    std::deque<snd_seq_event_t> inbox;  // what the reader will read
    snd_seq_event_t current{};
    std::vector<Written> written;
    // Per receiving client, how many more events its queue takes before it stays full (every
    // write then gives -EAGAIN); a client not named takes everything.
    std::map<int, int> room;
    // Per receiving client, the pace at which it reads: one event, then none until that long
    // after it.
    std::map<int, std::chrono::steady_clock::duration> pace;
    std::map<int, std::chrono::steady_clock::time_point> nextRead;
    std::map<int, int> refused;  // per receiving client
    std::vector<Written> refusals;
    pollfd descriptor{-1, POLLIN, 0};
    std::atomic<int> attempts{0}, reads{0};
    std::atomic<bool> closed{false};

    void setRoom(int client, int events) {
        std::lock_guard lock(mutex);
        room[client] = events;
    }
    void unstall(int client) {
        std::lock_guard lock(mutex);
        room.erase(client);
    }
    void setPace(int client, std::chrono::steady_clock::duration interval) {
        std::lock_guard lock(mutex);
        pace[client] = interval;
    }
    int refusedBy(int client) {
        std::lock_guard lock(mutex);
        return refused[client];
    }
    // What one client took: its SysEx chunks joined, and how many notes.
    Bytes sysExTo(int client) {
        std::lock_guard lock(mutex);
        Bytes out;
        for (const auto& w : written)
            if (w.client == client && w.type == SND_SEQ_EVENT_SYSEX) out.insert(out.end(), w.data.begin(), w.data.end());
        return out;
    }
    size_t notesTo(int client) { return keysTo(client).size(); }
    // The keys of the notes one client took, or was refused, in order.
    Bytes keysTo(int client, bool taken = true) {
        std::lock_guard lock(mutex);
        Bytes out;
        for (const auto& w : taken ? written : refusals)
            if (w.client == client && w.type == SND_SEQ_EVENT_NOTEON) out.push_back(w.data.at(0));
        return out;
    }
};

class FakeSequencer final : public alsa::Sequencer {
public:
    explicit FakeSequencer(std::shared_ptr<Device> device) : d_(std::move(device)) {}
    ~FakeSequencer() override { d_->closed = true; }
    int clientID() override { return 128; }
    int createPort(const std::string&, unsigned, unsigned) override { return nextPort_++; }
    int deletePort(int) override { return 0; }
    int changePort(int, const std::string&, unsigned) override { return 0; }
    int connectFrom(int, int, int) override { return 0; }
    int disconnectFrom(int, int, int) override { return 0; }
    std::vector<alsa::PortDescription> ports() override {
        std::lock_guard lock(d_->mutex);
        return d_->ports;
    }
    int output(snd_seq_event_t* event) override {
        ++d_->attempts;
        std::lock_guard lock(d_->mutex);
        const int client = event->dest.client;
        Written w{client, event->type, {}};
        if (event->type == SND_SEQ_EVENT_SYSEX) {
            const auto* data = static_cast<const uint8_t*>(event->data.ext.ptr);
            w.data.assign(data, data + event->data.ext.len);
        } else if (event->type == SND_SEQ_EVENT_NOTEON) {
            w.data = {event->data.note.note};
        }
        const auto room = d_->room.find(client);
        const auto pace = d_->pace.find(client);
        const auto now = std::chrono::steady_clock::now();
        if ((room != d_->room.end() && room->second == 0) ||
            (pace != d_->pace.end() && now < d_->nextRead[client])) {
            ++d_->refused[client];
            d_->refusals.push_back(std::move(w));
            return -EAGAIN;
        }
        if (room != d_->room.end()) --room->second;
        if (pace != d_->pace.end()) d_->nextRead[client] = now + pace->second;
        d_->written.push_back(std::move(w));
        return 0;
    }
    int input(snd_seq_event_t** event) override {
        ++d_->reads;
        std::lock_guard lock(d_->mutex);
        if (d_->inbox.empty()) {
            char drain[64];
            while (::read(d_->descriptor.fd, drain, sizeof drain) > 0) {}
            return -EAGAIN;
        }
        d_->current = d_->inbox.front();
        d_->inbox.pop_front();
        *event = &d_->current;
        return int(d_->inbox.size());
    }
    std::vector<pollfd> pollDescriptors() override { return {d_->descriptor}; }

private:
    std::shared_ptr<Device> d_;
    int nextPort_ = 0;  // the backend's own "io" port is 0
};

MIDIEndpointRef endpointNamed(ItemCount count, MIDIEndpointRef (*nth)(ItemCount), const std::string& name) {
    for (ItemCount i = 0; i < count; ++i) {
        std::string n;
        MIDIObjectGetStringProperty(nth(i), kMIDIPropertyName, &n);
        if (n == name) return nth(i);
    }
    return 0;
}

OSStatus sendTo(MIDIPortRef out, MIDIEndpointRef destination, const Bytes& bytes) {
    std::vector<uint8_t> buffer(bytes.size() + 64);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    MIDIPacketListAdd(list, buffer.size(), MIDIPacketListInit(list), 0, bytes.size(), bytes.data());
    return MIDISend(out, destination, list, buffer.size());
}

// The backend over a fake device, in the MIDI service's use, with a client and its output port.
struct Rig {
    std::shared_ptr<Device> device = std::make_shared<Device>();
    MIDIClientRef client = 0;
    MIDIPortRef out = 0;

    Rig(std::vector<alsa::PortDescription> ports, std::chrono::milliseconds patience, int descriptor = -1) {
        device->ports = std::move(ports);
        device->descriptor = {descriptor, POLLIN, 0};
        std::string error;
        auto backend = alsa::openOn(std::make_unique<FakeSequencer>(device), &error, patience);
        EXPECT_TRUE(backend) << error;
        midiservice::useBackendForTesting(std::move(backend));
        MIDIClientCreateWithBlock("alsa test", &client, nullptr);
        MIDIOutputPortCreate(client, "out", &out);
    }
    ~Rig() {
        MIDIClientDispose(client);
        midiservice::useBackendForTesting(nullptr);
        EXPECT_TRUE(device->closed);
    }
    MIDIEndpointRef destination(const std::string& name) {
        return endpointNamed(MIDIGetNumberOfDestinations(), MIDIGetDestination, name);
    }
};

constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned kWritable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
// Long enough that nothing is dropped while a test looks.
constexpr std::chrono::milliseconds kNoDrops = std::chrono::hours(1);

// Two receivers: "Stalled In" (client 20), whose queue stays full, and "Quick In" (client 22);
// nothing is dropped while a test looks.
class MIDIAlsaTwoReceivers : public ::testing::Test {
protected:
    void SetUp() override {
        LogSink::clear();
        rig = std::make_unique<Rig>(
            std::vector<alsa::PortDescription>{{20, 0, "Stalled", "Stalled In", kWritable}, {22, 0, "Quick", "Quick In", kWritable}},
            kNoDrops);
        stalled = rig->destination("Stalled In");
        quick = rig->destination("Quick In");
        ASSERT_NE(stalled, 0u);
        ASSERT_NE(quick, 0u);
        rig->device->setRoom(20, 0);
    }
    std::unique_ptr<Rig> rig;
    MIDIEndpointRef stalled = 0, quick = 0;
};

// The log lines about one receiver.
std::vector<std::string> linesAbout(const std::string& receiver) {
    std::vector<std::string> out;
    for (const auto& e : LogSink::entries())
        if (e.message.find("\"" + receiver + "\"") != std::string::npos) out.push_back(e.message);
    return out;
}

std::string dropped(size_t messages) { return " " + std::to_string(messages) + " messages for it dropped"; }

}  // namespace

TEST(MIDIAlsa, BytesBecomeSequencerEventsAndBack) {
    struct Case {
        std::vector<Bytes> in;
        std::vector<int> types;
        Bytes out;
    };
    const Bytes long300 = sysEx(298);
    const std::vector<Case> cases = {
        {{{0x93, 0x3C, 0x00}}, {SND_SEQ_EVENT_NOTEON}, {0x93, 0x3C, 0x00}},
        {{{0x85, 0x3C, 0x40}}, {SND_SEQ_EVENT_NOTEOFF}, {0x85, 0x3C, 0x40}},
        {{{0xE0, 0x00, 0x40}}, {SND_SEQ_EVENT_PITCHBEND}, {0xE0, 0x00, 0x40}},
        {{{0xB1, 0x07, 0x64}}, {SND_SEQ_EVENT_CONTROLLER}, {0xB1, 0x07, 0x64}},
        {{{0xC5, 0x07, 0xD2, 0x11}}, {SND_SEQ_EVENT_PGMCHANGE, SND_SEQ_EVENT_CHANPRESS}, {0xC5, 0x07, 0xD2, 0x11}},
        {{{0xA0, 0x3C, 0x22}}, {SND_SEQ_EVENT_KEYPRESS}, {0xA0, 0x3C, 0x22}},
        // Running status comes back spelled out.
        {{{0x90, 60, 100, 61, 100}}, {SND_SEQ_EVENT_NOTEON, SND_SEQ_EVENT_NOTEON}, {0x90, 60, 100, 0x90, 61, 100}},
        {{{0xF8, 0xFA, 0xFB, 0xFC, 0xFE}},
         {SND_SEQ_EVENT_CLOCK, SND_SEQ_EVENT_START, SND_SEQ_EVENT_CONTINUE, SND_SEQ_EVENT_STOP, SND_SEQ_EVENT_SENSING},
         {0xF8, 0xFA, 0xFB, 0xFC, 0xFE}},
        {{{0xF2, 0x10, 0x20, 0xF1, 0x12, 0xF3, 0x05, 0xF6}},
         {SND_SEQ_EVENT_SONGPOS, SND_SEQ_EVENT_QFRAME, SND_SEQ_EVENT_SONGSEL, SND_SEQ_EVENT_TUNE_REQUEST},
         {0xF2, 0x10, 0x20, 0xF1, 0x12, 0xF3, 0x05, 0xF6}},
        // A long SysEx message in chunks of at most 256 bytes; one split across calls is one message.
        {{long300}, {SND_SEQ_EVENT_SYSEX, SND_SEQ_EVENT_SYSEX}, long300},
        {{{0xF0, 0x01, 0x02}, {0x03, 0xF7}}, {SND_SEQ_EVENT_SYSEX}, {0xF0, 0x01, 0x02, 0x03, 0xF7}},
        // A clock inside a SysEx message leaves at once.
        {{{0xF0, 0x01, 0xF8, 0x02, 0xF7}}, {SND_SEQ_EVENT_CLOCK, SND_SEQ_EVENT_SYSEX}, {0xF8, 0xF0, 0x01, 0x02, 0xF7}},
        // Data without a status makes nothing.
        {{{0x01, 0x02}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        const auto coded = roundTrip(c.in);
        EXPECT_EQ(coded.types, c.types);
        EXPECT_EQ(coded.bytes, c.out);
    }

    // An announcement is no MIDI.
    alsa::EventCoder coder;
    snd_seq_event_t announce;
    snd_seq_ev_clear(&announce);
    announce.type = SND_SEQ_EVENT_PORT_START;
    EXPECT_TRUE(coder.decode(announce).empty());

    // A coder the library could not make codes nothing.
    alsa::EventCoder broken([](size_t, snd_midi_event_t**) { return -ENOMEM; });
    EXPECT_FALSE(broken.ok());
    int events = 0;
    const Bytes note{0x90, 60, 100};
    broken.encode(note.data(), note.size(), [&](snd_seq_event_t&) { ++events; });
    EXPECT_EQ(events, 0);
}

// A receiver whose queue stays full: the 65 KB SysEx message for it waits in the writer's queue,
// and meanwhile another thread's MIDI calls (a send among them) return and input still arrives.
// Once the receiver reads again the message goes out whole and the rest follows in order; closing
// the backend joins its threads and closes the handle.
TEST(MIDIAlsa, AStalledReceiverHoldsUpNoOtherCall) {
    int signal[2];
    ASSERT_EQ(::pipe2(signal, O_CLOEXEC | O_NONBLOCK), 0);
    {
        Rig rig({{20, 0, "Synth", "Synth In", kWritable}, {21, 0, "Keys", "Keys Out", kReadable}}, kNoDrops, signal[0]);
        auto& device = *rig.device;
        const auto synth = rig.destination("Synth In");
        const auto keys = endpointNamed(MIDIGetNumberOfSources(), MIDIGetSource, "Keys Out");
        ASSERT_NE(synth, 0u);
        ASSERT_NE(keys, 0u);
        MIDIPortRef in = 0;
        std::atomic<int> notes{0};
        MIDIInputPortCreateWithBlock(rig.client, "in", &in, [&](const MIDIPacketList* list, size_t bytes, void*) {
            if (MIDIPacketListCount(list, bytes) == 1 && list->packet[0].data[0] == 0x90) ++notes;
        });
        MIDIPortConnectSource(in, keys, nullptr);

        device.setRoom(20, 0);
        const auto message = sysEx(65000);
        EXPECT_EQ(sendTo(rig.out, synth, message), noErr);
        ASSERT_TRUE(testsupport::spinUntil([&] { return device.refusedBy(20) > 2; }));

        auto other = std::async(std::launch::async, [&] {
            return MIDIGetNumberOfDestinations() > 0 ? sendTo(rig.out, synth, {0x90, 60, 100}) : OSStatus(-1);
        });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(other.get(), noErr);

        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        snd_seq_ev_set_noteon(&event, 0, 60, 100);
        event.source = {21, 0};
        event.dest = {128, 0};
        {
            std::lock_guard lock(device.mutex);
            device.inbox.push_back(event);
        }
        ASSERT_EQ(::write(signal[1], "x", 1), 1);
        EXPECT_TRUE(testsupport::spinUntil([&] { return notes == 1; })) << device.reads << " reads";
        EXPECT_GT(device.refusedBy(20), 2);  // all of this while the receiver was stalled
        EXPECT_EQ(device.sysExTo(20).size(), 0u);

        device.unstall(20);
        ASSERT_TRUE(testsupport::spinUntil([&] { return device.notesTo(20) == 1; }));
        EXPECT_EQ(device.sysExTo(20), message);
        std::lock_guard lock(device.mutex);
        EXPECT_EQ(device.written.back().type, SND_SEQ_EVENT_NOTEON);
        for (const auto& w : device.written) EXPECT_LE(w.data.size(), 256u);
    }
    ::close(signal[0]);
    ::close(signal[1]);
}

// One receiver that stops reading holds up no other: what is sent to a second receiver meanwhile,
// a long SysEx message among it, goes out whole while the first one's message still waits, and
// that one goes out whole once its receiver reads again.
TEST_F(MIDIAlsaTwoReceivers, AStalledReceiverHoldsUpNoOtherReceiver) {
    auto& device = *rig->device;
    const auto message = sysEx(2000);
    ASSERT_EQ(sendTo(rig->out, stalled, message), noErr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.refusedBy(20) > 0; }));

    const auto other = sysEx(3000);
    ASSERT_EQ(sendTo(rig->out, quick, {0x90, 60, 100}), noErr);
    ASSERT_EQ(sendTo(rig->out, quick, other), noErr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.sysExTo(22).size() == other.size(); }));
    EXPECT_EQ(device.notesTo(22), 1u);
    EXPECT_EQ(device.sysExTo(22), other);
    EXPECT_TRUE(device.sysExTo(20).empty());

    device.unstall(20);
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.sysExTo(20).size() == message.size(); }));
    EXPECT_EQ(device.sysExTo(20), message);
    EXPECT_TRUE(linesAbout("Stalled In").empty());
}

// What may wait is bounded per receiver: once a stalled one has about a megabyte waiting, sends to
// it are refused whole (one log line however many) while another receiver's are still taken;
// what was taken goes out whole once the stalled one reads again.
TEST_F(MIDIAlsaTwoReceivers, AStalledReceiverFillsOnlyItsOwnQueue) {
    auto& device = *rig->device;
    const auto message = sysEx(65000);
    size_t taken = 0;
    while (taken < 100 && sendTo(rig->out, stalled, message) == noErr) ++taken;
    EXPECT_GE(taken * message.size(), 900'000u);
    EXPECT_LE(taken * message.size(), size_t(1) << 20);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sendTo(rig->out, stalled, message), kMIDIMessageSendErr);
    EXPECT_EQ(linesAbout("Stalled In").size(), 1u);

    ASSERT_EQ(sendTo(rig->out, quick, message), noErr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.sysExTo(22).size() == message.size(); }));
    device.unstall(20);
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.sysExTo(20).size() == taken * message.size(); }));
    Bytes all;
    for (size_t i = 0; i < taken; ++i) all.insert(all.end(), message.begin(), message.end());
    EXPECT_EQ(device.sysExTo(20), all);
}

// A receiver stuck inside a SysEx message holds what is sent to it meanwhile in bounded memory:
// notes pile up to about a megabyte and are then refused; once it reads again all that was taken
// goes out, in order, after the message.
TEST_F(MIDIAlsaTwoReceivers, AStuckReceiverHoldsBoundedMemory) {
    auto& device = *rig->device;
    device.setRoom(20, 1);
    const auto message = sysEx(2000);
    ASSERT_EQ(sendTo(rig->out, stalled, message), noErr);
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.sysExTo(20).size() == 256; }));

    const auto heap = [] {
        const auto info = mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const size_t before = heap();
    Bytes keys;
    while (keys.size() < 1'000'000 && sendTo(rig->out, stalled, {0x90, uint8_t(keys.size() % 128), 100}) == noErr)
        keys.push_back(uint8_t(keys.size() % 128));
    const size_t grown = heap() - std::min(heap(), before);
    EXPECT_LT(grown, size_t(1) << 21) << keys.size() << " notes held";
    EXPECT_GT(keys.size(), 10'000u);

    device.unstall(20);
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.notesTo(20) == keys.size(); }));
    EXPECT_EQ(device.sysExTo(20), message);
    EXPECT_TRUE(device.keysTo(20) == keys);
    std::lock_guard lock(device.mutex);
    EXPECT_EQ(device.written.at(message.size() / 256).type, SND_SEQ_EVENT_SYSEX) << "the message goes out first";
}

// The writer never sleeps holding its lock: while it waits to try a stalled receiver again,
// another thread's sends to a responsive one return at once (each well under 100 ms, however
// loaded the machine) and go out.
TEST_F(MIDIAlsaTwoReceivers, ASendWaitsForNoStalledReceiver) {
    auto& device = *rig->device;
    ASSERT_EQ(sendTo(rig->out, stalled, sysEx(2000)), noErr);
    // By then it tries the stalled receiver again after pauses of 64 ms.
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.refusedBy(20) >= 8; }));
    for (int key = 0; key < 100; ++key) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(sendTo(rig->out, quick, {0x90, uint8_t(key), 100}), noErr);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_LT(took, std::chrono::milliseconds(60))
            << "send " << key << ": " << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " µs";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(testsupport::spinUntil([&] { return device.notesTo(22) == 100; }));
    EXPECT_TRUE(device.sysExTo(20).empty());
}

// A message waits for a full receiver for the patience at most (none here). One none of which went
// out is dropped whole, however many chunks it had; one whose first chunks went out waits for the
// receiver to read again and then goes out to its end. A SysEx message sent in two parts is one
// message either way. The trouble is logged when it begins and when it ends, with the count
// dropped.
TEST(MIDIAlsa, AMessageForAStalledReceiverGoesOutWholeOrNotAtAll) {
    const auto message = sysEx(2000);  // eight chunks
    for (const int room : {0, 3}) {
        for (const size_t cut : {message.size(), size_t(1000)}) {
            SCOPED_TRACE("room for " + std::to_string(room) + " events, first part " + std::to_string(cut) + " bytes");
            LogSink::clear();
            Rig rig({{20, 0, "Stalled", "Stalled In", kWritable}}, std::chrono::milliseconds(0));
            auto& device = *rig.device;
            const auto stalled = rig.destination("Stalled In");
            ASSERT_NE(stalled, 0u);
            device.setRoom(20, room);
            ASSERT_EQ(sendTo(rig.out, stalled, Bytes(message.begin(), message.begin() + cut)), noErr);
            // The second part comes once the first has been dropped (at its first refusal) or has
            // begun to go out.
            ASSERT_TRUE(testsupport::spinUntil([&] {
                return room == 0 ? device.refusedBy(20) > 0 : device.sysExTo(20).size() == 3 * 256;
            }));
            if (cut < message.size()) {
                ASSERT_EQ(sendTo(rig.out, stalled, Bytes(message.begin() + cut, message.end())), noErr);
            }
            if (room == 0) {
                ASSERT_EQ(sendTo(rig.out, stalled, {0x90, 60, 100}), noErr);
                ASSERT_TRUE(testsupport::spinUntil([&] { return device.keysTo(20, false) == Bytes{60}; }));
                device.unstall(20);
                ASSERT_EQ(sendTo(rig.out, stalled, {0x90, 62, 100}), noErr);
                ASSERT_TRUE(testsupport::spinUntil([&] { return device.notesTo(20) == 1; }));
                EXPECT_EQ(device.keysTo(20), Bytes{62});
                EXPECT_TRUE(device.sysExTo(20).empty());
            } else {
                // Refused again and again, long past the patience.
                ASSERT_TRUE(testsupport::spinUntil([&] { return device.refusedBy(20) >= 5; }));
                EXPECT_EQ(device.sysExTo(20), Bytes(message.begin(), message.begin() + 3 * 256));
                device.unstall(20);
                ASSERT_TRUE(testsupport::spinUntil([&] { return device.sysExTo(20).size() == message.size(); }));
                EXPECT_EQ(device.sysExTo(20), message);
            }
            ASSERT_TRUE(testsupport::spinUntil([&] { return linesAbout("Stalled In").size() == 2; }));
            const auto end = linesAbout("Stalled In").back();
            EXPECT_NE(end.find("keeps up again"), std::string::npos) << end;
            EXPECT_NE(end.find(dropped(room == 0 ? 2 : 0)), std::string::npos) << end;
        }
    }
}

// A SysEx message sent in parts (a packet holds at most 65,535 bytes), to a receiver that takes its
// first chunk and then nothing until a part is refused for want of room: the refusal concerns that
// part alone, the sender's retry continues the message, and every message arrives whole. Nothing
// is dropped; the trouble is logged once as it begins and once as it ends.
TEST(MIDIAlsa, SysExSentInPartsArrivesWholeThroughRefusals) {
    const std::vector<std::vector<size_t>> cases = {{600'000, 600'000}, {1'600'000}};
    for (const auto& sizes : cases) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        LogSink::clear();
        size_t refusals = 0;
        {
            Rig rig({{20, 0, "Slow", "Slow In", kWritable}}, alsa::kReceiverPatience);
            auto& device = *rig.device;
            const auto slow = rig.destination("Slow In");
            ASSERT_NE(slow, 0u);
            device.setRoom(20, 1);
            Bytes all;
            for (const size_t size : sizes) {
                const auto message = sysEx(size - 2);
                for (size_t at = 0; at < message.size(); at += 65535) {
                    const Bytes part(message.begin() + ptrdiff_t(at),
                                     message.begin() + ptrdiff_t(std::min(message.size(), at + 65535)));
                    while (sendTo(rig.out, slow, part) != noErr) {
                        if (refusals++ == 0) device.unstall(20);
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                all.insert(all.end(), message.begin(), message.end());
            }
            ASSERT_TRUE(testsupport::spinUntil([&] { return device.sysExTo(20).size() >= all.size(); }, 10))
                << device.sysExTo(20).size() << " of " << all.size() << " bytes";
            EXPECT_TRUE(device.sysExTo(20) == all);
        }
        EXPECT_GT(refusals, 0u);
        const auto lines = linesAbout("Slow In");
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_NE(lines[1].find(dropped(0)), std::string::npos) << lines[1];
    }
}

// The patience counts time without progress only: a receiver that takes one event every 20 ms gets
// every one of 20 notes sent at once, in order, and is no trouble.
TEST(MIDIAlsa, ASlowButMovingReceiverGetsEveryNote) {
    LogSink::clear();
    Rig rig({{20, 0, "Slow", "Slow In", kWritable}}, alsa::kReceiverPatience);
    auto& device = *rig.device;
    const auto slow = rig.destination("Slow In");
    ASSERT_NE(slow, 0u);
    device.setPace(20, std::chrono::milliseconds(20));
    Bytes notes, keys;
    for (uint8_t key = 60; key < 80; ++key) {
        notes.insert(notes.end(), {0x90, key, 100});
        keys.push_back(key);
    }
    ASSERT_EQ(sendTo(rig.out, slow, notes), noErr);
    EXPECT_TRUE(testsupport::spinUntil([&] { return device.notesTo(20) == keys.size(); }, 10))
        << device.notesTo(20) << " notes taken";
    EXPECT_EQ(device.keysTo(20), keys);
    EXPECT_TRUE(linesAbout("Slow In").empty()) << linesAbout("Slow In").front();
}

// A receiver that reads nothing costs the log two lines however many messages it misses: one when
// the trouble begins, one when it keeps up again or is given up, with the count dropped (messages
// still waiting when it is given up among them).
TEST(MIDIAlsa, AReceiverThatReadsNothingIsLoggedOnceEachWay) {
    for (const bool readsAgain : {true, false}) {
        SCOPED_TRACE(readsAgain ? "it reads again" : "it is given up");
        LogSink::clear();
        {
            Rig rig({{20, 0, "Stalled", "Stalled In", kWritable}}, std::chrono::milliseconds(10));
            auto& device = *rig.device;
            const auto stalled = rig.destination("Stalled In");
            ASSERT_NE(stalled, 0u);
            // With nothing begun, each note is dropped once the receiver has read nothing for the
            // patience; behind a SysEx message begun, the notes wait.
            device.setRoom(20, readsAgain ? 0 : 1);
            if (!readsAgain) {
                ASSERT_EQ(sendTo(rig.out, stalled, sysEx(1000)), noErr);
            }
            for (uint8_t key = 0; key < 100; ++key) ASSERT_EQ(sendTo(rig.out, stalled, {0x90, key, 100}), noErr);
            if (readsAgain) {
                ASSERT_TRUE(testsupport::spinUntil([&] {
                    const auto refused = device.keysTo(20, false);
                    return !refused.empty() && refused.back() == 99;
                }));
                device.unstall(20);
                ASSERT_EQ(sendTo(rig.out, stalled, {0x90, 100, 100}), noErr);
                ASSERT_TRUE(testsupport::spinUntil([&] { return linesAbout("Stalled In").size() == 2; }));
                EXPECT_EQ(device.keysTo(20), Bytes{100});
            } else {
                ASSERT_TRUE(testsupport::spinUntil([&] { return linesAbout("Stalled In").size() == 1; }));
            }
        }
        const auto lines = linesAbout("Stalled In");
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_NE(lines[1].find(readsAgain ? "keeps up again" : "gave up"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find(dropped(readsAgain ? 100 : 101)), std::string::npos) << lines[1];
    }
}

// The reader pauses, longer each time, while its descriptor reports an error, and ends when the
// descriptor is not open; either way closing the backend joins it at once and closes the handle.
TEST(MIDIAlsa, TheReaderPausesOnErrorsAndStopsOnAClosedDescriptor) {
    for (const bool closedDescriptor : {false, true}) {
        SCOPED_TRACE(closedDescriptor ? "POLLNVAL" : "POLLERR");
        auto device = std::make_shared<Device>();
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        if (closedDescriptor) {
            int unused = 4000;  // a number no descriptor of this process has
            while (::fcntl(unused, F_GETFD) != -1) ++unused;
            device->descriptor = {unused, POLLIN, 0};
        } else {
            ::close(pipe[0]);
            pipe[0] = -1;
            device->descriptor = {pipe[1], POLLIN, 0};  // a pipe's write end without a reader: POLLERR
        }
        std::string error;
        auto backend = alsa::openOn(std::make_unique<FakeSequencer>(device), &error);
        ASSERT_TRUE(backend) << error;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A reader spinning on the error would have read thousands of times by now.
        EXPECT_LT(device->reads.load(), 20);
        if (closedDescriptor) {
            EXPECT_EQ(device->reads.load(), 0);
        }
        backend.reset();
        EXPECT_TRUE(device->closed);
        if (pipe[0] >= 0) ::close(pipe[0]);
        ::close(pipe[1]);
    }
}

TEST(MIDIAlsa, PortsBecomeEndpointsWithStableUniqueIDs) {
    constexpr unsigned r = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned w = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    const auto kinds = [](const alsa::PortDescription& port) {
        std::vector<MIDIObjectType> out;
        for (const auto& e : alsa::endpointsOf(port, 128)) {
            EXPECT_EQ(e.name, port.portName);
            EXPECT_EQ(e.client, port.client);
            EXPECT_EQ(e.port, port.port);
            EXPECT_EQ(e.uniqueID, alsa::uniqueIDFor(port.clientName, port.portName, e.type));
            out.push_back(e.type);
        }
        return out;
    };
    using K = std::vector<MIDIObjectType>;
    const K none, source{kMIDIObjectType_Source}, destination{kMIDIObjectType_Destination},
        both{kMIDIObjectType_Source, kMIDIObjectType_Destination};
    const std::vector<std::pair<alsa::PortDescription, K>> cases = {
        {{14, 0, "Midi Through", "Midi Through Port-0", r | w}, both},
        {{20, 0, "Keys", "Keys MIDI 1", r}, source},
        {{20, 1, "Synth", "Synth In", w}, destination},
        {{0, 1, "System", "Announce", r}, none},                                      // the System client
        {{128, 0, "us", "Sonora Input 1", r | w}, none},                              // our own client
        {{20, 2, "Keys", "hidden", r | w | SND_SEQ_PORT_CAP_NO_EXPORT}, none},        // no routing
        {{20, 3, "Keys", "no subscribing", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_WRITE}, none},
    };
    for (const auto& [port, expected] : cases) {
        SCOPED_TRACE(port.portName);
        EXPECT_EQ(kinds(port), expected);
    }

    // The same names give the same ID whatever the client's number; direction and names tell apart.
    const auto id = alsa::uniqueIDFor("Midi Through", "Midi Through Port-0", kMIDIObjectType_Source);
    EXPECT_EQ(id, alsa::uniqueIDFor("Midi Through", "Midi Through Port-0", kMIDIObjectType_Source));
    EXPECT_EQ(id, MIDIUniqueID(0x5f897e55)) << std::hex << id;  // kept across versions: stored setups name it
    EXPECT_NE(id, alsa::uniqueIDFor("Midi Through", "Midi Through Port-0", kMIDIObjectType_Destination));
    EXPECT_NE(id, alsa::uniqueIDFor("Midi Through", "Midi Through Port-1", kMIDIObjectType_Source));
    EXPECT_NE(id, alsa::uniqueIDFor("Midi Throug", "hMidi Through Port-0", kMIDIObjectType_Source));
}

// Against the sequencer itself, where there is one (the snd-seq-dummy module gives "Midi Through").
TEST(MIDIAlsa, MidiThroughEchoesWhatIsSentToIt) {
    if (::access("/dev/snd/seq", R_OK | W_OK) != 0) GTEST_SKIP() << "no ALSA sequencer (/dev/snd/seq) on this machine";
    setenv("TAMBERLO_MIDI_BACKEND", "alsa", 1);
    if (MIDIBackendName() != "alsa") GTEST_SKIP() << "the MIDI service was started on another backend; run this test alone";

    const auto find = [](ItemCount count, MIDIEndpointRef (*nth)(ItemCount)) -> MIDIEndpointRef {
        for (ItemCount i = 0; i < count; ++i) {
            std::string name;
            MIDIObjectGetStringProperty(nth(i), kMIDIPropertyName, &name);
            if (name == "Midi Through Port-0") return nth(i);
        }
        return 0;
    };
    const auto through = find(MIDIGetNumberOfSources(), MIDIGetSource);
    const auto throughIn = find(MIDIGetNumberOfDestinations(), MIDIGetDestination);
    if (!through || !throughIn) GTEST_SKIP() << "no \"Midi Through Port-0\" (load snd-seq-dummy)";

    std::mutex mutex;
    Bytes got;
    MIDIClientRef client = 0;
    MIDIPortRef in = 0, out = 0;
    ASSERT_EQ(MIDIClientCreateWithBlock("alsa test", &client, nullptr), noErr);
    MIDIInputPortCreateWithBlock(client, "in", &in, [&](const MIDIPacketList* list, size_t bytes, void*) {
        std::lock_guard lock(mutex);
        const auto* p = &list->packet[0];
        for (uint32_t i = 0; i < MIDIPacketListCount(list, bytes); ++i, p = MIDIPacketNext(p)) {
            const auto* data = reinterpret_cast<const uint8_t*>(p) + kMIDIPacketHeaderSize;
            got.insert(got.end(), data, data + MIDIPacketLength(p));
        }
    });
    MIDIOutputPortCreate(client, "out", &out);
    ASSERT_EQ(MIDIPortConnectSource(in, through, nullptr), noErr);

    Bytes sent{0x93, 0x3C, 0x00, 0xE0, 0x00, 0x40};
    const auto message = sysEx(298);
    sent.insert(sent.end(), message.begin(), message.end());
    std::vector<uint8_t> buffer(1024);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    MIDIPacketListAdd(list, buffer.size(), MIDIPacketListInit(list), 0, sent.size(), sent.data());
    ASSERT_EQ(MIDISend(out, throughIn, list, buffer.size()), noErr);
    testsupport::spinUntil([&] {
        std::lock_guard lock(mutex);
        return got.size() >= sent.size();
    });
    MIDIDrain();
    std::lock_guard lock(mutex);
    EXPECT_EQ(got, sent);
    MIDIClientDispose(client);
}
