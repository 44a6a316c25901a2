// What it costs a player's reader to start a clip: open a 16-bit WAV for reading, read its first
// block of 4,096 frames and close it, for 2,000 files of 1 s each (mono and stereo), against
// libsndfile doing the same with its own float conversion (the peer). Also the memory an open file
// holds while its reader is kept (as the players keep the files they read).
//
// Each figure but the first run's is the best of three runs.
#include "BenchSupport.h"

#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"

#include <sndfile.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr int kFiles = 2000;
constexpr uint32_t kRate = 44100, kBlock = 4096;

double residentMB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * 4096 / 1e6;
}

std::vector<fs::path> writeFiles(const fs::path& folder, uint16_t channels) {
    std::vector<fs::path> paths;
    const std::vector<int16_t> samples(size_t(kRate) * channels, 1);
    for (int i = 0; i < kFiles; ++i) {
        paths.push_back(folder / ("clip" + std::to_string(channels) + "-" + std::to_string(i) + ".wav"));
        std::ofstream out(paths.back(), std::ios::binary);
        writeWav16Header(out, kRate, channels, kRate);
        out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(int16_t)));
    }
    return paths;
}

}  // namespace

int main() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const fs::path folder = makeFixtureFolder();
    for (const uint16_t channels : {uint16_t(1), uint16_t(2)}) {
        const auto paths = writeFiles(folder, channels);
        const auto openAll = [&] {
            for (const auto& path : paths) {
                auto file = platform::AVAudioFile::forReading(platform::URL(path));
                auto block = platform::AVAudioPCMBuffer::make(file->processingFormat(), kBlock);
                file->read(*block, kBlock);
                file->close();
            }
        };
        // The first run meets the process's memory as a first play does; the best of the others
        // runs on memory the allocator already holds.
        const double first = seconds(openAll);
        const double ours = best(openAll);
        const double peer = best([&] {
            std::vector<float> block(size_t(kBlock) * channels);
            for (const auto& path : paths) {
                SF_INFO info{};
                SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
                if (!file) std::exit(1);
                sf_readf_float(file, block.data(), kBlock);
                sf_close(file);
            }
        });
        // Files kept open with their readers, as many as are kept at once (256 is below every bound).
        const double before = residentMB();
        std::vector<std::shared_ptr<platform::AVAudioFile>> kept;
        for (size_t i = 0; i < 256; ++i) {
            kept.push_back(platform::AVAudioFile::forReading(platform::URL(paths[i])));
            auto block = platform::AVAudioPCMBuffer::make(kept.back()->processingFormat(), kBlock);
            kept.back()->read(*block, kBlock);
        }
        const double perFileKB = (residentMB() - before) * 1000 / 256;
        kept.clear();
        std::printf("%s: open, first block, close: first run %.1f us a file, then %.1f us (libsndfile %.1f us, ratios %.2f and %.2f); "
                    "an open file holds %.0f KB\n",
                    channels == 1 ? "mono" : "stereo", first / kFiles * 1e6, ours / kFiles * 1e6, peer / kFiles * 1e6, first / peer, ours / peer,
                    perFileKB);
    }
    fs::remove_all(folder);
    return 0;
}
