#include "platform/media/FFmpegBackend.h"

#include "platform/avfaudio/AVAudioChannelLayout.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/detail/SharedLibraries.h"
#include "platform/foundation/NSError.h"
#include "platform/media/FFmpegLibrary.h"
#include "platform/media/FFmpegSupport.h"
#include "platform/media/WrittenFiles.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform::detail {

namespace {

// Packets decoded before a seek target so that the decoder's overlap, the MP3 bit reservoir and
// AAC's priming are filled again; the output then matches a decode from the start bit for bit.
constexpr size_t kPrerollPackets = 10;
// An Opus decoder's state is not rebuilt by a few packets: it converges on that of a decode from
// the start. The format asks for 80 ms, after which samples still differ by up to a few percent of
// full scale; after 200 ms by about 5e-5; after a second we have found no difference at all.
constexpr int64_t kOpusPrerollSeconds = 1;
// Forward jumps up to this many frames are decoded through rather than sought.
constexpr int64_t kDecodeThroughFrames = 1 << 16;
// A stream whose first packets all fail to decode is damaged, not silent.
constexpr int kProbePackets = 32;
// No codec puts more samples than this in one packet (FLAC's largest block is 65535): a container
// that claims more is damaged, and decoding tells how many samples there really are.
constexpr int64_t kMostSamplesPerPacket = 1 << 18;
// Packets read at each end of an MP4 file's sample table to check it; shorter files are read whole,
// at little cost.
constexpr int kIndexChecked = 32;
// Silence for samples that damaged data lost is handed to the output in pieces of this size.
constexpr int64_t kSilenceChunk = 1 << 14;
// Bytes a FLAC frame's position may fall short of its start (a demuxer reads ahead in pieces).
constexpr int64_t kFlacPositionSlack = 1 << 16;

AudioStreamBasicDescription describe(const AVCodecParameters* par) {
    AudioStreamBasicDescription d;
    d.mSampleRate = par->sample_rate;
    d.mChannelsPerFrame = uint32_t(std::max(0, par->ch_layout.nb_channels));
    const uint32_t frameSize = par->frame_size > 0 ? uint32_t(par->frame_size) : 0;
    auto other = [&](AudioFormatID id, uint32_t framesPerPacket, AudioFormatFlags flags = 0) {
        d.mFormatID = id;
        d.mFramesPerPacket = framesPerPacket;
        d.mFormatFlags = flags;
        return d;
    };
    auto pcm = [&](uint32_t bits, AudioFormatFlags flags) {
        d.mFormatID = kAudioFormatLinearPCM;
        d.mFormatFlags = flags | kAudioFormatFlagIsPacked;
        d.mBitsPerChannel = bits;
        d.mFramesPerPacket = 1;
        d.mBytesPerFrame = d.mChannelsPerFrame * ((bits + 7) / 8);
        d.mBytesPerPacket = d.mBytesPerFrame;
        return d;
    };
    const AudioFormatFlags sInt = kAudioFormatFlagIsSignedInteger, big = kAudioFormatFlagIsBigEndian,
                           flt = kAudioFormatFlagIsFloat;
    const int rawBits = par->bits_per_raw_sample;
    switch (par->codec_id) {
    case AV_CODEC_ID_MP3: return other(kAudioFormatMPEGLayer3, frameSize ? frameSize : 1152);
    case AV_CODEC_ID_MP2: return other(FourCC(".mp2"), 1152);
    case AV_CODEC_ID_MP1: return other(FourCC(".mp1"), 384);
    case AV_CODEC_ID_AAC: return other(kAudioFormatMPEG4AAC, frameSize ? frameSize : 1024);
    case AV_CODEC_ID_ALAC: return other(kAudioFormatAppleLossless, frameSize ? frameSize : 4096, losslessDepthFlag(rawBits));
    case AV_CODEC_ID_FLAC: return other(kAudioFormatFLAC, frameSize, losslessDepthFlag(rawBits));
    case AV_CODEC_ID_OPUS: return other(kAudioFormatOpus, 960);
    case AV_CODEC_ID_VORBIS: return other(FourCC("vorb"), 0);
    case AV_CODEC_ID_AC3: return other(FourCC("ac-3"), 1536);
    case AV_CODEC_ID_EAC3: return other(FourCC("ec-3"), 1536);
    case AV_CODEC_ID_AMR_NB: return other(FourCC("samr"), 160);
    case AV_CODEC_ID_PCM_MULAW: return other(FourCC("ulaw"), 1);
    case AV_CODEC_ID_PCM_ALAW: return other(FourCC("alaw"), 1);
    case AV_CODEC_ID_PCM_U8: return pcm(8, 0);
    case AV_CODEC_ID_PCM_S8: return pcm(8, sInt);
    case AV_CODEC_ID_PCM_S16LE: return pcm(16, sInt);
    case AV_CODEC_ID_PCM_S16BE: return pcm(16, sInt | big);
    case AV_CODEC_ID_PCM_S24LE: return pcm(24, sInt);
    case AV_CODEC_ID_PCM_S24BE: return pcm(24, sInt | big);
    case AV_CODEC_ID_PCM_S32LE: return pcm(32, sInt);
    case AV_CODEC_ID_PCM_S32BE: return pcm(32, sInt | big);
    case AV_CODEC_ID_PCM_F32LE: return pcm(32, flt);
    case AV_CODEC_ID_PCM_F32BE: return pcm(32, flt | big);
    case AV_CODEC_ID_PCM_F64LE: return pcm(64, flt);
    case AV_CODEC_ID_PCM_F64BE: return pcm(64, flt | big);
    default: {
        // Name other codecs by their container tag when it is printable, else by a neutral code.
        const uint32_t tag = par->codec_tag;
        const uint32_t id = tag > 0xFFFFFF ? ((tag & 0xFF) << 24) | ((tag & 0xFF00) << 8) | ((tag >> 8) & 0xFF00) | (tag >> 24)
                                           : FourCC("????");
        return other(id, frameSize);
    }
    }
}

// The positions of a stream's channels as a channel bitmap: FFmpeg's channel masks and channel ids
// number the positions as the platform's bitmap does (the WAVE channel mask's bits). 0 when the
// channels come in another order or name a position the bitmap has no bit for.
uint32_t channelBitmapOf(const AVChannelLayout& layout) {
    uint64_t mask = 0;
    if (layout.order == AV_CHANNEL_ORDER_NATIVE) {
        mask = layout.u.mask;
    } else if (layout.order == AV_CHANNEL_ORDER_CUSTOM && layout.u.map) {
        for (int i = 0, last = -1; i < layout.nb_channels; last = layout.u.map[i].id, ++i) {
            const int id = layout.u.map[i].id;
            if (id <= last || id >= 32) return 0;
            mask |= uint64_t(1) << id;
        }
    }
    if (mask == 0 || std::popcount(mask) != layout.nb_channels || (mask & ~uint64_t(kAudioChannelBitsKnown)) != 0) return 0;
    return uint32_t(mask);
}

// The samples each packet of a Vorbis stream decodes to, from its block sizes and those of the
// packet before it, packet after packet from the first. Ogg's demuxer states durations that its
// pages' granules imply, which are not those where the granules disagree with the blocks (a
// stream made of copied pieces).
class VorbisBlocks {
public:
    // Null (false) for another codec or a setup header that cannot be read.
    explicit VorbisBlocks(const AVCodecParameters* par) {
        if (par && par->codec_id == AV_CODEC_ID_VORBIS && par->extradata)
            parser_ = ffmpeg().av_vorbis_parse_init(par->extradata, par->extradata_size);
    }
    ~VorbisBlocks() {
        if (parser_) ffmpeg().av_vorbis_parse_free(&parser_);
    }
    VorbisBlocks(const VorbisBlocks&) = delete;
    VorbisBlocks& operator=(const VorbisBlocks&) = delete;
    explicit operator bool() const { return parser_ != nullptr; }

