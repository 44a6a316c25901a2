#include "platform/media/SndfileBackend.h"

#include "platform/avfaudio/AVAudioChannelLayout.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/foundation/NSError.h"
#include "platform/foundation/OSLog.h"
#include "platform/media/ContainerMark.h"
#include "platform/media/FFmpegBackend.h"
#include "platform/media/PCMConverter.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::detail {

namespace {

constexpr uint32_t kChunkFrames = 4096;
// Frames per raw read or write of packed integer PCM.
constexpr uint32_t kRawChunkFrames = 16384;
constexpr uint32_t kPackFrames = 4096;

// Apple's flags for the source bit depth of lossless data (FLAC, ALAC).
uint32_t losslessDepthFlag(int subtype) {
    switch (subtype) {
    case SF_FORMAT_ALAC_16: case SF_FORMAT_PCM_16: return 1;
    case SF_FORMAT_ALAC_20: return 2;
    case SF_FORMAT_ALAC_24: case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_ALAC_32: case SF_FORMAT_PCM_32: return 4;
    default: return 0;
    }
}

AudioStreamBasicDescription pcm(double rate, uint32_t channels, uint32_t bits, AudioFormatFlags flags) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = flags | kAudioFormatFlagIsPacked;
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = bits;
    d.mFramesPerPacket = 1;
    d.mBytesPerFrame = channels * ((bits + 7) / 8);
    d.mBytesPerPacket = d.mBytesPerFrame;
    return d;
}

AudioStreamBasicDescription compressed(double rate, uint32_t channels, AudioFormatID id, uint32_t framesPerPacket,
                                       AudioFormatFlags flags = 0) {
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = id;
    d.mFormatFlags = flags;
    d.mChannelsPerFrame = channels;
    d.mFramesPerPacket = framesPerPacket;
    return d;
}

