// The editor's import against copying the same files, measured in the same run: 1,000 and 10,000
// small WAV files of which a fifth are damaged (a RIFF header over text), imported at once through
// `EditorDocument::importMusics` as the window's import does. The peer is `cp` of the same files
// into a folder of its own; the figure is the time the import takes beyond that copy (goal for
// 10,000: at most 2 s), and the ratio of the import's time per file at 10,000 to that at 1,000
// (linear: about 1). Each import starts with fresh work folders and an empty history.
// Then files that all have one name (3,000 takes, each "take.wav" in a folder of its own, each of
// other bytes): each copy gets the next free "take-N.wav", so the import's time per file at 3,000
// must match that at 1,000 (about 1); a search for a free name that started at 1 for every file
// would look at every name taken before it, and the ratio would be about 3. The same files imported
// in batches of 100 show that the search goes on where the previous import left it.
// Then the cost of a clip's file opened again by its path: a block read from each of 200 files
// while every file keeps its descriptor, against the same reads when only 128 may (the open-file
// limit lowered to 256), each read then reopening its file and checking that it is the same; and
// the memory an imported clip holds.
#include "BenchSupport.h"

#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/History/RecordSequence.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/foundation/URL.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <QCoreApplication>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace bench;
using namespace tamberlo;

namespace {

// A 16-bit stereo WAV of 441 frames (10 ms) at 44.1 kHz.
void writeSmallWav(const fs::path& path, int16_t level) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    constexpr uint32_t kFrames = 441;
    out.write("RIFF", 4);
    u32(36 + kFrames * 4);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(kFrames * 4);
    const std::vector<int16_t> samples(kFrames * 2, level);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

// `count` files in `folder`, every fifth damaged; their URLs in order.
std::vector<platform::URL> makeFiles(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::vector<platform::URL> urls;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "take-%05d.wav", i);
        const fs::path path = folder / name;
        if (i % 5 == 4) {
            std::ofstream(path, std::ios::binary) << "RIFF\x24\0\0\0WAVEfmt this is no audio at all";
        } else {
            writeSmallWav(path, int16_t(i % 30000));
        }
        urls.emplace_back(path);
    }
    return urls;
}

// `count` files all named "take.wav", each in a folder of its own under `folder`, each of other
// bytes; their URLs in order.
std::vector<platform::URL> makeTakes(const fs::path& folder, int count) {
    std::vector<platform::URL> urls;
    for (int i = 0; i < count; ++i) {
        const fs::path take = folder / std::to_string(i) / "take.wav";
        fs::create_directories(take.parent_path());
        writeSmallWav(take, int16_t(i % 30000 + 1));
        urls.emplace_back(take);
    }
    return urls;
}

// Resident memory now, in bytes.
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * double(::sysconf(_SC_PAGESIZE));
}