    // -1 for a packet that is no audio packet.
    int64_t samplesOf(const AVPacket& packet) {
        const int samples = ffmpeg().av_vorbis_parse_frame(parser_, packet.data, packet.size);
        return samples < 0 ? -1 : samples;
    }

private:
    AVVorbisParseContext* parser_ = nullptr;
};

// Whether a packet after the first of an Ogg stream begins the next stream of a chain: Vorbis's
// headers come as packets, Opus's first packet has a pre-skip to drop.
bool startsOggLink(const AVPacket& packet) {
    const auto* data = reinterpret_cast<const char*>(packet.data);
    if (data && packet.size >= 7 && (data[0] & 1) && std::memcmp(data + 1, "vorbis", 6) == 0) return true;
    size_t size = 0;
    const uint8_t* side = ffmpeg().av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    return side && size >= 4 && (side[0] | side[1] | side[2] | side[3]) != 0;
}

// What the first pass learned about one packet: where it is, how many samples the decoder makes of
// it and how many of those the container says to drop.
struct PacketEntry {
    int64_t pos = -1;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t rawStart = 0;  // first decoded sample, counting every sample the decoder makes
    int64_t outStart = 0;  // first frame handed out
    int32_t duration = 0;  // decoded samples
    int32_t skip = 0;      // dropped at the start (encoder delay)
    int32_t discard = 0;   // dropped at the end (padding)
    // What the container said: a start skip (-1: none; it replaces what is left of an earlier one,
    // as in the decoder), an end discard, and whether the whole packet only primes the decoder.
    int64_t sideSkip = -1;
    int64_t sideDiscard = 0;
    bool primingOnly = false;
    int64_t rawEnd() const { return rawStart + duration; }
    int64_t kept() const { return std::max<int64_t>(0, int64_t(duration) - skip - discard); }
};

// The first pass over a file: every packet of the stream on the output timeline, and the exact
// length. It depends on the file's bytes alone, so every open of the same unchanged file shares it.
struct PacketTable {
    std::vector<PacketEntry> packets;
    std::vector<std::pair<int64_t, size_t>> byPos;  // (pos, packet), sorted
    int64_t length = 0;

    void indexPositions() {
        byPos.clear();
        byPos.reserve(packets.size());
        for (size_t i = 0; i < packets.size(); ++i)
            if (packets[i].pos >= 0) byPos.emplace_back(packets[i].pos, i);
        std::sort(byPos.begin(), byPos.end());
        // A position twice (not seen in practice) names its first packet, as the first find did.
        byPos.erase(std::unique(byPos.begin(), byPos.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                    byPos.end());
    }
    // The packet at a byte position; packets.size() when none starts there.
    size_t packetAt(int64_t pos) const {
        const auto it = std::lower_bound(byPos.begin(), byPos.end(), std::pair<int64_t, size_t>(pos, 0));
        return it != byPos.end() && it->first == pos ? it->second : packets.size();
    }
};

// One open file, read by position: the demuxers of one backend share it, each with its own place.
class OpenFile {
public:
    explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
    ~OpenFile() { ::close(descriptor_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int descriptor() const { return descriptor_; }
    // The file as it is now (the bytes read), whatever its path names since.
    std::optional<FileVersion> identity() const {
        struct stat st {};
        return ::fstat(descriptor_, &st) == 0 ? FileVersion::of(st) : std::nullopt;
    }
    // True while `path` still names this file.
    bool isAt(const std::string& path) const {
        struct stat there {}, here {};
        return ::stat(path.c_str(), &there) == 0 && ::fstat(descriptor_, &here) == 0 && there.st_dev == here.st_dev &&
               there.st_ino == here.st_ino;
    }

private:
    int descriptor_;
};

// Opens `path` for reading. Null with the system's reason in `failure`; throws when the process or
// the system has too many files open, which is no fault of the file and may pass.
std::shared_ptr<const OpenFile> openFile(const std::string& path, std::string* failure) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        const int error = errno;
        if (tooManyOpenFiles(error))
            failForOpenFiles(error, "The file \u201c" + path + "\u201d cannot be opened", std::strerror(error));
        if (failure) *failure = std::strerror(error);
        return nullptr;
    }
    // Reads block as for any file; the flag only kept a pipe or a device from blocking the open.
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return std::make_shared<const OpenFile>(descriptor);
}

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { ffmpeg().avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { ffmpeg().av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { ffmpeg().av_frame_free(&f); }
};

// A demuxer reading an open file through its descriptor, so that what it reads is the file whose
// identity was taken, whatever the path names meanwhile. Owns the demuxer and its I/O context.
class FormatPtr {
public:
    FormatPtr() = default;
    FormatPtr(FormatPtr&& other) noexcept { *this = std::move(other); }
    FormatPtr& operator=(FormatPtr&& other) noexcept {
        if (this != &other) {
            reset();
            format_ = std::exchange(other.format_, nullptr);
            io_ = std::exchange(other.io_, nullptr);
            source_ = std::move(other.source_);
        }
        return *this;
    }
    ~FormatPtr() { reset(); }

    // Opens a demuxer on `file`; `name` is the file's path, for FFmpeg's guess by extension.
    static FormatPtr open(std::shared_ptr<const OpenFile> file, const std::string& name, std::string* failure) {
        FormatPtr result;
        result.source_ = std::make_unique<Source>(Source{std::move(file), 0});
        constexpr int kBufferSize = 1 << 15;
        auto* buffer = static_cast<unsigned char*>(ffmpeg().av_malloc(kBufferSize));
        if (buffer) result.io_ = ffmpeg().avio_alloc_context(buffer, kBufferSize, 0, result.source_.get(), &readSource, nullptr, &seekSource);
        if (!result.io_) {
            ffmpeg().av_free(buffer);
            if (failure) *failure = "out of memory";
            return {};
        }
        AVFormatContext* raw = ffmpeg().avformat_alloc_context();
        if (!raw) {
            if (failure) *failure = "out of memory";
            return {};
        }
        raw->pb = result.io_;
        // Frees `raw` when it fails; the I/O context stays ours.
        const int rc = ffmpeg().avformat_open_input(&raw, name.c_str(), nullptr, nullptr);
        if (rc < 0) {
            if (failure) *failure = avErrorText(rc);
            return {};
        }
        result.format_ = raw;
        return result;
    }

    AVFormatContext* get() const { return format_; }
    AVFormatContext* operator->() const { return format_; }
    explicit operator bool() const { return format_ != nullptr; }
    const std::shared_ptr<const OpenFile>& file() const { return source_->file; }

    void reset() {
        if (format_) ffmpeg().avformat_close_input(&format_);
        if (io_) {
            ffmpeg().av_freep(&io_->buffer);
            ffmpeg().avio_context_free(&io_);
        }
        source_.reset();
    }

private:
    struct Source {
        std::shared_ptr<const OpenFile> file;
        int64_t offset;
    };

    static int readSource(void* opaque, uint8_t* buffer, int size) {
        auto* source = static_cast<Source*>(opaque);
        ssize_t n;
        do n = ::pread(source->file->descriptor(), buffer, size_t(std::max(size, 0)), source->offset);
        while (n < 0 && errno == EINTR);
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        source->offset += n;
        return int(n);
    }

    static int64_t seekSource(void* opaque, int64_t offset, int whence) {
        auto* source = static_cast<Source*>(opaque);
        const auto size = [&]() -> int64_t {
            struct stat st {};
            return ::fstat(source->file->descriptor(), &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
        };
        if (whence & AVSEEK_SIZE) return size();
        int64_t from = 0;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: break;
        case SEEK_CUR: from = source->offset; break;
        case SEEK_END:
            from = size();
            if (from < 0) return from;
            break;
        default: return AVERROR(EINVAL);
        }
        // The offset may come from a length in the file: one past either end of int64 is refused.
        int64_t to;
        if (__builtin_add_overflow(from, offset, &to) || to < 0) return AVERROR(EINVAL);
        source->offset = to;
        return to;
    }

    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    std::unique_ptr<Source> source_;  // where io_ reads; its address is io_'s
};

// What the opens of a file leave for its later opens: the first pass, and demuxers that are no
// longer used (opening a long MP4 parses its whole sample table). Shared only while the file is
// unchanged, and only for a file that has not changed in the last moments, so that a change that
// keeps its time stamps (file systems count time coarsely) cannot pass for the same file; or for a
// file this process wrote itself and closed (an import's copy), which no one else is writing, so
// that the first play right after an import finds the pass its import made.
class OpenedFiles {
public:
    // Never destroyed: what is left at exit is the system's to reclaim, whatever order the
    // process's other objects go in.
    static OpenedFiles& shared() {
        static auto* files = new OpenedFiles;
        return *files;
    }

    std::shared_ptr<const PacketTable> table(const FileVersion& id) {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t.first == id; });
        if (it == tables_.end()) return nullptr;
        auto table = it->second.lock();
        if (table) keepRecent(table);
        return table;
    }

