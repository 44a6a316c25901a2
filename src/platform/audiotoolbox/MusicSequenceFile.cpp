// Standard MIDI Files into a sequence and out of it.
#include "platform/audiotoolbox/detail/MusicSequenceStore.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/foundation/OSLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace platform::detail {

namespace {

// A bounds-checked cursor over a byte range: every read reports failure instead of going past the
// end, and a failed byte, peek or take leaves the position where it was.
class Reader {
public:
    Reader(const uint8_t* bytes, size_t size) : p_(bytes), size_(size) {}
    bool atEnd() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }
    size_t pos() const { return pos_; }
    bool byte(uint8_t& out) {
        if (pos_ >= size_) return false;
        out = p_[pos_++];
        return true;
    }
    bool peek(uint8_t& out) const {
        if (pos_ >= size_) return false;
        out = p_[pos_];
        return true;
    }
    // At most four bytes, as the file format allows.
    bool vlq(uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b;
            if (!byte(b)) return false;
            // Each byte adds seven bits, most significant first: 0x81 0x00 gives 1, then (1 << 7)
            // | 0 = 128.
            out = (out << 7) | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        // A fourth byte that still has its high bit set would start a fifth, which the format
        // forbids.
        return false;
    }
    // Returns a pointer into the caller's bytes, not a copy, so it stays valid only while they do.
    // Zero bytes succeed even at the end.
    const uint8_t* take(size_t n) {
        if (n > left()) return nullptr;
        const uint8_t* at = p_ + pos_;
        pos_ += n;
        return at;
    }

private:
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
};

// Big-endian: the bytes 00 00 00 06 give 6.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// A note-on still waiting for its note-off, kept so that the note-off can fill in the stored
// note's duration.
struct PendingNote {
    size_t index;  // into the track's events
    double start;
};

// Reads one track chunk's events into `target` (and tempo and, in format 0, signature metas into
// the tempo track). Returns false when the chunk is malformed; what was read stays.
class TrackParser {
public:
    // A null target is allowed only for the first chunk of a format 1 file; channelTrack creates
    // the track later if one is needed.
    TrackParser(SequenceData& sequence, TrackData* target, bool firstOfFormat1, bool tempoMetasToTempoTrack,
                double ticksToBeats)
        : sequence_(sequence),
          target_(target),
          firstOfFormat1_(firstOfFormat1),
          signaturesToTempoTrack_(tempoMetasToTempoTrack),
          ticksToBeats_(ticksToBeats) {}

    // finish runs even after a failure, so the notes read so far still get durations and the track
    // still gets a length.
    bool parse(const uint8_t* bytes, size_t size) {
        Reader in(bytes, size);
        const bool ok = events(in);
        finish();
        return ok;
    }

    // Why the chunk is malformed, and where in it (empty while it is not).
    const std::string& problem() const { return problem_; }

private:
    // `back`: how many of the bytes read belong to what failed.
    bool fail(const Reader& in, const std::string& what, size_t back = 0) {
        // `back` moves the reported offset to the start of the failing item; the system-message
        // case passes 1 so the offset names its status byte.
        problem_ = what + " at byte " + std::to_string(in.pos() - back) + " of the chunk";
        return false;
    }

    // With a division of 480, tick 960 is beat 2.0.
    double beat() const { return double(ticks_) * ticksToBeats_; }

    // The regular track that takes channel events: in a format 1 file's first chunk, a track made
    // the first time one is needed.
    TrackData& channelTrack() {
        if (!target_) target_ = addTrack(sequence_);
        return *target_;
    }

    // An event that is not earlier than the last one is appended. An earlier one goes through
    // insert; this happens when chunks of a format 0 or 2 file all add to the one tempo track.
    // Either way, lastBeat_ follows the reading position.
    void add(TrackData& track, SequenceEvent event) {
        if (!track.events.empty() && track.events.back().time > event.time)
            track.insert(std::move(event));
        else
            track.events.push_back(std::move(event));
        lastBeat_ = std::max(lastBeat_, beat());
    }