// Seconds of one import of `urls` into fresh work folders; the memory the clips and their history
// hold afterwards, per clip, in `bytesPerClip`.
double importSeconds(const std::vector<platform::URL>& urls, size_t* clips, double* bytesPerClip) {
    MusicFileManager::resetShared();
    RecordSequence::resetShared();
    const double before = residentBytes();
    EditorDocument document;
    const double took = seconds([&] { *clips = document.importMusics(urls).size(); });
    *bytesPerClip = (residentBytes() - before) / double(std::max<size_t>(*clips, 1));
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = makeFixtureFolder();
    useEditorEnvironment(folder);
    QCoreApplication app(argc, argv);
    // The import prints a line per damaged file; the figures go to stdout too.
    struct : std::streambuf {
        int overflow(int c) override { return c; }
    } discard;
    auto* const stdoutBuffer = std::cout.rdbuf(&discard);

    double perFileAtThousand = 0;
    for (const int count : {1000, 10000}) {
        const fs::path sources = folder / ("sources-" + std::to_string(count));
        const auto urls = makeFiles(sources, count);
        const fs::path copies = folder / "copies";
        const double copy = bestCommand("rm -rf " + q(copies) + " && cp -r " + q(sources) + " " + q(copies), Output::hidden);
        size_t clips = 0;
        double import = 1e9;
        double bytesPerClip = 0;
        for (int run = 0; run < kRuns; ++run) {
            double bytes = 0;
            import = std::min(import, importSeconds(urls, &clips, &bytes));
            if (run == 0) bytesPerClip = bytes;  // later runs reuse the memory the first one freed
        }
        const double perFile = import / count;
        if (count == 1000) perFileAtThousand = perFile;
        std::cout.rdbuf(stdoutBuffer);
        std::printf("import of %5d files (%zu clips, %d damaged): %.3f s, cp %.3f s, beyond the copy %.3f s, "
                    "ratio %.2f\n",
                    count, clips, count / 5, import, copy, import - copy, import / copy);
        if (count == 10000) {
            std::printf("time per file at 10,000 / at 1,000: %.2f (linear: about 1)\n", perFile / perFileAtThousand);
            std::printf("memory per imported clip (resident, with its history step): %.1f KB\n", bytesPerClip / 1000);
        }
        std::fflush(stdout);
        std::cout.rdbuf(&discard);
        fs::remove_all(sources);
        fs::remove_all(copies);
    }
    // One name for every file: at once, and in batches of 100 into the same store.
    double perTakeAtThousand = 0;
    for (const int count : {1000, 3000}) {
        const fs::path sources = folder / ("takes-" + std::to_string(count));
        const auto urls = makeTakes(sources, count);
        size_t clips = 0;
        double bytes = 0;
        double import = 1e9;
        for (int run = 0; run < kRuns; ++run) import = std::min(import, importSeconds(urls, &clips, &bytes));
        double batched = 1e9;
        size_t batchedClips = 0;
        for (int run = 0; run < kRuns; ++run) {
            MusicFileManager::resetShared();
            RecordSequence::resetShared();
            EditorDocument document;
            batchedClips = 0;
            batched = std::min(batched, seconds([&] {
                for (size_t from = 0; from < urls.size(); from += 100) {
                    const std::vector<platform::URL> batch(urls.begin() + std::ptrdiff_t(from),
                                                           urls.begin() + std::ptrdiff_t(std::min(urls.size(), from + 100)));
                    batchedClips += document.importMusics(batch).size();
                }
            }));
        }
        if (count == 1000) perTakeAtThousand = import / count;
        std::cout.rdbuf(stdoutBuffer);
        std::printf("import of %d files all named take.wav (%zu clips): %.3f s at once, %.3f s in batches of 100 (%zu clips)\n",
                    count, clips, import, batched, batchedClips);
        if (count == 3000)
            std::printf("time per file of one name at 3,000 / at 1,000: %.2f (linear: about 1; a free-name search "
                        "starting at 1 for every file: about 3)\n",
                        import / count / perTakeAtThousand);
        std::fflush(stdout);
        std::cout.rdbuf(&discard);
        fs::remove_all(sources);
    }
    std::cout.rdbuf(stdoutBuffer);

    // Reopening: every file read in turn, so that with the lower limit each read finds its file idle.
    constexpr size_t kReadFiles = 200;  // fewer than the bound (256), more than under a limit of 256 (128)
    const auto urls = makeFiles(folder / "reopen", 300);
    std::vector<std::shared_ptr<platform::AVAudioFile>> files;
    const auto openAll = [&] {
        files.clear();
        for (size_t i = 0; i < urls.size() && files.size() < kReadFiles; ++i)
            if (i % 5 != 4) files.push_back(platform::AVAudioFile::forReading(urls[i]));  // the damaged ones left out
    };
    const auto readAll = [&] {
        for (const auto& file : files) {
            auto buffer = platform::AVAudioPCMBuffer::make(file->processingFormat(), 4096);
            file->setFramePosition(0);
            file->read(*buffer);
        }
    };
    openAll();
    const double open = best(readAll);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t saved = limit.rlim_cur;
    limit.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    openAll();  // each file opened lets go of the least recently used beyond the bound
    const double reopening = best(readAll);
    const size_t held = platform::AVAudioFile::openReaderCount();
    files.clear();
    limit.rlim_cur = saved;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("a block from each of %zu wav clips: %.4f s with their files open, %.4f s reopening each "
                "(%.0f us a reopen; %zu files open)\n",
                kReadFiles, open, reopening, (reopening - open) / double(kReadFiles) * 1e6, held);
    fs::remove_all(folder);
    return 0;
}