    void keepTable(const OpenFile& file, const FileVersion& id, const std::shared_ptr<const PacketTable>& table) {
        if (!unchangedAndSettled(file, id)) return;
        std::lock_guard lock(mutex_);
        std::erase_if(tables_, [&](const auto& t) {
            return t.second.expired() || (t.first.device == id.device && t.first.inode == id.inode);
        });
        tables_.emplace_back(id, table);
        keepRecent(table);
    }

    struct Demuxer {
        std::string path;
        FileVersion id;
        FormatPtr format;
        int stream = -1;
    };

    // A demuxer left on the very file `id` names.
    std::optional<Demuxer> takeDemuxer(const FileVersion& id) {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Demuxer& d) { return d.id == id; });
        if (it == idle_.end()) return std::nullopt;
        Demuxer found = std::move(*it);
        idle_.erase(it);
        return found;
    }

    void giveBack(Demuxer demuxer) {
        if (!unchangedAndSettled(*demuxer.format.file(), demuxer.id)) return;
        std::lock_guard lock(mutex_);
        // Each holds its file open: few of them, and none for a file that changed or that its path
        // no longer names (whose space would stay taken).
        std::erase_if(idle_, [](const Demuxer& d) { return d.format.file()->identity() != d.id || !d.format.file()->isAt(d.path); });
        idle_.push_front(std::move(demuxer));
        if (idle_.size() > kIdleDemuxers) idle_.pop_back();
    }

private:
    static constexpr int64_t kSettledNs = 2'000'000'000;
    // Tables kept with no file open on them (about 90 bytes a packet; two hours of AAC at 44.1 kHz
    // are 310,000 packets).
    static constexpr size_t kKeptPackets = size_t(1) << 19;
    static constexpr size_t kKeptTables = 8;
    static constexpr size_t kIdleDemuxers = 4;

    // A file this process wrote and closed is settled at once: no one else writes into it.
    static bool unchangedAndSettled(const OpenFile& file, const FileVersion& id) {
        const std::optional<FileVersion> now = file.identity();
        if (!now || !(*now == id)) return false;
        timespec clock {};
        ::clock_gettime(CLOCK_REALTIME, &clock);
        return int64_t(clock.tv_sec) * 1000000000 + clock.tv_nsec - std::max(id.modified, id.changed) >= kSettledNs ||
               writtenHere(id);
    }

    void keepRecent(const std::shared_ptr<const PacketTable>& table) {
        std::erase(recent_, table);
        recent_.push_front(table);
        size_t packets = 0, kept = 0;
        auto end = recent_.begin();
        while (end != recent_.end() && kept < kKeptTables && packets + (*end)->packets.size() <= kKeptPackets) {
            packets += (*end)->packets.size();
            ++kept;
            ++end;
        }
        recent_.erase(end, recent_.end());
    }

    std::mutex mutex_;
    std::vector<std::pair<FileVersion, std::weak_ptr<const PacketTable>>> tables_;
    std::deque<std::shared_ptr<const PacketTable>> recent_;  // most recent first
    std::deque<Demuxer> idle_;                               // most recent first
};

FormatPtr openInput(std::shared_ptr<const OpenFile> file, const std::string& path, std::string* failure) {
    FormatPtr format = FormatPtr::open(std::move(file), path, failure);
    if (!format) return format;
    if (ffmpeg().avformat_find_stream_info(format.get(), nullptr) < 0) {
        if (failure) *failure = "no stream information";
        return {};
    }
    return format;
}

// FFmpeg guesses a format from any content that resembles it (noise can pass for AMR): only a
// confident guess, or one that the file's extension agrees with, recognises the file.
bool recognised(const AVFormatContext* format, const std::string& path) {
    if (format->probe_score >= AVPROBE_SCORE_EXTENSION) return true;
    const char* extensions = format->iformat ? format->iformat->extensions : nullptr;
    return format->probe_score > AVPROBE_SCORE_RETRY && extensions && ffmpeg().av_match_ext(path.c_str(), extensions);
}

int firstAudioStream(const AVFormatContext* format) {
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return int(i);
    return -1;
}