// The on-disk description of what libsndfile opened.
AudioStreamBasicDescription describe(SNDFILE* file, const SF_INFO& info) {
    const double rate = info.samplerate;
    const auto channels = uint32_t(info.channels);
    const int major = info.format & SF_FORMAT_TYPEMASK;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const bool swapped = sf_command(file, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
    const bool bigEndian = (std::endian::native == std::endian::little) == swapped;
    const AudioFormatFlags order = bigEndian ? kAudioFormatFlagIsBigEndian : 0;
    switch (subtype) {
    case SF_FORMAT_PCM_S8: return pcm(rate, channels, 8, kAudioFormatFlagIsSignedInteger);
    case SF_FORMAT_PCM_U8: return pcm(rate, channels, 8, 0);
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        if (major == SF_FORMAT_FLAC)
            return compressed(rate, channels, kAudioFormatFLAC, 0, losslessDepthFlag(subtype));
        return pcm(rate, channels, subtype == SF_FORMAT_PCM_16 ? 16 : subtype == SF_FORMAT_PCM_24 ? 24 : 32,
                   kAudioFormatFlagIsSignedInteger | order);
    case SF_FORMAT_FLOAT: return pcm(rate, channels, 32, kAudioFormatFlagIsFloat | order);
    case SF_FORMAT_DOUBLE: return pcm(rate, channels, 64, kAudioFormatFlagIsFloat | order);
    case SF_FORMAT_ALAC_16:
    case SF_FORMAT_ALAC_20:
    case SF_FORMAT_ALAC_24:
    case SF_FORMAT_ALAC_32:
        return compressed(rate, channels, kAudioFormatAppleLossless, 4096, losslessDepthFlag(subtype));
    case SF_FORMAT_VORBIS: return compressed(rate, channels, FourCC("vorb"), 0);
    case SF_FORMAT_OPUS: return compressed(rate, channels, kAudioFormatOpus, 960);
    case SF_FORMAT_ULAW: return compressed(rate, channels, FourCC("ulaw"), 1);
    case SF_FORMAT_ALAW: return compressed(rate, channels, FourCC("alaw"), 1);
    case SF_FORMAT_IMA_ADPCM: return compressed(rate, channels, FourCC("ima4"), 0);
    case SF_FORMAT_MS_ADPCM: return compressed(rate, channels, 0x6D730002, 0);
    case SF_FORMAT_GSM610: return compressed(rate, channels, FourCC("agsm"), 160);
    default: return compressed(rate, channels, FourCC("????"), 0);
    }
}

// Data libsndfile decodes to float natively; everything else is read as left-justified integers.
bool readsAsFloat(int subtype) {
    switch (subtype) {
    case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE: case SF_FORMAT_VORBIS: case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I: case SF_FORMAT_MPEG_LAYER_II: case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default: return false;
    }
}

// The positions libsndfile read for the channels (a WAVE channel mask, a CAF or AIFF channel
// layout) as a channel bitmap; 0 when it names none, or names them in another order than the
// bitmap's or with a position the bitmap has no bit for.
uint32_t channelBitmapOf(SNDFILE* file, int channels) {
    if (channels <= 0) return 0;
    std::vector<int> map(size_t(channels), SF_CHANNEL_MAP_INVALID);
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))) != SF_TRUE) return 0;
    uint32_t bitmap = 0;
    for (const int position : map) {
        uint32_t bit = 0;
        switch (position) {
        case SF_CHANNEL_MAP_LEFT: case SF_CHANNEL_MAP_FRONT_LEFT: bit = kAudioChannelBit_Left; break;
        case SF_CHANNEL_MAP_RIGHT: case SF_CHANNEL_MAP_FRONT_RIGHT: bit = kAudioChannelBit_Right; break;
        case SF_CHANNEL_MAP_CENTER: case SF_CHANNEL_MAP_FRONT_CENTER: bit = kAudioChannelBit_Center; break;
        case SF_CHANNEL_MAP_LFE: bit = kAudioChannelBit_LFEScreen; break;
        case SF_CHANNEL_MAP_REAR_LEFT: bit = kAudioChannelBit_LeftSurround; break;
        case SF_CHANNEL_MAP_REAR_RIGHT: bit = kAudioChannelBit_RightSurround; break;
        case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER: bit = kAudioChannelBit_LeftCenter; break;
        case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER: bit = kAudioChannelBit_RightCenter; break;
        case SF_CHANNEL_MAP_REAR_CENTER: bit = kAudioChannelBit_CenterSurround; break;
        case SF_CHANNEL_MAP_SIDE_LEFT: bit = kAudioChannelBit_LeftSurroundDirect; break;
        case SF_CHANNEL_MAP_SIDE_RIGHT: bit = kAudioChannelBit_RightSurroundDirect; break;
        case SF_CHANNEL_MAP_TOP_CENTER: bit = kAudioChannelBit_TopCenterSurround; break;
        case SF_CHANNEL_MAP_TOP_FRONT_LEFT: bit = kAudioChannelBit_VerticalHeightLeft; break;
        case SF_CHANNEL_MAP_TOP_FRONT_CENTER: bit = kAudioChannelBit_VerticalHeightCenter; break;
        case SF_CHANNEL_MAP_TOP_FRONT_RIGHT: bit = kAudioChannelBit_VerticalHeightRight; break;
        case SF_CHANNEL_MAP_TOP_REAR_LEFT: bit = kAudioChannelBit_TopBackLeft; break;
        case SF_CHANNEL_MAP_TOP_REAR_CENTER: bit = kAudioChannelBit_TopBackCenter; break;
        case SF_CHANNEL_MAP_TOP_REAR_RIGHT: bit = kAudioChannelBit_TopBackRight; break;
        default: return 0;
        }
        if (bit <= bitmap) return 0;  // out of the bitmap's order, or twice
        bitmap |= bit;
    }
    return bitmap;
}

[[noreturn]] void fail(OSStatus status, const std::string& text) {
    throw NSErrorException(makeOSStatusError(status, text));
}

// A write libsndfile could not complete, with the system's reason (errno, cleared before the write).
[[noreturn]] void failWrite(SNDFILE* file) {
    const int error = errno;
    throw NSErrorException(makeWriteError(error, kAudioFileUnspecifiedError,
                                          std::string("The file cannot be written: ") + sf_strerror(file)));
}

std::unique_ptr<AudioFileBackend> readPastDamage(const std::string& path, const struct stat& file,
                                                 const AudioStreamBasicDescription& format, int64_t decodable,
                                                 int64_t claimed);

