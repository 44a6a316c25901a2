/*
 * Records a node's output into an audio file through a tap on one of its buses. The constructor
 * opens a writing file at the given file's URL with that file's settings. record() installs the
 * tap, and each tapped buffer goes to process(), which writes it under fileMutex_ and calls stop()
 * once durationToRecord() is reached. stop() removes the tap, and reset() deletes and recreates
 * the file. Temp files made by createTempFile() are tracked in one process-wide list guarded by
 * its own mutex until removeTempFiles() deletes them.
 */
#include "Sonora/Taps/NodeRecorder.h"

#include "Sonora/Internals/Settings/Settings.h"
#include "Sonora/Internals/Utilities/Log.h"
#include "platform/avfaudio/AVAudioNode.h"
#include "platform/foundation/UUID.h"

#include <filesystem>
#include <thread>

namespace sonora {

namespace {
std::mutex& tempFilesMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<platform::URL>& tempFileList() {
    static std::vector<platform::URL> list;
    return list;
}
bool fileExists(const platform::URL& url) {
    std::error_code ec;
    return std::filesystem::exists(url.filePath(), ec);
}
}  // namespace

NodeRecorder::NodeRecorder(std::shared_ptr<Node> node, std::shared_ptr<platform::AVAudioFile> file, int64_t bus)
    : node_(std::move(node)), recordBufferDuration_(16384.0 / Settings::audioFormat().sampleRate()) {
    if (!file) {
        Log({"Error, no file to write to"});
        return;
    }
    const platform::URL url = file->url();
    const auto settings = file->fileFormat().settings();
    try {
        // Opening for writing recreates the file at the same URL; a failure is logged and
        // rethrown, and bus_ is only set after success.
        internalAudioFile_ = platform::AVAudioFile::forWriting(url, settings);
    } catch (const platform::NSErrorException&) {
        Log({"Error: cannot write to", url});
        throw;
    }
    bus_ = bus;
}

double NodeRecorder::recordedDuration() const {
    std::lock_guard lock(fileMutex_);
    if (!internalAudioFile_) return 0;
    // Seconds are frames over the file's rate: 88200 frames at 44100 Hz give 2.0.
    return double(internalAudioFile_->length()) / internalAudioFile_->fileFormat().sampleRate();
}

std::shared_ptr<platform::AVAudioFile> NodeRecorder::audioFile() const {
    // Only the URL is read under the lock, so opening the separate reading handle does not hold
    // fileMutex_.
    platform::URL url;
    {
        std::lock_guard lock(fileMutex_);
        if (!internalAudioFile_) return nullptr;
        url = internalAudioFile_->url();
    }
    try {
        return platform::AVAudioFile::forReading(url);
    } catch (const platform::NSErrorException& e) {
        Log({"Error, Cannot create internal audio file for reading: " + e.error().localizedDescription});
        return nullptr;
    }
}

std::shared_ptr<platform::AVAudioFile> NodeRecorder::createTempFile() {
    const std::string name = platform::UUIDString() + ".caf";
    const platform::URL url = platform::URL::fileURLWithPath((std::filesystem::temp_directory_path() / name).string());
    auto settings = Settings::audioFormat().settings();
    // A value of 0 asks for interleaved samples.
    settings[platform::AVLinearPCMIsNonInterleaved] = 0;
    Log({"Creating temp file at", url});
    try {
        auto file = platform::AVAudioFile::forWriting(url, settings, platform::AVAudioCommonFormat::pcmFormatFloat32, true);
        // The URL is registered only when creating the file succeeded.
        std::lock_guard lock(tempFilesMutex());
        tempFileList().push_back(url);
        return file;
    } catch (const platform::NSErrorException&) {
        return nullptr;
    }
}

std::vector<platform::URL> NodeRecorder::tempFiles() {
    std::lock_guard lock(tempFilesMutex());
    return tempFileList();
}

void NodeRecorder::removeTempFiles() {
    std::vector<platform::URL> list;
    {
        std::lock_guard lock(tempFilesMutex());
        // Swapping empties the shared list under the lock, so files are deleted without holding
        // it.
        list.swap(tempFileList());
    }
    for (const auto& url : list) {
        std::error_code ec;
        std::filesystem::remove(url.filePath(), ec);
        Log({"𝗫 Deleted tmp file at", url});
    }
}

void NodeRecorder::record() {
    if (isRecording()) {
        Log({"Warning: already recording"});
        return;
    }
    std::string formatText = "nil";
    {
        std::lock_guard lock(fileMutex_);
        // If the file has vanished from disk, for example after removeTempFiles(), recording moves
        // to a fresh temp file with that temp file's settings.
        if (internalAudioFile_ && !fileExists(internalAudioFile_->url())) {
            if (auto temp = createTempFile())
                internalAudioFile_ = platform::AVAudioFile::forWriting(temp->url(), temp->fileFormat().settings());
        }
        if (internalAudioFile_) formatText = internalAudioFile_->processingFormat().description();
    }
    const uint32_t tapSize = Settings::samplesCount(Settings::recordingBufferLength());
    // The flag is raised before the engine check and lowered again when there is no engine to tap.
    isRecording_.store(true, std::memory_order_release);
    Log({"⏺ Recording using format", formatText});
    const auto avNode = node_ ? node_->avAudioNode() : nullptr;
    if (!avNode || !avNode->engine()) {
        Log({"🛑 Error: Error recording. Input node '" + (node_ ? node_->typeName() : std::string("nil")) + "' has no engine."});
        isRecording_.store(false, std::memory_order_release);
        return;
    }
    // The block keeps the recorder alive while the tap is installed.
    std::shared_ptr<NodeRecorder> self = weak_from_this().lock();
    NodeRecorder* raw = this;
    avNode->installTapOnBus(platform::AVAudioNodeBus(bus_), tapSize, recordFormat,
                            [self, raw](const std::shared_ptr<platform::AVAudioPCMBuffer>& buffer, const platform::AVAudioTime& time) {
                                raw->process(*buffer, time);
                            });
}

void NodeRecorder::process(const platform::AVAudioPCMBuffer& buffer, const platform::AVAudioTime&) {
    bool reached = false;
    {
        std::lock_guard lock(fileMutex_);
        if (!internalAudioFile_) return;
        recordBufferDuration_.store(double(buffer.frameLength()) / Settings::audioFormat().sampleRate());
        try {
            internalAudioFile_->write(buffer);
        } catch (const platform::NSErrorException& e) {
            Log({"Write failed: error -> " + e.error().localizedDescription});
            return;
        }
        const double limit = durationToRecord();
        // A limit of 0 means no limit; with 5 s at 44100 Hz, recording stops once the file holds
        // 220500 frames.
        reached = limit != 0 &&
                  limit <= double(internalAudioFile_->length()) / internalAudioFile_->fileFormat().sampleRate();
    }
    // stop() runs after the lock is released.
    if (reached) stop();
}

void NodeRecorder::stop() {
    bool expected = true;
    // Only the caller that flips the flag from true goes on, so repeated or concurrent stops
    // remove the tap once.
    if (!isRecording_.compare_exchange_strong(expected, false, std::memory_order_acq_rel)) {
        Log({"Warning: Cannot stop recording, already stopped"});
        return;
    }
    // With flushing on, the wait is one buffer's duration, e.g. 4096 frames at 48000 Hz is 85333
    // µs, before the tap is removed.
    if (Settings::flushRecordingOnStop())
        std::this_thread::sleep_for(std::chrono::microseconds(uint32_t(recordBufferDuration() * 1'000'000)));
    if (const auto avNode = node_ ? node_->avAudioNode() : nullptr) avNode->removeTapOnBus(platform::AVAudioNodeBus(bus_));
}

void NodeRecorder::reset() {
    // Recording is stopped first so no tapped buffer writes into the file being replaced.
    if (isRecording()) stop();
    std::lock_guard lock(fileMutex_);
    if (!internalAudioFile_) return;
    const auto settings = internalAudioFile_->fileFormat().settings();
    const platform::URL url = internalAudioFile_->url();
    std::error_code ec;
    if (fileExists(url) && !std::filesystem::remove(url.filePath(), ec))
        Log({"Error: Can't delete" + url.lastPathComponent() + ec.message()});
    try {
        // The new empty file reuses the old URL and settings; a failure is rethrown to the caller.
        internalAudioFile_ = platform::AVAudioFile::forWriting(url, settings);
        Log({"File has been cleared"});
    } catch (const platform::NSErrorException&) {
        Log({"Error: Can't record to" + url.lastPathComponent()});
        throw;
    }
}

}  // namespace sonora