class FFmpegBackend final : public AudioFileBackend {
public:
    // `table`: the file's first pass when an earlier open made it (then `format` may stand anywhere);
    // else null, and `format` stands at the start.
    FFmpegBackend(std::string path, FormatPtr format, int stream, std::optional<FileVersion> id,
                  std::shared_ptr<const PacketTable> table)
        : path_(std::move(path)), id_(id), format_(std::move(format)), stream_(stream), table_(std::move(table)) {
        const AVCodecParameters* par = format_->streams[stream_]->codecpar;
        description_ = describe(par);
        channels_ = description_.mChannelsPerFrame;
        sampleRate_ = par->sample_rate;
        if (sampleRate_ <= 0 || channels_ == 0) fail(kAudioFileInvalidFileError, "The audio stream has no sample rate or channels.");
        const AVCodec* codec = ffmpeg().avcodec_find_decoder(par->codec_id);
        if (!codec) fail(kAudioFileUnsupportedDataFormatError, std::string("No decoder for ") + ffmpeg().avcodec_get_name(par->codec_id) + ".");
        std::string failure;
        codec_ = openDecoder(codec, &failure);
        if (!codec_) fail(kAudioFileUnsupportedDataFormatError, failure);
        delayed_ = codec->capabilities & AV_CODEC_CAP_DELAY;
        if (par->codec_id == AV_CODEC_ID_OPUS) prerollSamples_ = kOpusPrerollSeconds * sampleRate_;
        seeksByTime_ = std::strncmp(format_->iformat->name, "matroska", 8) == 0;
        ogg_ = std::strcmp(format_->iformat->name, "ogg") == 0;
        flacFrames_ = std::strcmp(format_->iformat->name, "flac") == 0;
        packet_.reset(ffmpeg().av_packet_alloc());
        frame_.reset(ffmpeg().av_frame_alloc());
        pending_.resize(channels_);
        converted_.resize(channels_);
        convertedPtrs_.resize(channels_);

        if (!table_) {
            auto fresh = std::make_shared<PacketTable>();
            table_ = fresh;
            if (!scanIndex(*fresh) && !scanPackets(*fresh)) scanByDecoding(*fresh);
            if (fresh->packets.empty()) fail(kAudioFileInvalidFileError, "The audio stream holds no data.");
            fresh->indexPositions();
            if (id_) OpenedFiles::shared().keepTable(*format_.file(), *id_, table_);
        }

        // Check that the stream really decodes, and have the first frames ready.
        resync(0, Decoder::renewed);
        while (decoded_ == 0 && !finished_ && sent_ < kProbePackets) decodeMore();
        if (decoded_ == 0 && table_->length > 0) fail(kAudioFileInvalidFileError, "The audio data cannot be decoded.");
        // The decoder's layout once it has decoded (AAC states it in its frames), else the container's.
        const AVChannelLayout& layout = decoded_ > 0 ? codec_->ch_layout : par->ch_layout;
        if (uint32_t(layout.nb_channels) == channels_) channelBitmap_ = channelBitmapOf(layout);
    }

    uint32_t channelBitmap() const override { return channelBitmap_; }

    AudioStreamBasicDescription fileDescription() const override { return description_; }
    int64_t length() const override { return table_->length; }
    int64_t position() const override { return pendingStart_; }

    void seek(int64_t frame) override {
        frame = std::clamp<int64_t>(frame, 0, table_->length);
        if (frame == pendingStart_) return;
        const int64_t pendingEnd = pendingStart_ + int64_t(pendingFrames());
        if (frame > pendingStart_ && frame <= pendingEnd) {
            dropPending(size_t(frame - pendingStart_));
            return;
        }
        if (frame > pendingEnd && frame - pendingEnd <= kDecodeThroughFrames) {
            clearPending(frame);
            return;
        }
        // Playback's jumps forward keep the decoder; a read that goes back starts it afresh.
        resync(frame, frame < pendingStart_ ? Decoder::renewed : Decoder::flushed);
    }

    uint32_t read(float* const* channels, uint32_t frameCount) override {
        uint32_t done = 0;
        while (done < frameCount) {
            if (pendingFrames() == 0) {
                if (!finished_) {
                    decodeMore();
                    continue;
                }
                // What the data could not give is silence, so that reads keep the length's promise.
                const int64_t left = table_->length - pendingStart_;
                if (left <= 0) break;
                const auto n = uint32_t(std::min<int64_t>(frameCount - done, left));
                for (uint32_t c = 0; c < channels_; ++c) std::fill_n(channels[c] + done, n, 0.0f);
                pendingStart_ += n;
                done += n;
                continue;
            }
            // Never a frame past the length, whatever was decoded.
            const int64_t left = table_->length - pendingStart_;
            if (left <= 0) break;
            const auto n = uint32_t(std::min<int64_t>({int64_t(frameCount - done), int64_t(pendingFrames()), left}));
            for (uint32_t c = 0; c < channels_; ++c)
                std::memcpy(channels[c] + done, pending_[c].data() + pendingOffset_, n * sizeof(float));
            dropPending(n);
            done += n;
        }
        return done;
    }

    void write(const float* const*, uint32_t) override { fail(kAudioFileNotOpenError, "The file is open for reading."); }

    void close() override {
        codec_.reset();
        if (id_ && format_) OpenedFiles::shared().giveBack({path_, *id_, std::move(format_), stream_});
        format_.reset();
    }

private:
    using CodecPtr = std::unique_ptr<AVCodecContext, CodecDeleter>;

    // A decoder set up for this stream, in its first state.
    CodecPtr openDecoder(const AVCodec* codec, std::string* failure) const {
        const AVCodecParameters* par = format_->streams[stream_]->codecpar;
        CodecPtr context(ffmpeg().avcodec_alloc_context3(codec));
        if (!context || ffmpeg().avcodec_parameters_to_context(context.get(), par) < 0) {
            *failure = "The decoder cannot be set up.";
            return nullptr;
        }
        // Delay and padding are trimmed here, by the first pass's packet table, so that a seek
        // lands on the same frames a decode from the start gives.
        context->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        // A FLAC frame whose data fails its CRC is damage, given as silence, not decoded into noise.
        if (par->codec_id == AV_CODEC_ID_FLAC) context->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
        if (ffmpeg().avcodec_open2(context.get(), codec, nullptr) < 0) {
            *failure = std::string("The ") + ffmpeg().avcodec_get_name(par->codec_id) + " decoder cannot open this stream.";
            return nullptr;
        }
        return context;
    }

    // A flush keeps state that is no part of the stream: the AAC decoder's random state for
    // noise-substituted bands goes on from wherever the last decode left it. A new decoder starts
    // it afresh, so that a read after a seek is repeatable: the same frames read again give the same
    // samples. In those bands they are not a decode from the start's samples, whose random state has
    // run through every frame before; that is the format's nature (the export decodes from the start).
    void renewDecoder() {
        std::string failure;
        if (CodecPtr fresh = openDecoder(codec_->codec, &failure)) codec_ = std::move(fresh);
        else ffmpeg().avcodec_flush_buffers(codec_.get());
    }

    const std::vector<PacketEntry>& packets() const { return table_->packets; }

    size_t pendingFrames() const { return pending_.empty() ? 0 : pending_[0].size() - pendingOffset_; }