class SndfileBackend final : public AudioFileBackend {
public:
    SndfileBackend(SNDFILE* file, const SF_INFO& info, AudioStreamBasicDescription description, bool writing)
        : file_(file), description_(description), writing_(writing),
          channels_(uint32_t(info.channels)), length_(writing ? 0 : info.frames) {
        const int subtype = info.format & SF_FORMAT_SUBMASK;
        asFloat_ = readsAsFloat(subtype);
        if (!writing) channelBitmap_ = channelBitmapOf(file, info.channels);
        preparePacking(info);
    }
    ~SndfileBackend() override { close(); }

    AudioStreamBasicDescription fileDescription() const override { return description_; }
    uint32_t channelBitmap() const override { return channelBitmap_; }
    int64_t length() const override { return resumed_ ? resumed_->length() : length_; }
    int64_t position() const override { return resumed_ ? resumed_->position() : position_; }

    // A FLAC file read from `path`, opened as `file`: damage met in a read is read past.
    void resumePastDamage(const std::string& path, const struct stat& file) {
        path_ = path;
        opened_ = file;
        resumesPastDamage_ = true;
    }

    void seek(int64_t frame) override {
        if (resumed_) return resumed_->seek(frame);
        frame = std::clamp<int64_t>(frame, 0, length_);
        if (frame == position_) return;
        if (writing_) {
            if (sf_seek(file_, frame, SEEK_SET | SFM_WRITE) < 0) fail(kAudioFileUnspecifiedError, "The file cannot seek to that frame.");
            position_ = frame;
            return;
        }
        // What libsndfile reads (PCM, FLAC, block-coded ADPCM and GSM) it seeks to exactly; Ogg,
        // whose decoders overlap blocks, is FFmpeg's.
        if (sf_seek(file_, frame, SEEK_SET) < 0) fail(kAudioFileInvalidFileError, "The file cannot seek to that frame.");
        position_ = frame;
    }

    uint32_t read(float* const* channels, uint32_t frameCount) override {
        if (resumed_) return resumed_->read(channels, frameCount);
        uint32_t done = 0;
        while (done < frameCount && position_ < length_) {
            const auto want = sf_count_t(std::min<int64_t>({int64_t(frameCount - done), chunkFrames(), length_ - position_}));
            sf_count_t got;
            if (packer_) {
                // Read the data chunk's own bytes in one piece and unpack them ourselves: integer
                // samples scale exactly (÷ 2^(bits−1)) and large reads take few system calls.
                // The chunk grows to the reads asked for: a player's reader asks a few thousand
                // frames at a time, and thousands of files open at once each keep only that.
                if (raw_.size() < size_t(want) * description_.mBytesPerFrame) raw_.resize(size_t(want) * description_.mBytesPerFrame);
                const auto bytes = sf_read_raw(file_, raw_.data(), want * description_.mBytesPerFrame);
                got = bytes / sf_count_t(description_.mBytesPerFrame);
                if (got > 0) {
                    AudioBufferList in{};
                    in.mNumberBuffers = 1;
                    in.mBuffers[0] = {channels_, uint32_t(got * description_.mBytesPerFrame), raw_.data()};
                    AudioBufferList* out = reinterpret_cast<AudioBufferList*>(inList_.data());
                    for (uint32_t c = 0; c < channels_; ++c) {
                        out->mBuffers[c].mData = channels[c] + done;
                        out->mBuffers[c].mDataByteSize = uint32_t(got) * sizeof(float);
                    }
                    if (packer_->convert(&in, size_t(got), out, size_t(got)) != size_t(got))
                        fail(kAudioFileUnspecifiedError, "The samples cannot be unpacked.");
                }
            } else if (asFloat_) {
                floats_.resize(size_t(want) * channels_);
                got = sf_readf_float(file_, floats_.data(), want);
                for (uint32_t c = 0; c < channels_; ++c) {
                    float* out = channels[c] + done;
                    for (sf_count_t i = 0; i < got; ++i) out[i] = floats_[size_t(i) * channels_ + c];
                }
            } else {
                ints_.resize(size_t(want) * channels_);
                got = sf_readf_int(file_, ints_.data(), want);
                // libsndfile left-justifies every integer depth in 32 bits, so one exact scale serves all.
                for (uint32_t c = 0; c < channels_; ++c) {
                    float* out = channels[c] + done;
                    for (sf_count_t i = 0; i < got; ++i)
                        out[i] = float(double(ints_[size_t(i) * channels_ + c]) / 2147483648.0);
                }
            }
            if (got <= 0) {
                // Damage: the reader that finds the next good frame goes on from here, with the
                // frames after it where they belong. Without one, the file ends here.
                if (resumesPastDamage_ && (resumed_ = readPastDamage(path_, opened_, description_, position_, length_))) {
                    resumed_->seek(position_);
                    std::vector<float*> rest(channels, channels + channels_);
                    for (float*& channel : rest) channel += done;
                    return done + resumed_->read(rest.data(), frameCount - done);
                }
                length_ = position_;
                break;
            }
            position_ += got;
            done += uint32_t(got);
        }
        return done;
    }