    // Only channel statuses become the running status. A data byte after a meta or system
    // exclusive event reuses the last channel status.
    bool events(Reader& in) {
        uint8_t running = 0;
        while (!in.atEnd()) {
            uint32_t delta;
            if (!in.vlq(delta)) return fail(in, "a delta time cut short or longer than four bytes");
            // Kept in 64 bits, so even a chunk full of maximal deltas cannot wrap.
            ticks_ += delta;
            uint8_t status;
            if (!in.peek(status)) return fail(in, "a delta time with no event after it");
            // The byte is only peeked, so a data byte under running status stays to be read as the
            // message's first data byte.
            if (status & 0x80) {
                in.byte(status);
            } else {
                if (!running) return fail(in, "a data byte with no status before it");
                status = running;
            }
            if (status < 0xF0) {
                running = status;
                if (!channelMessage(in, status)) return fail(in, "a channel message without all its data bytes");
            } else if (status == 0xF0 || status == 0xF7) {
                uint32_t length;
                if (!in.vlq(length)) return fail(in, "a system exclusive length cut short");
                const uint8_t* data = in.take(length);
                if (!data) return fail(in, "a system exclusive message longer than its chunk");
                std::vector<uint8_t> raw;
                // An F0 message keeps its F0 in the stored bytes; an F7 escape stores only its
                // bytes. trackChunk writes them back the same way.
                if (status == 0xF0) raw.push_back(0xF0);
                raw.insert(raw.end(), data, data + length);
                add(channelTrack(), makeRawEvent(beat(), raw.data(), uint32_t(raw.size())));
            } else if (status == 0xFF) {
                uint8_t type;
                uint32_t length;
                if (!in.byte(type) || !in.vlq(length)) return fail(in, "a meta event cut short");
                const uint8_t* data = in.take(length);
                if (!data) return fail(in, "a meta event longer than its chunk");
                // Reading stops at end-of-track, and whatever follows it in the chunk is ignored.
                // Its beat can still lengthen the track in finish.
                if (type == 0x2F) {
                    endOfTrack_ = beat();
                    return true;
                }
                meta(type, data, length);
            } else {
                // System real-time and common messages have no place in a file.
                static constexpr char kHex[] = "0123456789ABCDEF";
                // The two hex digits name the status, so 0xF8 prints as F8.
                return fail(in, std::string("a system message (") + kHex[status >> 4] + kHex[status & 0xF] +
                                    "), which a MIDI file may not hold,",
                            1);
            }
        }
        return true;  // no end-of-track event: the chunk simply ends
    }

    bool channelMessage(Reader& in, uint8_t status) {
        const uint8_t kind = status & 0xF0;
        // Program change (C0) and channel pressure (D0) carry one data byte; every other channel
        // message carries two.
        const int count = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        uint8_t data[2] = {0, 0};
        for (int i = 0; i < count; ++i)
            if (!in.byte(data[i]) || (data[i] & 0x80)) return false;
        const uint8_t channel = status & 0x0F;
        TrackData& track = channelTrack();
        // A note-on with velocity 0 goes on to the note-off branch below and ends a note with
        // release velocity 0.
        if (kind == 0x90 && data[1] > 0) {
            MIDINoteMessage note{channel, data[0], data[1], 0, 0};
            add(track, makeNoteEvent(beat(), note));
            // The key is channel * 128 + note: channel 2, note 60 gives 316. The deque makes
            // overlapping notes on one key end in the order they started.
            pending_[channel * 128 + data[0]].push_back({track.events.size() - 1, beat()});
            // A later insert in the middle would move indexes; notes only ever go at the end.
            return true;
        }
        if (kind == 0x80 || kind == 0x90) {
            auto& queue = pending_[channel * 128 + data[0]];
            if (!queue.empty()) {
                // Ends the oldest open note on this key. Only a real note-off (0x80) passes on its
                // release velocity.
                close(track, queue.front(), beat(), kind == 0x80 ? data[1] : 0);
                queue.pop_front();
            }
            // A note-off adds no event, but the track's length must still reach the note's end.
            lastBeat_ = std::max(lastBeat_, beat());
            return true;  // a note-off with no note-on has nothing to end
        }
        MIDIChannelMessage message{status, data[0], data[1], 0};
        add(track, makeChannelEvent(beat(), message));
        return true;
    }

    // The note lives as raw bytes in the event. It is copied out, its duration and release
    // velocity are set, and it is copied back. The duration is never negative.
    void close(TrackData& track, const PendingNote& note, double end, uint8_t releaseVelocity) {
        SequenceEvent& event = track.events[note.index];
        MIDINoteMessage message;
        std::memcpy(&message, event.data.data(), sizeof message);
        message.duration = float(std::max(0.0, end - note.start));
        message.releaseVelocity = releaseVelocity;
        std::memcpy(event.data.data(), &message, sizeof message);
    }