    void dropPending(size_t n) {
        pendingOffset_ += n;
        pendingStart_ += int64_t(n);
        if (pendingOffset_ == pending_[0].size()) {
            for (auto& p : pending_) p.clear();
            pendingOffset_ = 0;
        }
    }

    // Forgets what is decoded and hands out nothing before `frame`.
    void clearPending(int64_t frame) {
        for (auto& p : pending_) p.clear();
        pendingOffset_ = 0;
        pendingStart_ = frame;
    }

    int64_t samplesOf(int64_t duration) const {
        const AVRational tb = format_->streams[stream_]->time_base;
        return ffmpeg().av_rescale_q(duration, tb, AVRational{1, sampleRate_});
    }

    bool exactInSamples(int64_t duration) const {
        const AVRational tb = format_->streams[stream_]->time_base;
        return duration > 0 && (__int128(duration) * tb.num * sampleRate_) % tb.den == 0;
    }

    // Reads the next packet of our stream; false at the end (or on a read error, which ends the
    // stream the same way every time).
    bool nextPacket() {
        for (;;) {
            ffmpeg().av_packet_unref(packet_.get());
            if (ffmpeg().av_read_frame(format_.get(), packet_.get()) < 0) return false;
            if (packet_->stream_index == stream_) return true;
        }
    }

    static void readSkipSideData(const uint8_t* side, size_t size, PacketEntry& e) {
        if (!side || size < 10) return;
        auto le32 = [&](int at) { return int64_t(side[at]) | int64_t(side[at + 1]) << 8 | int64_t(side[at + 2]) << 16 | int64_t(side[at + 3]) << 24; };
        e.sideSkip = le32(0);
        e.sideDiscard = le32(4);
    }

    // The samples a packet of `duration` (in the stream's time base) holds, or -1 when the
    // container cannot tell. A time base coarser than a sample (Matroska counts milliseconds) cannot
    // state a fixed frame size exactly: for a codec whose every packet, the last too, decodes to that
    // size, a duration within one tick of it is that frame size, and so is the first packet's
    // unknown one. (A FLAC stream's last block is shorter than the others: decoding tells.)
    int64_t packetSamples(int64_t duration, bool first) const {
        if (exactInSamples(duration)) return samplesOf(duration);
        const AVCodecParameters* par = format_->streams[stream_]->codecpar;
        const AVCodecID id = par->codec_id;
        const bool fixedFrames = id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2 ||
                                 id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_AC3;
        const int64_t frameSize = fixedFrames ? par->frame_size : 0;
        const AVRational tb = format_->streams[stream_]->time_base;
        const bool coarse = tb.num > 0 && tb.den > 0 && __int128(tb.num) * sampleRate_ > tb.den;
        if (frameSize <= 0 || !coarse) return -1;
        if (duration <= 0) return first ? frameSize : -1;
        // |duration * tb - frameSize / rate| < tb, in units of 1 / (tb.den * rate).
        const __int128 stated = __int128(duration) * tb.num * sampleRate_, fixed = __int128(frameSize) * tb.den;
        const __int128 tick = __int128(tb.num) * sampleRate_;
        return (stated > fixed ? stated - fixed : fixed - stated) < tick ? frameSize : -1;
    }