    bool readsRaw() const override { return packer_ && !writing_; }

    uint32_t readRaw(void* bytes, uint32_t frameCount) override {
        if (!readsRaw()) return 0;
        const auto want = sf_count_t(std::min<int64_t>(frameCount, length_ - position_));
        if (want <= 0) return 0;
        const sf_count_t got = sf_read_raw(file_, bytes, want * description_.mBytesPerFrame) / description_.mBytesPerFrame;
        if (got <= 0) {
            // The header promised frames the data does not hold: the file ends here.
            length_ = position_;
            return 0;
        }
        position_ += got;
        return uint32_t(got);
    }

    void write(const float* const* channels, uint32_t frameCount) override {
        uint32_t done = 0;
        while (done < frameCount) {
            // Float writes keep their pieces: libsndfile tracks the PEAK chunk's values piece by piece.
            const uint32_t n = std::min(frameCount - done, uint32_t(chunkFrames()));
            sf_count_t put;
            errno = 0;
            if (packer_) {
                // Pack the frames into the file's own byte layout and hand them over in one piece:
                // libsndfile's converting writes go out in small blocks, a system call each.
                AudioBufferList* in = reinterpret_cast<AudioBufferList*>(inList_.data());
                for (uint32_t c = 0; c < channels_; ++c) {
                    in->mBuffers[c].mData = const_cast<float*>(channels[c] + done);
                    in->mBuffers[c].mDataByteSize = n * sizeof(float);
                }
                AudioBufferList out{};
                out.mNumberBuffers = 1;
                out.mBuffers[0] = {channels_, uint32_t(raw_.size()), raw_.data()};
                const size_t packed = packer_->convert(in, n, &out, n);
                const auto bytes = sf_count_t(packed) * description_.mBytesPerFrame;
                put = packed == n && sf_write_raw(file_, raw_.data(), bytes) == bytes ? sf_count_t(n) : 0;
            } else {
                // Float files; integer files always get a packer above.
                floats_.resize(size_t(n) * channels_);
                interleave(channels, done, n);
                put = sf_writef_float(file_, floats_.data(), n);
            }
            if (put != sf_count_t(n)) failWrite(file_);
            done += n;
            position_ += n;
            length_ = std::max(length_, position_);
        }
        // Keep the header true after every write, so a reader opening the file meanwhile sees every
        // frame. Once per call rather than per chunk: each update costs a few system calls.
        if (frameCount > 0) sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    }

    bool writeRaw(const void* bytes, uint32_t frameCount) override {
        // Only files whose samples we pack ourselves have a byte layout we know for certain.
        if (!packer_ || !writing_) return false;
        const auto size = sf_count_t(frameCount) * description_.mBytesPerFrame;
        errno = 0;
        if (frameCount > 0 && sf_write_raw(file_, bytes, size) != size) failWrite(file_);
        position_ += frameCount;
        length_ = std::max(length_, position_);
        if (frameCount > 0) sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        return true;
    }

    void skipSyncOnClose() override { syncOnClose_ = false; }

    void close() override {
        if (resumed_) resumed_->close();
        if (!file_) return;
        if (writing_ && syncOnClose_) sf_write_sync(file_);
        sf_close(file_);
        file_ = nullptr;
    }

private:
    // Frames [from, from + n) of every channel into floats_, frame by frame.
    void interleave(const float* const* channels, uint32_t from, uint32_t n) {
        float* out = floats_.data();
        if (channels_ == 2) {
            // Stereo, the common case, in one pass the compiler can vectorise.
            const float* left = channels[0] + from;
            const float* right = channels[1] + from;
            for (uint32_t i = 0; i < n; ++i) {
                out[2 * i] = left[i];
                out[2 * i + 1] = right[i];
            }
            return;
        }
        for (uint32_t c = 0; c < channels_; ++c)
            for (uint32_t i = 0; i < n; ++i) out[size_t(i) * channels_ + c] = channels[c][from + i];
    }