    void meta(uint8_t type, const uint8_t* data, uint32_t length) {
        TrackData& tempo = *sequence_.tempoTrack;
        if (type == 0x51) {
            if (length >= 3) {
                // Microseconds per quarter note in 24 bits: 500000 gives 60e6 / 500000 = 120 BPM.
                // A zero value is skipped because it would divide by zero.
                const uint32_t micros = uint32_t(data[0]) << 16 | uint32_t(data[1]) << 8 | data[2];
                if (micros > 0) add(tempo, makeTempoEvent(beat(), 60e6 / micros));
            }
            return;
        }
        // In the first chunk of a format 1 file every meta goes to the tempo track. Otherwise only
        // time (0x58) and key (0x59) signatures do, and only when the flag is set; all other metas
        // go to the channel track.
        const bool toTempo = firstOfFormat1_ || (signaturesToTempoTrack_ && (type == 0x58 || type == 0x59));
        add(toTempo ? tempo : channelTrack(), makeMetaEvent(beat(), type, data, length));
    }

    void finish() {
        // The end is the later of the end-of-track beat and the last event: an end-of-track at
        // beat 4 after a note that ended at beat 5 gives 5.
        const double end = endOfTrack_ ? std::max(*endOfTrack_, lastBeat_) : lastBeat_;
        // The target is still null only for a format 1 first chunk with no channel events. Then no
        // notes are open either, because notes create the track.
        if (target_) {
            // An unmatched note-on lasts to its track's end.
            for (auto& [key, queue] : pending_)
                for (const auto& note : queue) close(*target_, note, end, 0);
            target_->setLength = std::max(target_->setLength, end);
            target_->changed();
        }
        TrackData& tempo = *sequence_.tempoTrack;
        // Only the first chunk of a format 1 file lengthens the tempo track, and setLength never
        // shrinks.
        if (firstOfFormat1_) tempo.setLength = std::max(tempo.setLength, end);
        tempo.changed();
    }

    SequenceData& sequence_;
    TrackData* target_;
    bool firstOfFormat1_;
    bool signaturesToTempoTrack_;
    double ticksToBeats_;
    uint64_t ticks_ = 0;
    double lastBeat_ = 0;
    std::optional<double> endOfTrack_;
    std::map<int, std::deque<PendingNote>> pending_;
    std::string problem_;
};

const OSLog& fileLog() {
    static const OSLog log{"platform", "MusicSequenceFile"};
    return log;
}

}  // namespace

// Reads the header, derives the tick-to-beat scale, and parses each MTrk chunk; other chunk types
// are skipped. A failure marks the result invalid but reading goes on, so what was read stays in
// the sequence.
OSStatus loadStandardMIDIFile(SequenceData& sequence, const uint8_t* bytes, size_t length) {
    Reader in(bytes, length);
    const uint8_t* header = in.take(8);
    if (!header || std::memcmp(header, "MThd", 4) != 0) return kAudioFileInvalidFileError;
    const uint32_t headerLength = be32(header + 4);
    // A header longer than six bytes is accepted, and its extra bytes are skipped.
    if (headerLength < 6 || headerLength > in.left()) return kAudioFileInvalidFileError;
    const uint8_t* fields = in.take(headerLength);
    const uint16_t format = be16(fields);
    const uint16_t trackCount = be16(fields + 2);
    const uint16_t division = be16(fields + 4);
    if (format > 2) return kAudioFileInvalidFileError;

    double ticksToBeats;
    if (division & 0x8000) {
        // SMPTE timing: the high byte is minus the frames per second (0xE7 is -25, so 25 fps) and
        // the low byte is ticks per frame. At 25 fps and 40 ticks per frame there are 1000 ticks
        // per second. A beat lasts 0.5 s at 120 BPM, so one tick is 2 / 1000 = 0.002 beats.
        const int framesPerSecond = -int(int8_t(division >> 8));
        const int ticksPerFrame = division & 0xFF;
        if (framesPerSecond <= 0 || ticksPerFrame == 0) return kAudioFileInvalidFileError;
        ticksToBeats = 2.0 / (double(framesPerSecond) * ticksPerFrame);  // seconds at 120 BPM
    } else {
        if (division == 0) return kAudioFileInvalidFileError;
        ticksToBeats = 1.0 / division;
        // The sequence's resolution is set only for a ticks-per-beat division.
        sequence.resolution = division;
    }

    OSStatus status = 0;
    int chunkIndex = 0;
    while (!in.atEnd()) {
        const uint8_t* chunk = in.take(8);
        if (!chunk) {
            status = kAudioFileInvalidFileError;
            break;
        }
        const uint32_t chunkLength = be32(chunk + 4);
        // A chunk cut short is still parsed as far as it goes, and then the file is reported
        // invalid.
        const bool truncated = chunkLength > in.left();
        const size_t available = truncated ? in.left() : chunkLength;
        const uint8_t* data = in.take(available);
        if (std::memcmp(chunk, "MTrk", 4) == 0) {
            // chunkIndex counts only MTrk chunks. The first MTrk chunk of a format 1 file feeds
            // the tempo track, and every other chunk gets a new track.
            const bool first = format == 1 && chunkIndex == 0;
            TrackData* target = first ? nullptr : addTrack(sequence);
            TrackParser parser(sequence, target, first, format != 1, ticksToBeats);
            if (!parser.parse(data, available)) {
                status = kAudioFileInvalidFileError;
                os_log(fileLog(), OSLogType::error,
                       "MIDI file refused: track chunk " + std::to_string(chunkIndex + 1) + " holds " + parser.problem());
            }
            ++chunkIndex;
        }
        if (truncated) status = kAudioFileInvalidFileError;
    }
    // Fewer track chunks than the header declares means the file was cut; extra chunks are
    // accepted.
    if (chunkIndex < trackCount) status = kAudioFileInvalidFileError;  // tracks missing: a cut file
    return status;
}