    // First pass without decoding: the container's packet durations and trim side data. False when
    // a packet's duration is not a sample count or more than a packet can hold (then decoding
    // tells).
    bool scanPackets(PacketTable& t) {
        t.packets.clear();
        VorbisBlocks vorbis(ogg_ ? format_->streams[stream_]->codecpar : nullptr);
        while (nextPacket()) {
            // A chained Ogg file starts another stream after the first: the first alone is read.
            if (ogg_ && !t.packets.empty() && startsOggLink(*packet_)) {
                chained_ = true;
                break;
            }
            const int64_t samples = vorbis ? vorbis.samplesOf(*packet_) : packetSamples(packet_->duration, t.packets.empty());
            if (samples < 0 || samples > kMostSamplesPerPacket) return false;
            PacketEntry e;
            e.pos = packet_->pos;
            e.pts = packet_->pts;
            e.duration = int32_t(samples);
            size_t size = 0;
            const uint8_t* side = ffmpeg().av_packet_get_side_data(packet_.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
            readSkipSideData(side, size, e);
            // Ogg states the last packet's duration net of its end trim: the decoder makes both.
            if (ogg_ && !vorbis && e.sideDiscard > 0) e.duration = int32_t(std::min(samples + e.sideDiscard, kMostSamplesPerPacket));
            e.primingOnly = packet_->flags & AV_PKT_FLAG_DISCARD;
            t.packets.push_back(e);
        }
        int64_t startSkip = 0;
        if (!t.packets.empty() && t.packets[0].sideSkip < 0) {
            // Ogg places the stream's first sample by the first page's granule: what the first
            // packets decode to before it is dropped, as a decode from the start drops it.
            const int64_t firstPts = t.packets[0].pts;
            startSkip = ogg_ && firstPts != AV_NOPTS_VALUE && firstPts < 0 ? samplesOf(-firstPts) : decoderOwnSkip();
        }
        layOut(t, startSkip);
        return true;
    }

    // First pass from the container's sample table (MP4), without reading every packet: it holds
    // each packet's position and time, so durations follow from the times. The first and last
    // packets are read to take what the demuxer adds to them (the priming to skip, the last
    // packet's duration) and to check the table against them. False when the container has no
    // such table or the packets disagree with it (then reading them tells); the demuxer then stands
    // at the start again.
    bool scanIndex(PacketTable& t) {
        if (std::strncmp(format_->iformat->name, "mov", 3) != 0 ||
            ffmpeg().avformat_index_get_entries_count(format_->streams[stream_]) < kIndexChecked * 4)
            return false;
        if (readIndex(t)) return true;
        t.packets.clear();
        if (!reopen()) fail(kAudioFileInvalidFileError, "The file cannot be read from its start.");
        return false;
    }

    // The sample table into `t`, checked against the packets at both ends; false at a disagreement.
    bool readIndex(PacketTable& t) {
        AVStream* st = format_->streams[stream_];
        const int count = ffmpeg().avformat_index_get_entries_count(st);
        constexpr size_t kChecked = kIndexChecked;
        t.packets.assign(size_t(count), PacketEntry{});
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry* entry = ffmpeg().avformat_index_get_entry(st, i);
            if (!entry || entry->pos < 0 || entry->timestamp == AV_NOPTS_VALUE) return false;
            PacketEntry& e = t.packets[size_t(i)];
            e.pos = entry->pos;
            e.pts = entry->timestamp;
            e.primingOnly = entry->flags & AVINDEX_DISCARD_FRAME;
        }
        for (size_t i = 0; i + 1 < t.packets.size(); ++i) {
            const int64_t samples = packetSamples(t.packets[i + 1].pts - t.packets[i].pts, false);
            if (samples <= 0 || samples > kMostSamplesPerPacket) return false;
            t.packets[i].duration = int32_t(samples);
        }
        // The packet the demuxer holds must be entry `i`: then it gives the entry its side data
        // (and the last one its duration).
        const auto check = [&](size_t i) {
            PacketEntry& e = t.packets[i];
            if (packet_->pos != e.pos || packet_->pts != e.pts || bool(packet_->flags & AV_PKT_FLAG_DISCARD) != e.primingOnly)
                return false;
            const int64_t samples = packetSamples(packet_->duration, false);
            if (i + 1 == t.packets.size()) {
                if (samples <= 0 || samples > kMostSamplesPerPacket) return false;
                e.duration = int32_t(samples);
            } else if (samples != e.duration) {
                return false;
            }
            size_t size = 0;
            const uint8_t* side = ffmpeg().av_packet_get_side_data(packet_.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
            readSkipSideData(side, size, e);
            return true;
        };
        for (size_t i = 0; i < kChecked; ++i)
            if (!nextPacket() || !check(i)) return false;
        const size_t tail = t.packets.size() - kChecked;
        if (ffmpeg().av_seek_frame(format_.get(), stream_, t.packets[tail].pts, AVSEEK_FLAG_BACKWARD) < 0) return false;
        bool found = false;
        for (size_t passed = 0; !found && passed < 4 * kChecked; ++passed) {
            if (!nextPacket()) return false;
            found = packet_->pos == t.packets[tail].pos;
        }
        if (!found) return false;
        for (size_t i = tail; i < t.packets.size(); ++i)
            if ((i > tail && !nextPacket()) || !check(i)) return false;
        // Nothing after the last entry.
        if (nextPacket()) return false;
        layOut(t, t.packets[0].sideSkip >= 0 ? 0 : decoderOwnSkip());
        return true;
    }

    // The start skip a decoder applies by itself (Opus pre-skip from its header, when the container
    // states none): what it reports for the first frame of the stream.
    int64_t decoderOwnSkip() {
        int64_t skip = 0;
        // The decoder is fresh here: no flush, which would forget the skip it set up.
        if (!restart()) return 0;
        if (ffmpeg().avcodec_send_packet(codec_.get(), packet_.get()) >= 0 && ffmpeg().avcodec_receive_frame(codec_.get(), frame_.get()) == 0) {
            const AVFrameSideData* side = ffmpeg().av_frame_get_side_data(frame_.get(), AV_FRAME_DATA_SKIP_SAMPLES);
            PacketEntry e;
            if (side) readSkipSideData(side->data, side->size, e);
            skip = std::max<int64_t>(0, e.sideSkip);
            ffmpeg().av_frame_unref(frame_.get());
        }
        ffmpeg().avcodec_flush_buffers(codec_.get());
        return skip;
    }

    // Places every packet's kept samples on the output timeline, trimming as the decoder would.
    void layOut(PacketTable& t, int64_t decoderSkip) const {
        int64_t raw = 0, out = 0, carrySkip = decoderSkip;
        for (size_t i = 0; i < t.packets.size(); ++i) {
            PacketEntry& e = t.packets[i];
            if (flacFrames_) {
                // A frame placed past the last one leaves silence no longer than the frames the
                // bytes before it could hold: a header that numbers its first sample far ahead does
                // not make a tiny file hours long.
                const int64_t first = firstSampleOfFrame(t, i);
                if (first > out && e.pos >= 0 &&
                    first <= (e.pos + kFlacPositionSlack) / kLeastFlacFrameBytes * largestFlacBlock())
                    out = first;
            }
            e.rawStart = raw;
            e.outStart = out;
            if (e.sideSkip >= 0) carrySkip = e.sideSkip;
            e.discard = int32_t(std::clamp<int64_t>(e.sideDiscard, 0, e.duration));
            if (e.primingOnly) carrySkip = std::max<int64_t>(carrySkip, e.duration);
            // A start skip longer than one packet carries into the next.
            e.skip = int32_t(std::min<int64_t>(carrySkip, e.duration - e.discard));
            carrySkip -= e.skip;
            raw += e.duration;
            out += e.kept();
        }
        t.length = out;
        // Containers that state the stream's duration in samples (MP4's edit list) also trim the
        // padding after the last frame that no packet carries. (A chained Ogg file's duration is
        // its last stream's.)
        const AVStream* st = format_->streams[stream_];
        if (!chained_ && st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num == 1 && st->time_base.den == sampleRate_)
            t.length = std::min(t.length, st->duration);
    }

    // Where a raw FLAC frame's samples belong: its header numbers its first sample (the demuxer's
    // pts), so a frame after a damaged stretch goes where it was, the stretch between it and the
    // last good frame is silence, and everything after keeps its time. A number that the next frame
    // (or, for the last, the stream's stated length) does not confirm is not trusted (-1).
    int64_t firstSampleOfFrame(const PacketTable& t, size_t i) const {
        const PacketEntry& e = t.packets[i];
        if (e.pts == AV_NOPTS_VALUE || e.pts < 0 || e.duration <= 0) return -1;
        const int64_t first = samplesOf(e.pts);
        if (i + 1 < t.packets.size()) {
            const PacketEntry& next = t.packets[i + 1];
            return next.pts != AV_NOPTS_VALUE && samplesOf(next.pts) - first == e.duration ? first : -1;
        }
        const AVStream* st = format_->streams[stream_];
        return st->duration != AV_NOPTS_VALUE && samplesOf(st->duration) == first + e.duration ? first : -1;
    }

    // The largest block the FLAC stream's STREAMINFO allows, else the largest any FLAC frame holds.
    int64_t largestFlacBlock() const {
        const AVCodecParameters* par = format_->streams[stream_]->codecpar;
        const int64_t stated = par->extradata && par->extradata_size >= 34 ? (int64_t(par->extradata[2]) << 8) | par->extradata[3] : 0;
        return stated >= 16 ? stated : kLargestFlacBlock;
    }

    // First pass by decoding, for containers whose packets do not tell their sample counts.
    void scanByDecoding(PacketTable& t) {
        t.packets.clear();
        ffmpeg().avcodec_flush_buffers(codec_.get());
        if (!reopen()) fail(kAudioFileInvalidFileError, "The file cannot be read from its start.");
        auto collect = [&](PacketEntry* e) {
            while (ffmpeg().avcodec_receive_frame(codec_.get(), frame_.get()) == 0) {
                if (!e) continue;
                if (const AVFrameSideData* side = ffmpeg().av_frame_get_side_data(frame_.get(), AV_FRAME_DATA_SKIP_SAMPLES)) {
                    PacketEntry trims;
                    readSkipSideData(side->data, side->size, trims);
                    if (trims.sideSkip > 0) e->sideSkip = trims.sideSkip;
                    e->sideDiscard += trims.sideDiscard;
                }
                e->duration += frame_->nb_samples;
                ffmpeg().av_frame_unref(frame_.get());
            }
        };
        while (nextPacket()) {
            PacketEntry e;
            e.pos = packet_->pos;
            e.pts = packet_->pts;
            e.primingOnly = packet_->flags & AV_PKT_FLAG_DISCARD;
            ffmpeg().avcodec_send_packet(codec_.get(), packet_.get());
            collect(&e);
            t.packets.push_back(e);
        }
        ffmpeg().avcodec_send_packet(codec_.get(), nullptr);
        collect(t.packets.empty() ? nullptr : &t.packets.back());
        ffmpeg().avcodec_flush_buffers(codec_.get());
        layOut(t, 0);
    }

    // Opens the file again: the demuxer then stands before the first packet for certain.
    bool reopen() {
        FormatPtr again = openInput(format_.file(), path_, nullptr);
        if (!again || int(again->nb_streams) <= stream_ ||
            again->streams[stream_]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            return false;
        format_ = std::move(again);
        return true;
    }

    // Back to the first packet, which is then held in packet_.
    bool restart() {
        const AVStream* st = format_->streams[stream_];
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        if (packets()[0].pos >= 0 && ffmpeg().av_seek_frame(format_.get(), stream_, start, AVSEEK_FLAG_BACKWARD) >= 0 &&
            nextPacket() && packet_->pos == packets()[0].pos)
            return true;
        return reopen() && nextPacket();
    }

    // Asks the demuxer for a packet of the table; returns the one it delivers first (held in
    // packet_), or the table's size when that cannot be told.
    size_t seekTo(size_t packet) {
        const PacketEntry& e = packets()[packet];
        int rc = -1;
        if (seeksByTime_ && e.pts != AV_NOPTS_VALUE && e.pos >= 0)
            rc = ffmpeg().av_seek_frame(format_.get(), stream_, e.pts, AVSEEK_FLAG_BACKWARD);
        else if (!(format_->iformat->flags & AVFMT_NO_BYTE_SEEK) && e.pos >= 0)
            rc = ffmpeg().av_seek_frame(format_.get(), stream_, e.pos, AVSEEK_FLAG_BYTE);
        else if (e.pts != AV_NOPTS_VALUE && e.pos >= 0)
            rc = ffmpeg().av_seek_frame(format_.get(), stream_, e.pts, AVSEEK_FLAG_BACKWARD);
        // Packets the table does not know (a resync in the middle of a frame) are passed over.
        for (int passed = 0; rc >= 0 && passed < 64 && nextPacket(); ++passed) {
            const size_t at = table_->packetAt(packet_->pos);
            if (at < packets().size()) return at;
        }
        return packets().size();
    }

    // Positions the decoder a few packets before the one that holds `frame`, so that decoding from
    // there delivers exactly the frames a decode from the start gives.
    enum class Decoder { flushed, renewed };
    void resync(int64_t frame, Decoder decoder) {
        clearPending(frame);
        finished_ = false;
        draining_ = false;
        haveHeldPacket_ = false;
        if (decoder == Decoder::renewed) renewDecoder();
        else ffmpeg().avcodec_flush_buffers(codec_.get());
        size_t target = size_t(std::upper_bound(packets().begin(), packets().end(), frame,
                                                [](int64_t f, const PacketEntry& e) { return f < e.outStart; }) -
                               packets().begin());
        target = target ? target - 1 : 0;
        // Packets that only carry dropped samples sort at the same output frame: start before them.
        while (target > 0 && packets()[target - 1].outStart == packets()[target].outStart) --target;
        size_t first = target > kPrerollPackets ? target - kPrerollPackets : 0;
        while (first > 0 && packets()[target].rawStart - packets()[first].rawStart < prerollSamples_) --first;
        // Demuxers land near, not on, what they are asked for (MP4 and Matroska by their indexes);
        // too late leaves the decoder without its pre-roll, so ask further back until it is enough.
        size_t landed = packets().size();
        for (size_t back : {size_t(0), 4 * kPrerollPackets, 32 * kPrerollPackets, 256 * kPrerollPackets}) {
            if (first <= back) break;
            const size_t at = seekTo(first - back);
            if (at <= first) {
                landed = at;
                break;
            }
        }
        if (landed == packets().size()) {
            if (!restart()) {
                // The file went away under us: what cannot be read is silence.
                finished_ = true;
                return;
            }
            landed = 0;
        }
        haveHeldPacket_ = true;
        nextIndex_ = landed;
        mapIndex_ = landed;
        rawCursor_ = packets()[landed].rawStart;
    }

    // Decodes one step: takes a frame out of the decoder, or feeds it the next packet.
    void decodeMore() {
        const int rc = ffmpeg().avcodec_receive_frame(codec_.get(), frame_.get());
        if (rc == 0) {
            ++decoded_;
            convert();
            accept(convertedPtrs_, frame_->nb_samples);
            ffmpeg().av_frame_unref(frame_.get());
            return;
        }
        if (rc == AVERROR_EOF || (draining_ && rc == AVERROR(EAGAIN))) {
            finished_ = true;
            return;
        }
        // Any other failure belongs to damaged data: move on to the next packet.
        if (rc != AVERROR(EAGAIN)) ++errors_;
        if (draining_) {
            finished_ = true;
            return;
        }
        const bool have = haveHeldPacket_ || nextPacket();
        haveHeldPacket_ = false;
        if (!have || nextIndex_ >= packets().size()) {
            draining_ = true;
            ffmpeg().avcodec_send_packet(codec_.get(), nullptr);
            return;
        }
        const PacketEntry& e = packets()[nextIndex_++];
        ++sent_;
        // A decoder without delay has handed out everything of the earlier packets: a shortfall was
        // lost to damaged data and is silence.
        if (!delayed_ && rawCursor_ < e.rawStart) acceptSilence(e.rawStart - rawCursor_);
        const int sent = ffmpeg().avcodec_send_packet(codec_.get(), packet_.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            ++errors_;
            if (!delayed_) acceptSilence(e.rawEnd() - rawCursor_);
        }
    }

    void acceptSilence(int64_t samples) {
        if (samples <= 0) return;
        silence_.assign(size_t(std::min(samples, kSilenceChunk)), 0.0f);
        const std::vector<float*> zero(channels_, silence_.data());
        while (samples > 0) {
            const int64_t n = std::min(samples, kSilenceChunk);
            accept(zero, n);
            samples -= n;
        }
    }

    // Maps decoded samples (the decoder's next ones) to output frames through the packet table.
    void accept(const std::vector<float*>& data, int64_t samples) {
        int64_t used = 0;
        while (used < samples) {
            while (mapIndex_ < packets().size() && rawCursor_ >= packets()[mapIndex_].rawEnd()) ++mapIndex_;
            if (mapIndex_ >= packets().size()) return;  // more than the first pass saw: not ours to give
            const PacketEntry& e = packets()[mapIndex_];
            const int64_t span = std::min<int64_t>(samples - used, e.rawEnd() - rawCursor_);
            const int64_t keepFrom = std::max(rawCursor_, e.rawStart + e.skip);
            const int64_t keepTo = std::min(rawCursor_ + span, e.rawEnd() - e.discard);
            if (keepTo > keepFrom) deliver(e.outStart + (keepFrom - e.rawStart - e.skip), data, used + (keepFrom - rawCursor_), keepTo - keepFrom);
            rawCursor_ += span;
            used += span;
        }
    }

    void deliver(int64_t out, const std::vector<float*>& data, int64_t from, int64_t count) {
        const int64_t end = pendingStart_ + int64_t(pendingFrames());
        if (out + count <= end) return;
        if (out < end) {
            from += end - out;
            count -= end - out;
            out = end;
        }
        // Nothing at or past the length is kept, not even the silence before it.
        count = std::min(count, table_->length - out);
        if (count <= 0) return;
        if (out > end) fillTo(out);
        for (uint32_t c = 0; c < channels_; ++c) pending_[c].insert(pending_[c].end(), data[c] + from, data[c] + from + count);
    }

    void fillTo(int64_t out) {
        const int64_t end = pendingStart_ + int64_t(pendingFrames());
        if (out <= end) return;
        for (auto& p : pending_) p.insert(p.end(), size_t(out - end), 0.0f);
    }

    // The decoded frame as one float array per channel, scaled exactly as the integer depth says.
    void convert() {
        const int n = frame_->nb_samples;
        const int have = frame_->ch_layout.nb_channels;
        const auto fmt = AVSampleFormat(frame_->format);
        const bool planar = ffmpeg().av_sample_fmt_is_planar(fmt);
        const AVSampleFormat packed = ffmpeg().av_get_packed_sample_fmt(fmt);
        for (uint32_t c = 0; c < channels_; ++c) {
            auto& out = converted_[c];
            out.assign(size_t(std::max(n, 0)), 0.0f);
            if (int(c) >= have) continue;
            const uint8_t* base = planar ? frame_->extended_data[c] : frame_->extended_data[0];
            const int step = planar ? 1 : have;
            const int at = planar ? 0 : int(c);
            for (int i = 0; i < n; ++i) {
                const int k = i * step + at;
                switch (packed) {
                case AV_SAMPLE_FMT_FLT: out[i] = reinterpret_cast<const float*>(base)[k]; break;
                case AV_SAMPLE_FMT_DBL: out[i] = float(reinterpret_cast<const double*>(base)[k]); break;
                case AV_SAMPLE_FMT_S16: out[i] = float(reinterpret_cast<const int16_t*>(base)[k]) / 32768.0f; break;
                case AV_SAMPLE_FMT_S32: out[i] = float(double(reinterpret_cast<const int32_t*>(base)[k]) / 2147483648.0); break;
                case AV_SAMPLE_FMT_S64: out[i] = float(double(reinterpret_cast<const int64_t*>(base)[k]) / 9223372036854775808.0); break;
                case AV_SAMPLE_FMT_U8: out[i] = float(int(base[k]) - 128) / 128.0f; break;
                default: break;
                }
            }
        }
        for (uint32_t c = 0; c < channels_; ++c) convertedPtrs_[c] = converted_[c].data();
    }

    std::string path_;
    std::optional<FileVersion> id_;  // the file as it was when opened
    FormatPtr format_;
    int stream_;
    CodecPtr codec_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    AudioStreamBasicDescription description_;
    uint32_t channels_ = 0;
    uint32_t channelBitmap_ = 0;
    int sampleRate_ = 0;
    bool delayed_ = false;
    int64_t prerollSamples_ = 0;  // decoded before a seek target at least, besides kPrerollPackets
    // Matroska finds a block by its time through the file's cues, which lead to the cluster that
    // holds it; a block's byte position is no place to start reading (the demuxer resyncs at the
    // next cluster, past the block).
    bool seeksByTime_ = false;
    // Ogg times packets by its pages' granules: its first packet may start before the stream's
    // first sample, and its last packet's duration leaves out the samples trimmed at the end.
    bool ogg_ = false;
    bool flacFrames_ = false;  // a raw FLAC stream, whose frames number their samples
    bool chained_ = false;  // the file chains Ogg streams, of which the first is read

    std::shared_ptr<const PacketTable> table_;

    size_t nextIndex_ = 0;     // the packet the decoder gets next
    size_t mapIndex_ = 0;      // the packet the decoder's output is in
    int64_t rawCursor_ = 0;    // the decoder's next output sample
    bool haveHeldPacket_ = false;  // packet_ holds the packet nextIndex_ names, read but not sent
    bool draining_ = false;
    bool finished_ = false;
    int64_t decoded_ = 0;
    int64_t sent_ = 0;
    int64_t errors_ = 0;

    std::vector<std::vector<float>> pending_;  // decoded frames from pendingStart_ on
    size_t pendingOffset_ = 0;
    int64_t pendingStart_ = 0;
    std::vector<std::vector<float>> converted_;
    std::vector<float*> convertedPtrs_;
    std::vector<float> silence_;
};

}  // namespace

std::unique_ptr<AudioFileBackend> openFFmpegForReading(const std::string& path, std::string* failure) {
    // Without FFmpeg nothing here can tell what the file is: unsupported, with the reason.
    std::string missing;
    bool transient = false;
    if (!loadFFmpeg(&missing, &transient)) {
        if (transient) failForOpenFiles(EMFILE, "The file cannot be read", "FFmpeg cannot be loaded: " + missing);
        fail(kAudioFileUnsupportedFileTypeError, "The file cannot be read without FFmpeg, which cannot be loaded: " + missing + ".");
    }
    // The file is opened once, and its identity taken from what was opened: the demuxer reads that
    // descriptor, so a pass kept under the identity always describes the bytes it was made from.
    const std::shared_ptr<const OpenFile> file = openFile(path, failure);
    if (!file) return nullptr;
    const std::optional<FileVersion> id = file->identity();
    // The first pass is the same for every open of an unchanged file: made once, then shared. A
    // demuxer an earlier open left is taken over only with it, as it stands wherever that open
    // left it, not at the start a pass begins from.
    std::shared_ptr<const PacketTable> table = id ? OpenedFiles::shared().table(*id) : nullptr;
    if (table)
        if (std::optional<OpenedFiles::Demuxer> idle = OpenedFiles::shared().takeDemuxer(*id))
            return std::make_unique<FFmpegBackend>(path, std::move(idle->format), idle->stream, id, std::move(table));
    FormatPtr format = openInput(file, path, failure);
    if (!format) return nullptr;
    if (!recognised(format.get(), path)) {
        if (failure) *failure = "the content is not a known format";
        return nullptr;
    }
    const int stream = firstAudioStream(format.get());
    if (stream < 0) {
        if (failure) *failure = kNoAudioStream;
        return nullptr;
    }
    // A file written while it was being opened is read as it is now.
    if (table && file->identity() != id) table = nullptr;
    return std::make_unique<FFmpegBackend>(path, std::move(format), stream, id, std::move(table));
}

std::vector<AudioStreamBasicDescription> probeAudioStreams(const std::string& path) {
    std::vector<AudioStreamBasicDescription> found;
    if (!loadFFmpeg()) return found;
    std::shared_ptr<const OpenFile> file;
    try {
        file = openFile(path, nullptr);
    } catch (const NSErrorException&) {
        return found;
    }
    if (!file) return found;
    FormatPtr format = openInput(file, path, nullptr);
    if (!format || !recognised(format.get(), path)) return found;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const AudioStreamBasicDescription d = describe(par);
        if (d.mSampleRate > 0 && d.mChannelsPerFrame > 0) found.push_back(d);
    }
    return found;
}

}  // namespace platform::detail