    int64_t chunkFrames() const { return packer_ ? kRawChunkFrames : kChunkFrames; }

    // Raw reads and writes need the exact byte layout of the data chunk: packed integer PCM whose description
    // libsndfile confirms. Float files keep libsndfile's own writes, which also keep their PEAK chunk
    // true. Anything else keeps libsndfile's converting writes.
    void preparePacking(const SF_INFO& info) {
        const int subtype = info.format & SF_FORMAT_SUBMASK;
        const bool plainPCM = subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_16 ||
                              subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32;
        if (!plainPCM || description_.mFormatID != kAudioFormatLinearPCM || description_.mBytesPerFrame == 0 ||
            (description_.mFormatFlags & kAudioFormatFlagIsNonInterleaved))
            return;
        AudioStreamBasicDescription floats = description_;
        floats.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
        floats.mBitsPerChannel = 32;
        floats.mBytesPerFrame = floats.mBytesPerPacket = 4;
        // The packer converts a chunk in pieces of kPackFrames, holding no more than that.
        auto packer = writing_ ? std::make_unique<PCMConverter>(floats, description_, kPackFrames)
                               : std::make_unique<PCMConverter>(description_, floats, kPackFrames);
        if (!packer->isValid() || packer->resamples()) return;
        packer_ = std::move(packer);
        if (writing_) raw_.resize(size_t(kRawChunkFrames) * description_.mBytesPerFrame);
        inList_.resize(AudioBufferListSize(channels_));
        reinterpret_cast<AudioBufferList*>(inList_.data())->mNumberBuffers = channels_;
        for (uint32_t c = 0; c < channels_; ++c) reinterpret_cast<AudioBufferList*>(inList_.data())->mBuffers[c].mNumberChannels = 1;
    }

    SNDFILE* file_;
    AudioStreamBasicDescription description_;
    bool writing_;
    bool syncOnClose_ = true;
    uint32_t channels_;
    uint32_t channelBitmap_ = 0;
    bool resumesPastDamage_ = false;
    std::string path_;
    struct stat opened_ {};
    std::unique_ptr<AudioFileBackend> resumed_;  // reads everything once damage was met
    int64_t length_;
    int64_t position_ = 0;
    bool asFloat_ = false;
    std::vector<float> floats_;
    std::vector<int32_t> ints_;
    std::unique_ptr<PCMConverter> packer_;
    std::vector<unsigned char> raw_;
    std::vector<unsigned char> inList_;
};

// Opens `path` for reading without blocking in the open: a pipe or a device put in a file's place
// is refused rather than waited on. Null with errno set.
SNDFILE* openForReading(const std::string& path, SF_INFO& info, struct stat* opened = nullptr) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) return nullptr;
    struct stat local {};
    struct stat& status = opened ? *opened : local;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return sf_open_fd(descriptor, SFM_READ, &info, SF_TRUE);  // closes the descriptor on failure too
}

// Compressed data states its length in a header that a cut file no longer fulfils: when the last
// frame cannot be read, or the length is more than `most` (what the file's bytes can hold), count
// the frames that can. Each check has its own handle, as a failed seek can leave a decoder unusable.
sf_count_t framesThatDecode(const std::string& path, const SF_INFO& claimed, sf_count_t most) {
    if (claimed.frames == 0) return 0;
    auto readable = [&](auto&& use) {
        SF_INFO info{};
        SNDFILE* file = openForReading(path, info);
        if (!file) return sf_count_t(0);
        std::vector<float> chunk(size_t(info.channels) * kChunkFrames);
        const sf_count_t result = use(file, chunk);
        sf_close(file);
        return result;
    };
    const sf_count_t last = claimed.frames > most ? 0 : readable([&](SNDFILE* file, std::vector<float>& chunk) {
        return sf_count_t(sf_seek(file, claimed.frames - 1, SEEK_SET) == claimed.frames - 1 &&
                          sf_readf_float(file, chunk.data(), 1) == 1);
    });
    if (last) return claimed.frames;
    return readable([&](SNDFILE* file, std::vector<float>& chunk) {
        sf_count_t count = 0, got;
        while ((got = sf_readf_float(file, chunk.data(), kChunkFrames)) > 0) count += got;
        return std::min(count, claimed.frames);
    });
}