namespace {

// The low seven bits are stored first, with continuation bits on all the higher groups, and then
// pushed out in reverse. 128 becomes 0x81 0x00. Five bytes hold all 32 bits.
void putVLQ(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t buffer[5];
    int n = 0;
    buffer[n++] = value & 0x7F;
    while (value >>= 7) buffer[n++] = uint8_t(0x80 | (value & 0x7F));
    while (n) out.push_back(buffer[--n]);
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

struct Item {
    uint64_t tick;
    int rank;  // at one tick: note ends, then events in track order, then ends of notes of no length
    // The insertion sequence, which breaks ties so that equal tick and rank keep the track's own
    // order.
    size_t order;
    std::vector<uint8_t> bytes;
};

// The largest delta a file's four-byte variable-length number holds.
constexpr uint64_t kMaxDelta = 0x0FFFFFFF;
// Absolute ticks are kept far above anything a file can reach through its deltas, so that a time
// beyond it is still seen as a delta the file cannot hold.
constexpr double kTickCeiling = 0x1p62;

// Zero, negative and NaN beats give tick 0. Huge or infinite beats stop at the ceiling instead of
// overflowing the conversion. At resolution 480, 1.5 beats is tick 720.
uint64_t toTick(double beats, uint16_t resolution) {
    if (!(beats > 0)) return 0;
    const double ticks = std::round(beats * resolution);
    return ticks >= kTickCeiling ? uint64_t(kTickCeiling) : uint64_t(ticks);
}

// One track's chunk; none (with a log line) when two of its events lie further apart than a delta holds.
std::optional<std::vector<uint8_t>> trackChunk(const TrackData& track, uint16_t resolution, size_t trackIndex) {
    // Each note becomes two items, hence twice the space.
    std::vector<Item> items;
    items.reserve(track.events.size() * 2);
    size_t order = 0;
    for (const auto& event : track.events) {
        const uint64_t tick = toTick(event.time, resolution);
        const uint8_t* d = event.data.data();
        switch (event.type) {
        case kMusicEventType_ExtendedTempo: {
            double bpm;
            std::memcpy(&bpm, d, sizeof bpm);
            // 120 BPM gives 500000 µs. The value is clamped to at least 1 and to what 24 bits
            // hold.
            const double micros = std::clamp(std::round(60e6 / bpm), 1.0, double(0xFFFFFF));
            const auto m = uint32_t(micros);
            items.push_back({tick, 1, order++, {0xFF, 0x51, 0x03, uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)}});
            break;
        }
        case kMusicEventType_Meta: {
            uint32_t length;
            // As read here, a meta event's data holds the type at byte 0, the length at byte 4 and
            // the payload from byte 8.
            std::memcpy(&length, d + 4, 4);
            // Stored end-of-track metas are dropped, so the chunk ends with exactly the one
            // written below.
            if (d[0] == 0x2F) break;  // written once, at the track's end
            std::vector<uint8_t> bytes{0xFF, d[0]};
            putVLQ(bytes, length);
            bytes.insert(bytes.end(), d + 8, d + 8 + length);
            items.push_back({tick, 1, order++, std::move(bytes)});
            break;
        }
        case kMusicEventType_MIDINoteMessage: {
            MIDINoteMessage note;
            std::memcpy(&note, d, sizeof note);
            const uint8_t channel = note.channel & 0x0F;
            const double duration = std::isfinite(note.duration) && note.duration > 0 ? note.duration : 0;
            // A NaN, infinite, zero or negative duration makes the note-off land on the note-on's
            // tick.
            const uint64_t end = toTick(event.time + duration, resolution);
            items.push_back({tick, 1, order++, {uint8_t(0x90 | channel), uint8_t(note.note & 0x7F),
                                                uint8_t(note.velocity & 0x7F)}});
            // A later note-off gets rank 0, so it comes before a new note-on of the same key at
            // that tick. A zero-length note's off gets rank 2, so it follows its own note-on.
            items.push_back({end, end == tick ? 2 : 0, order++,
                             {uint8_t(0x80 | channel), uint8_t(note.note & 0x7F), uint8_t(note.releaseVelocity & 0x7F)}});
            break;
        }
        case kMusicEventType_MIDIChannelMessage: {
            MIDIChannelMessage message;
            std::memcpy(&message, d, sizeof message);
            const uint8_t kind = message.status & 0xF0;
            std::vector<uint8_t> bytes{message.status, uint8_t(message.data1 & 0x7F)};
            if (kind != 0xC0 && kind != 0xD0) bytes.push_back(message.data2 & 0x7F);
            items.push_back({tick, 1, order++, std::move(bytes)});
            break;
        }
        case kMusicEventType_MIDIRawData: {
            uint32_t length;
            std::memcpy(&length, d, 4);
            if (length == 0) break;
            std::vector<uint8_t> bytes;
            const uint8_t* raw = d + 4;
            // Mirrors the reader: a 4-byte F0 a b F7 is written as F0 03 a b F7. Other raw bytes
            // are written behind an F7 with their full length.
            if (raw[0] == 0xF0) {
                bytes.push_back(0xF0);
                putVLQ(bytes, length - 1);
                bytes.insert(bytes.end(), raw + 1, raw + length);
            } else {
                bytes.push_back(0xF7);
                putVLQ(bytes, length);
                bytes.insert(bytes.end(), raw, raw + length);
            }
            items.push_back({tick, 1, order++, std::move(bytes)});
            break;
        }
        default: break;
        }
    }
    // Sorting by tick, then rank, then order gives every tie a fixed outcome.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.order < b.order;
    });

    std::vector<uint8_t> body;
    uint64_t now = 0;
    const auto putDelta = [&](uint64_t tick) {
        // Items are sorted, so tick is never below now. The tick ceiling makes a time beyond the
        // file's reach show up here as too large a delta rather than wrapping.
        if (tick - now > kMaxDelta) {
            os_log(fileLog(), OSLogType::error,
                   "cannot write track " + std::to_string(trackIndex) + ": " + std::to_string(tick - now) +
                       " ticks between two events at tick " + std::to_string(now) + " exceed the file's largest delta of " +
                       std::to_string(kMaxDelta));
            return false;
        }
        putVLQ(body, uint32_t(tick - now));
        now = tick;
        return true;
    };
    for (const auto& item : items) {
        if (!putDelta(item.tick)) return std::nullopt;
        body.insert(body.end(), item.bytes.begin(), item.bytes.end());
    }
    // End-of-track goes at the track's length, or at the last event if that is later.
    if (!putDelta(std::max(now, toTick(track.length(), resolution)))) return std::nullopt;
    body.insert(body.end(), {0xFF, 0x2F, 0x00});

    std::vector<uint8_t> chunk{'M', 'T', 'r', 'k'};
    put32(chunk, uint32_t(body.size()));
    chunk.insert(chunk.end(), body.begin(), body.end());
    return chunk;
}

}  // namespace