// libsndfile's FLAC reader ends at the first frame it cannot decode. Each FLAC frame starts with a
// sync code and checks its header and its data by CRC, so a decoder can find the next good frame
// and go on, as FFmpeg's does, which also places each frame at the sample its header numbers: a
// damaged stretch in the middle of a file then costs that stretch, not the rest, and the frames
// after it keep their time. FFmpeg's reader of `path` (still the file opened as `file`) is taken
// when it gives more than the `decodable` frames (not for a file merely cut short), and the damage
// is logged once per file.
std::unique_ptr<AudioFileBackend> readPastDamage(const std::string& path, const struct stat& file,
                                                 const AudioStreamBasicDescription& format, int64_t decodable,
                                                 int64_t claimed) {
    std::unique_ptr<AudioFileBackend> resumed;
    try {
        resumed = openFFmpegForReading(path, nullptr);
    } catch (const NSErrorException&) {
        return nullptr;  // no FFmpeg, or no descriptor left: libsndfile's frames are what there is
    }
    struct stat now {};
    // Its frames go into the buffers sized for libsndfile's reading of the file: the same channels
    // at the same rate, or none of them.
    if (!resumed || resumed->fileDescription().mChannelsPerFrame != format.mChannelsPerFrame ||
        resumed->fileDescription().mSampleRate != format.mSampleRate || resumed->length() <= decodable || ::stat(path.c_str(), &now) != 0 || now.st_dev != file.st_dev ||
        now.st_ino != file.st_ino || now.st_size != file.st_size)
        return nullptr;
    static std::mutex mutex;
    static std::set<std::string> named;
    std::lock_guard lock(mutex);
    if (named.insert(path).second)
        os_log(OSLog{"platform", "AudioFile"}, OSLogType::error,
               "The FLAC file " + path + " is damaged after frame " + std::to_string(decodable) + " of the " +
                   std::to_string(claimed) + " its header states: reading resumes at its next good frame, " +
                   std::to_string(resumed->length()) + " frames in all");
    return resumed;
}

}  // namespace

std::unique_ptr<AudioFileBackend> openSndfileForReading(const std::string& path, std::string* failure) {
    // libsndfile also guesses from the extension and probes MPEG audio noisily: content decides
    // here, and FFmpeg takes everything else.
    if (containerMarkOf(path) != ContainerMark::sndfile) {
        if (failure) *failure = "not a container libsndfile reads";
        return nullptr;
    }
    SF_INFO info{};
    struct stat opened {};
    SNDFILE* file = openForReading(path, info, &opened);
    if (!file) {
        if (failure) *failure = sf_strerror(nullptr);
        return nullptr;
    }
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major == SF_FORMAT_MPEG || info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
        if (failure) *failure = major == SF_FORMAT_MPEG ? "MPEG audio" : "no audio in the file";
        sf_close(file);
        return nullptr;
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const bool plainPCM = subtype == SF_FORMAT_PCM_S8 || subtype == SF_FORMAT_PCM_U8 || subtype == SF_FORMAT_PCM_16 ||
                          subtype == SF_FORMAT_PCM_24 || subtype == SF_FORMAT_PCM_32 || subtype == SF_FORMAT_FLOAT ||
                          subtype == SF_FORMAT_DOUBLE;
    const AudioStreamBasicDescription description = describe(file, info);
    // libsndfile already bounds uncompressed data by the file's size.
    if (!plainPCM || major == SF_FORMAT_FLAC) {
        const sf_count_t claimed = info.frames;
        // A FLAC frame's header numbers its samples, and a seek to the last the header states
        // finds a frame that numbers itself there: a small file may claim days.
        const sf_count_t most = major == SF_FORMAT_FLAC
                                    ? sf_count_t((int64_t(opened.st_size) / kLeastFlacFrameBytes + 1) * kLargestFlacBlock)
                                    : claimed;
        info.frames = framesThatDecode(path, info, most);
        if (major == SF_FORMAT_FLAC && info.frames < claimed) {
            if (auto resumed = readPastDamage(path, opened, description, info.frames, claimed)) {
                sf_close(file);
                return resumed;
            }
        }
    }
    auto backend = std::make_unique<SndfileBackend>(file, info, description, false);
    if (major == SF_FORMAT_FLAC) backend->resumePastDamage(path, opened);
    return backend;
}

std::unique_ptr<AudioFileBackend> createSndfileForWriting(const std::string& path, SndfileContainer container,
                                                          const AudioStreamBasicDescription& format, int descriptor) {
    struct Owned {
        int descriptor;
        ~Owned() {
            if (descriptor >= 0) ::close(descriptor);
        }
    } owned{descriptor};
    const bool isFloat = format.mFormatFlags & kAudioFormatFlagIsFloat;
    const uint32_t bits = format.mBitsPerChannel;
    int subtype = 0;
    if (isFloat) subtype = bits == 32 ? SF_FORMAT_FLOAT : bits == 64 ? SF_FORMAT_DOUBLE : 0;
    else if (bits == 8) subtype = container == SndfileContainer::wav ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
    else subtype = bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24 : bits == 32 ? SF_FORMAT_PCM_32 : 0;
    if (!subtype) fail(kAudioFileUnsupportedDataFormatError, "The settings describe no writable sample type.");

    int major = SF_FORMAT_CAF;
    int endian = SF_ENDIAN_FILE;
    switch (container) {
    case SndfileContainer::caf:
        endian = (format.mFormatFlags & kAudioFormatFlagIsBigEndian) ? SF_ENDIAN_BIG : SF_ENDIAN_LITTLE;
        break;
    case SndfileContainer::wav: major = SF_FORMAT_WAV; break;
    // AIFF holds big-endian integers; floats make libsndfile write the AIFC form.
    case SndfileContainer::aiff: major = SF_FORMAT_AIFF; break;
    // libsndfile writes the AIFC form for little-endian ('sowt') integers and for floats.
    case SndfileContainer::aifc: major = SF_FORMAT_AIFF; endian = isFloat ? SF_ENDIAN_FILE : SF_ENDIAN_LITTLE; break;
    // NeXT/Sun audio is big-endian.
    case SndfileContainer::au: major = SF_FORMAT_AU; break;
    }
    if (bits == 8) endian = SF_ENDIAN_FILE;

    SF_INFO info{};
    info.samplerate = int(std::lround(format.mSampleRate));
    info.channels = int(format.mChannelsPerFrame);
    info.format = major | subtype | endian;
    if (info.samplerate <= 0 || double(info.samplerate) != format.mSampleRate || info.channels <= 0 || !sf_format_check(&info))
        fail(kAudioFileUnsupportedDataFormatError, "The settings describe no format this file type can hold.");

    SNDFILE* file = nullptr;
    if (descriptor >= 0) {
        errno = 0;
        owned.descriptor = -1;  // libsndfile closes it from here on, also when it fails
        file = sf_open_fd(descriptor, SFM_WRITE, &info, SF_TRUE);
    } else {
        const std::filesystem::path target(path);
        std::error_code ec;
        const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
        if (!std::filesystem::is_directory(folder, ec))
            fail(kAudioFileFileNotFoundError, "The folder \"" + folder.string() + "\" does not exist.");
        if (std::filesystem::is_directory(target, ec))
            fail(kAudioFilePermissionsError, "\"" + path + "\" is a folder.");
        errno = 0;
        file = sf_open(path.c_str(), SFM_WRITE, &info);
    }
    if (!file) {
        const int err = errno;
        const std::string why = sf_strerror(nullptr);
        // Causes no file-layer code names (too many open files, a read-only disk) go as the system's own.
        if (err == EMFILE || err == ENFILE || err == EROFS)
            throw NSErrorException(makeWriteError(err, kAudioFileUnspecifiedError, "The file \"" + path + "\" cannot be created: " + why));
        fail(err == EACCES || err == EPERM ? kAudioFilePermissionsError : kAudioFileUnspecifiedError,
             "The file \"" + path + "\" cannot be created: " + why);
    }

    return std::make_unique<SndfileBackend>(file, info, describe(file, info), true);
}

}  // namespace platform::detail