// Always writes format 1: the tempo track is chunk 0 and every other track follows in order.
OSStatus createStandardMIDIFile(const SequenceData& sequence, uint16_t resolution, std::vector<uint8_t>& out) {
    // The header counts the tempo track and the others in 16 bits.
    const size_t trackCount = sequence.tracks.size() + 1;
    if (trackCount > 0xFFFF) {
        os_log(fileLog(), OSLogType::error,
               "cannot write " + std::to_string(trackCount) + " tracks: a file holds at most 65535");
        return kAudioToolboxErr_CannotDoInCurrentContext;
    }
    // MThd, a header length of 6, format 1; the track count and the division follow.
    out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1};
    out.push_back(uint8_t(trackCount >> 8));
    out.push_back(uint8_t(trackCount));
    out.push_back(uint8_t(resolution >> 8));
    out.push_back(uint8_t(resolution));
    for (size_t i = 0; i < trackCount; ++i) {
        const auto chunk = trackChunk(i == 0 ? *sequence.tempoTrack : *sequence.tracks[i - 1], resolution, i);
        if (!chunk) {
            // On failure the output is emptied, so a caller never gets a partial file.
            out.clear();
            return kAudioToolboxErr_CannotDoInCurrentContext;
        }
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
    return 0;
}

}  // namespace platform::detail
