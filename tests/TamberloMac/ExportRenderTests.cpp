// The export's mix-down, driven as the window drives it: an EditorDocument arranges clips, picks
// the export set and saves to a format; the files are checked sample by sample and with outside tools.
#include "EditorFixtures.h"

#include "Sonora/AudioFiles/AVAudioFileUtilities.h"
#include "Sonora/AudioFiles/AVAudioPCMBufferUtilities.h"
#include "Sonora/Internals/Utilities/SecondsToFrame.h"
#include "Sonora/Internals/Engine/AudioEngine.h"
#include "Sonora/Nodes/Mixing/Mixer.h"
#include "Sonora/Nodes/Playback/AudioPlayer/AudioPlayer.h"
#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Export/ExportController.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Shell/Localized.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OSLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <set>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

using namespace tamberlo;
using testsupport::capture;
using testsupport::q;
namespace fs = std::filesystem;

namespace {

fs::path documents() { return platform::FileManager::defaultManager().documentDirectoryURL().filePath(); }

std::string probe(const fs::path& path, const std::string& entries) {
    return capture("ffprobe -v error -show_entries " + entries + " -of default=nw=1 " + q(path) + " 2>/dev/null");
}

// Samples as 16-bit values, one vector per channel.
std::vector<std::vector<int>> channelsOf(const fs::path& path) {
    uint32_t channels = 0;
    const auto samples = editortest::readSamples(path, &channels);
    std::vector<std::vector<int>> out(channels);
    for (size_t i = 0; i < samples.size(); ++i) out[i % channels].push_back(int(std::lround(samples[i] * 32768.0)));
    return out;
}

// The largest difference between a channel and the expected values.
int worstDifference(const std::vector<int>& channel, const std::vector<int>& expected) {
    if (channel.size() != expected.size()) return std::numeric_limits<int>::max();
    int worst = 0;
    for (size_t i = 0; i < channel.size(); ++i) worst = std::max(worst, std::abs(channel[i] - expected[i]));
    return worst;
}

// The left channel of a file decoded by ffmpeg at 44100 Hz.
std::vector<float> decodeLeft(const fs::path& path) {
    testsupport::ScratchDir dir;
    const fs::path raw = dir / "decoded.f32";
    if (testsupport::run("ffmpeg -v error -y -i " + q(path) + " -af 'pan=mono|c0=c0' -ar 44100 -f f32le " + q(raw)) != 0)
        return {};
    return testsupport::readFloats(raw);
}

double correlationAt(const std::vector<float>& reference, const std::vector<float>& decoded, long lag, size_t from,
                     size_t count) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = from; i < from + count && i < reference.size(); ++i) {
        const long j = long(i) + lag;
        if (j < 0 || size_t(j) >= decoded.size()) continue;
        xy += double(reference[i]) * decoded[size_t(j)];
        xx += double(reference[i]) * reference[i];
        yy += double(decoded[size_t(j)]) * decoded[size_t(j)];
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// Correlation of the whole signal after aligning the codec's delay (found on one second of it).
double alignedCorrelation(const std::vector<float>& reference, const std::vector<float>& decoded) {
    long bestLag = 0;
    double best = -1;
    for (long lag = -3000; lag <= 3000; ++lag) {
        const double c = correlationAt(reference, decoded, lag, 44100, 44100);
        if (c > best) best = c, bestLag = lag;
    }
    return correlationAt(reference, decoded, bestLag, 0, reference.size());
}

// A document over a fresh work-file store and history, in Chinese.
struct Editor {
    testsupport::ScratchDir dir;
    EditorDocument document;

    Editor() {
        setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
        MusicFileManager::resetShared();
        RecordSequence::resetShared();
        HUD::clearRequests();
    }
    ~Editor() { setPreferredLanguagesForTesting(std::nullopt); }

    void import(const std::vector<std::string>& names) {
        std::vector<platform::URL> urls;
        for (const auto& name : names) urls.emplace_back(dir / name);
        quietly([&] { document.importMusics(urls); });
    }
    std::shared_ptr<MusicModel> clip(size_t track) { return document.tracks.at(track)->musics.at(0); }

    // A, B at 6 s, fade-in 1 s on A, fade-out 2 s on B, B's volume 0.5.
    void arrangeAB(const std::string& a = "A.wav", const std::string& b = "B.wav") {
        import({a, b});
        quietly([&] {
            document.moveMusic(document.tracks[1], clip(1), 6.0);
            document.select(document.tracks[0], clip(0));
            document.setFadeIn(1.0);
            document.select(document.tracks[1], clip(1));
            document.setFadeOut(2.0);
            document.setTrackVolume(document.tracks[1], 0.5);
        });
    }

    // A.wav and B.wav (constant signals) written and arranged.
    void arrangeWrittenAB() {
        editortest::writeA(dir / "A.wav");
        editortest::writeB(dir / "B.wav");
        arrangeAB();
    }

    struct Outcome {
        bool offered = false;          // there was something to export
        std::optional<bool> success;   // the conversion's outcome
        fs::path render;               // the render work file
    };

    // `setUp` sees the sheet's controller before the save; the export is given up after `seconds`.
    Outcome exportTo(const std::string& format, const fs::path& path,
                     const std::function<void(ExportController&)>& setUp = {}, double seconds = 60) {
        Outcome outcome;
        quietly([&] {
            auto controller = document.exportMusics();
            editortest::spinFor(0.02);
            if (!controller) return;
            outcome.offered = true;
            controller->conversionFinishedBlock = [&outcome](bool success) { outcome.success = success; };
            if (setUp) setUp(*controller);
            EditorDocument::saveExport(controller, format, platform::URL(path));
            editortest::spinUntil([&] { return outcome.success.has_value(); }, seconds);
            if (controller->renderFile) outcome.render = controller->renderFile->url().filePath();
        });
        return outcome;
    }

    static void quietly(const std::function<void()>& work) {
        testing::internal::CaptureStdout();
        work();
        testing::internal::GetCapturedStdout();
    }
};

// What the A/B arrangement must sound like: A faded in over 1 s, B (half volume) from 6 s to 10 s
// fading out over its last 2 s.
std::vector<int> expectedAB(bool withB = true) {
    std::vector<int> expected(441000, 8192);
    for (int n = 0; n < 44100; ++n) expected[n] = int(std::lround(8192.0 * (n + 1) / 44100));
    if (withB) {
        for (int n = 264600; n < 352800; ++n) expected[n] = 10240;
        for (int k = 0; k < 88200; ++k) expected[352800 + k] = 8192 + int(std::lround(2048.0 * (1 - (k + 1) / 88200.0)));
    }
    return expected;
}

bool hudShowed(HUD::Kind kind, const std::string& text) {
    const auto requests = HUD::requests();
    return std::find(requests.begin(), requests.end(), HUD::Message{kind, text}) != requests.end();
}

}  // namespace

TEST(ExportRender, WavMatchesTheMixFormulaAndSox) {
    Editor editor;
    editor.arrangeWrittenAB();
    const auto outcome = editor.exportTo("wav", editor.dir / "mix.wav");
    ASSERT_TRUE(outcome.offered);
    ASSERT_EQ(outcome.success, true);
    EXPECT_TRUE(hudShowed(HUD::Kind::success, "导出成功"));

    uint32_t channels = 0;
    double rate = 0;
    editortest::readSamples(editor.dir / "mix.wav", &channels, &rate);
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(rate, 44100);
    if (testsupport::haveTool("ffprobe")) {
        EXPECT_EQ(probe(editor.dir / "mix.wav", "stream=codec_name,sample_rate,channels"),
                  "codec_name=pcm_s16le\nsample_rate=44100\nchannels=2\n");
    }
    const auto mix = channelsOf(editor.dir / "mix.wav");
    ASSERT_EQ(mix.size(), 2u);
    ASSERT_EQ(mix[0].size(), 441000u);
    EXPECT_LE(worstDifference(mix[0], expectedAB()), 1);
    EXPECT_LE(worstDifference(mix[1], expectedAB()), 1);

    // The render went to the first work path; it and the padded clips are gone with the export.
    const fs::path work = documents() / "user_operate";
    EXPECT_EQ(outcome.render, work / "00001.caf");
    EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 0);

    if (!testsupport::haveTool("sox")) GTEST_SKIP() << "needs sox for the reference mix";
    const fs::path d = editor.dir.path();
    ASSERT_EQ(testsupport::run("sox -D " + q(d / "A.wav") + " " + q(d / "Af.wav") + " fade t 1 && sox -D " +
                               q(d / "B.wav") + " " + q(d / "Bp.wav") + " pad 6 fade t 0 -0 2 && sox -D -m -v 1 " +
                               q(d / "Af.wav") + " -v 0.5 " + q(d / "Bp.wav") + " -b 16 " + q(d / "ref.wav")),
              0);
    const auto reference = channelsOf(d / "ref.wav");
    EXPECT_LE(worstDifference(mix[0], reference[0]), 1);
    EXPECT_LE(worstDifference(mix[1], reference[1]), 1);
}

TEST(ExportRender, EveryFormatCarriesTheMix) {
    if (!testsupport::haveTool("ffprobe") || !testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    Editor editor;
    // Sines, since the lossy codecs drop the constant signals.
    editortest::writeSine(editor.dir / "A.wav", 441000);
    editortest::writeSine(editor.dir / "B.wav", 176400);
    editor.arrangeAB();

    const auto wav = editor.exportTo("wav", editor.dir / "mix.wav");
    ASSERT_EQ(wav.success, true);
    const auto caf = editor.exportTo("caf", editor.dir / "mix.caf");
    ASSERT_EQ(caf.success, true);
    // The render's own format: the same samples as the wav.
    const auto wavChannels = channelsOf(editor.dir / "mix.wav");
    EXPECT_EQ(channelsOf(editor.dir / "mix.caf"), wavChannels);
    EXPECT_EQ(probe(editor.dir / "mix.caf", "stream=codec_name,sample_rate,channels"),
              "codec_name=pcm_s16le\nsample_rate=44100\nchannels=2\n");

    std::vector<float> reference;
    for (int sample : wavChannels[0]) reference.push_back(float(sample) / 32768.0f);

    struct Case {
        std::string format;
        std::string streams;
    };
    const std::vector<Case> cases{{"m4a", "codec_name=aac\nsample_rate=44100\nchannels=2\n"},
                                  {"aac", "codec_name=aac\nsample_rate=44100\nchannels=2\n"},
                                  {"mp3", "codec_name=mp3\nsample_rate=44100\nchannels=2\n"}};
    for (const auto& c : cases) {
        const fs::path out = editor.dir / ("mix." + c.format);
        const auto outcome = editor.exportTo(c.format, out);
        ASSERT_EQ(outcome.success, true) << c.format;
        EXPECT_EQ(probe(out, "stream=codec_name,sample_rate,channels"), c.streams) << c.format;
        EXPECT_GE(alignedCorrelation(reference, decodeLeft(out)), 0.99) << c.format;
    }
    EXPECT_EQ(probe(editor.dir / "mix.m4a", "format_tags=major_brand"), "TAG:major_brand=M4A \n");
    const std::string bitRate = probe(editor.dir / "mix.m4a", "stream=bit_rate");
    EXPECT_NEAR(std::stod(bitRate.substr(bitRate.find('=') + 1)), 192000, 30000);
    EXPECT_NE(probe(editor.dir / "mix.aac", "format=format_name").find("mp4"), std::string::npos);
    const std::string head = testsupport::readFile(editor.dir / "mix.mp3").substr(0, 2048);
    EXPECT_TRUE(head.find("Xing") != std::string::npos || head.find("Info") != std::string::npos);
    EXPECT_NE(head.find("LAME"), std::string::npos);
}

TEST(ExportRender, MuteAndSoloChooseWhatIsMixed) {
    Editor editor;
    editor.arrangeWrittenAB();
    auto& document = editor.document;
    const auto A = document.tracks[0];
    const auto B = document.tracks[1];

    // Track B muted: not in the export set.
    document.setTrackMute(B, true);
    ASSERT_EQ(editor.exportTo("wav", editor.dir / "muted.wav").success, true);
    EXPECT_LE(worstDifference(channelsOf(editor.dir / "muted.wav")[0], expectedAB(false)), 1);

    // Clip B muted: mixed at gain 0, and it still sets the length when it ends last.
    document.setTrackMute(B, false);
    Editor::quietly([&] {
        document.moveMusic(B, editor.clip(1), 8.0);
        document.select(B, editor.clip(1));
        document.muteMusic();
    });
    ASSERT_EQ(editor.exportTo("wav", editor.dir / "clipmuted.wav").success, true);
    auto expected = expectedAB(false);
    expected.resize(529200, 0);
    EXPECT_LE(worstDifference(channelsOf(editor.dir / "clipmuted.wav")[0], expected), 1);
    Editor::quietly([&] {
        document.muteMusic();
        document.moveMusic(B, editor.clip(1), 6.0);
    });

    // B soloed: B alone, silent until 6 s.
    document.toggleOnlyPlay(B);
    ASSERT_EQ(editor.exportTo("wav", editor.dir / "solo.wav").success, true);
    std::vector<int> alone(441000, 0);
    for (int n = 264600; n < 352800; ++n) alone[n] = 2048;
    for (int k = 0; k < 88200; ++k) alone[352800 + k] = int(std::lround(2048.0 * (1 - (k + 1) / 88200.0)));
    EXPECT_LE(worstDifference(channelsOf(editor.dir / "solo.wav")[0], alone), 1);

    // B soloed and muted: nothing to export, no file.
    document.setTrackMute(B, true);
    HUD::clearRequests();
    const auto nothing = editor.exportTo("wav", editor.dir / "nothing.wav");
    EXPECT_FALSE(nothing.offered);
    EXPECT_FALSE(fs::exists(editor.dir / "nothing.wav"));
    EXPECT_TRUE(hudShowed(HUD::Kind::info, "没有可以播放的音轨"));

    // Every track muted: the same.
    document.toggleOnlyPlay(B);
    document.setTrackMute(A, true);
    EXPECT_FALSE(editor.exportTo("wav", editor.dir / "allmuted.wav").offered);
    EXPECT_FALSE(fs::exists(editor.dir / "allmuted.wav"));
}

TEST(ExportRender, ClipsAtOtherRatesStartAtTheirOwnRatesFrame) {
    Editor editor;
    editortest::writeWav16(editor.dir / "C.wav", 48000, 1, 96000, [](uint32_t f, uint16_t) {
        return int16_t(std::lround(16384.0 * std::sin(2 * M_PI * 441.0 * f / 48000.0)));
    });
    editor.import({"C.wav"});
    Editor::quietly([&] { editor.document.moveMusic(editor.document.tracks[0], editor.clip(0), 7.5); });
    // The clip's work file, read once it is prepared (the export removes it when it ends): the clip
    // resampled to the mix's 44.1 kHz from 2 s before its start (a whole number of resampling
    // periods from the timeline's start) to 0.25 s after its end, where its resampler's ring-out has
    // died away; the silence before its ring-in is left out.
    int64_t held = -1;
    double heldRate = 0;
    const auto outcome = editor.exportTo("wav", editor.dir / "c.wav", [&](ExportController& controller) {
        controller.progressBlock = [&](double, const std::string&) {
            const auto work = platform::AVAudioFile::forReading(platform::URL(documents() / "user_operate" / "00002"));
            held = work->length();
            heldRate = work->processingFormat().sampleRate();
        };
    });
    ASSERT_EQ(outcome.success, true);
    EXPECT_EQ(heldRate, 44100);
    EXPECT_GT(held, 88200 + 11025);
    EXPECT_LT(held, 88200 + 11025 + 2048);

    const auto mix = channelsOf(editor.dir / "c.wav");
    ASSERT_EQ(mix.size(), 2u);
    ASSERT_EQ(mix[0].size(), 418950u);
    // The resampler's filter rings faintly (about ±10) just before the clip; the onset is the sine itself.
    const auto onset = std::find_if(mix[0].begin(), mix[0].end(), [](int s) { return std::abs(s) >= 20; }) - mix[0].begin();
    EXPECT_NEAR(double(onset), 330750, 1);
    EXPECT_EQ(mix[0], mix[1]);

    if (!testsupport::haveTool("sox")) GTEST_SKIP() << "needs sox for the resampled reference";
    ASSERT_EQ(testsupport::run("sox -D " + q(editor.dir / "C.wav") + " -r 44100 " + q(editor.dir / "C44.wav")), 0);
    const auto reference = channelsOf(editor.dir / "C44.wav")[0];
    double best = -1e9;
    for (long shift = -2; shift <= 2; ++shift) {
        double signal = 0, noise = 0;
        for (size_t i = 0; i < reference.size(); ++i) {
            const long j = 330750 + long(i) + shift;
            if (j < 0 || size_t(j) >= mix[0].size()) continue;
            for (const auto& channel : mix) {
                signal += double(reference[i]) * reference[i];
                noise += double(channel[size_t(j)] - reference[i]) * (channel[size_t(j)] - reference[i]);
            }
        }
        best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-9)));
    }
    EXPECT_GE(best, 50.0);
}

TEST(ExportRender, FailuresAreReportedAndTheNextExportWorks) {
    Editor editor;
    editortest::writeA(editor.dir / "A.wav");
    editor.import({"A.wav"});

    // An unwritable destination: the conversion fails and says why.
    const auto failed = editor.exportTo("wav", editor.dir / "missing" / "x.wav");
    EXPECT_EQ(failed.success, false);
    EXPECT_TRUE(hudShowed(HUD::Kind::error, "导出失败：这个文件夹不存在"));
    EXPECT_FALSE(hudShowed(HUD::Kind::success, "导出成功"));
    EXPECT_EQ(editor.exportTo("wav", editor.dir / "x.wav").success, true);
    EXPECT_TRUE(fs::exists(editor.dir / "x.wav"));

    // The same sheet saved again after a failure runs a whole new mix-down.
    {
        auto controller = editor.document.exportMusics();
        ASSERT_TRUE(controller);
        std::vector<bool> outcomes;
        controller->conversionFinishedBlock = [&](bool success) { outcomes.push_back(success); };
        Editor::quietly([&] {
            EditorDocument::saveExport(controller, "wav", platform::URL(editor.dir / "missing" / "again.wav"));
            editortest::spinUntil([&] { return outcomes.size() == 1; }, 60);
            EditorDocument::saveExport(controller, "wav", platform::URL(editor.dir / "again.wav"));
            editortest::spinUntil([&] { return outcomes.size() == 2; }, 60);
        });
        EXPECT_EQ(outcomes, (std::vector<bool>{false, true}));
        EXPECT_LE(worstDifference(channelsOf(editor.dir / "again.wav")[0], std::vector<int>(441000, 8192)), 1);
    }

    // A render file that cannot be created (the work folder is a file).
    const fs::path work = documents() / "user_operate";
    fs::rename(work, documents() / "user_operate.saved");
    testsupport::writeFile(work, "not a folder");
    HUD::clearRequests();
    EXPECT_EQ(editor.exportTo("wav", editor.dir / "y.wav").success, false);
    EXPECT_TRUE(hudShowed(HUD::Kind::error, "导出失败：文稿文件夹不存在"));
    EXPECT_FALSE(fs::exists(editor.dir / "y.wav"));
    fs::remove(work);
    fs::rename(documents() / "user_operate.saved", work);

    // Nothing to render: tracks without clips.
    auto controller = ExportController::make();
    controller->tracks = {TrackModel::make()};
    std::optional<bool> outcome;
    controller->conversionFinishedBlock = [&](bool success) { outcome = success; };
    Editor::quietly([&] {
        EditorDocument::saveExport(controller, "wav", platform::URL(editor.dir / "z.wav"));
        editortest::spinUntil([&] { return outcome.has_value(); }, 60);
    });
    EXPECT_EQ(outcome, false);
    EXPECT_FALSE(fs::exists(editor.dir / "z.wav"));
}

// Exports, failed or not, take their work files with them: what stays in the work folder is what
// the document refers to (here the halves of a split, which the clips and the history hold).
TEST(ExportRender, AnExportLeavesOnlyTheWorkFilesTheDocumentRefersTo) {
    Editor editor;
    editor.arrangeWrittenAB();
    auto& document = editor.document;
    Editor::quietly([&] {
        document.select(document.tracks[0], editor.clip(0));
        document.split(3.0);
    });
    const fs::path work = documents() / "user_operate";
    std::set<fs::path> referenced;
    for (const auto& track : document.tracks)
        for (const auto& clip : track->musics)
            if (clip->file->url().filePath().parent_path() == work) referenced.insert(clip->file->url().filePath());
    ASSERT_EQ(referenced.size(), 2u);
    const auto held = [&work] {
        std::set<fs::path> files;
        for (const auto& entry : fs::directory_iterator(work)) files.insert(entry.path());
        return files;
    };
    ASSERT_EQ(held(), referenced);

    EXPECT_EQ(editor.exportTo("wav", editor.dir / "missing" / "x.wav").success, false);  // the conversion fails
    EXPECT_EQ(held(), referenced);
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(editor.exportTo("m4a", editor.dir / "x.m4a").success, true);
        EXPECT_EQ(held(), referenced);
    }
    // The clips still play from their files.
    for (const auto& path : referenced) EXPECT_GT(platform::AVAudioFile::forReading(platform::URL(path))->length(), 0);
}

TEST(ExportRender, ProgressFollowsTheClipPreparation) {
    Editor editor;
    editortest::writeWav16(editor.dir / "s.wav", 44100, 2, 441, [](uint32_t, uint16_t) { return int16_t(100); });
    auto track = TrackModel::make();
    for (int i = 0; i < 8; ++i) {
        auto clip = MusicModel::make();
        clip->file = platform::AVAudioFile::forReading(platform::URL(editor.dir / "s.wav"));
        clip->startTime = 0.01 * i;
        track->musics.push_back(clip);
    }
    track->musics[3]->file = nullptr;  // no audio: skipped, but counted
    auto controller = ExportController::make();
    controller->tracks = {track};
    std::vector<std::string> labels;
    int starts = 0;
    std::optional<bool> outcome;
    controller->renderStartBlock = [&] { ++starts; };
    controller->progressBlock = [&](double, const std::string& label) { labels.push_back(label); };
    controller->conversionFinishedBlock = [&](bool success) { outcome = success; };
    Editor::quietly([&] {
        EditorDocument::saveExport(controller, "wav", platform::URL(editor.dir / "p.wav"));
        editortest::spinUntil([&] { return outcome.has_value(); }, 60);
    });
    EXPECT_EQ(outcome, true);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(labels, (std::vector<std::string>{"12.5%", "25.0%", "37.5%", "50.0%", "62.5%", "75.0%", "87.5%", "100.0%"}));
}

TEST(ExportRender, BufferFadesAreLinearRampsPerFrame) {
    // A 10-frame buffer at 10 Hz of ones, so that frame i of a 1 s fade-in gets (i + 1) / 10.
    struct Case {
        double fadeIn, fadeOut;
        std::vector<float> gains;
    };
    const std::vector<Case> cases{
        {1.0, 0, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}},
        {0.5, 0, {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1, 1, 1, 1, 1}},
        {0, 0.5, {1, 1, 1, 1, 1, 0.8f, 0.6f, 0.4f, 0.2f, 0.0f}},
        {0, 2.0, {0.95f, 0.9f, 0.85f, 0.8f, 0.75f, 0.7f, 0.65f, 0.6f, 0.55f, 0.5f}},  // longer than the clip
        {0.8, 0.8, {0.125f, 0.25f, 0.375f * 0.875f, 0.5f * 0.75f, 0.625f * 0.625f, 0.75f * 0.5f, 0.875f * 0.375f,
                    1.0f * 0.25f, 0.125f, 0.0f}},
        {0, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {-1, std::nan(""), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        auto buffer = platform::AVAudioPCMBuffer::make(platform::AVAudioFormat::standardFormatWithSampleRate(10, 2), 10);
        buffer->setFrameLength(10);
        for (int ch = 0; ch < 2; ++ch) std::fill_n(buffer->floatChannelData()[ch], 10, 1.0f);
        ExportController::applyBufferFade(*buffer, c.fadeIn, c.fadeOut);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 10; ++i)
                EXPECT_NEAR(buffer->floatChannelData()[ch][i], c.gains[size_t(i)], 1e-5)
                    << "in " << c.fadeIn << " out " << c.fadeOut << " frame " << i;
    }
}

TEST(ExportRender, ScriptDriverRunsTheDocumentCommands) {
    testsupport::ScratchDir dir;
    editortest::writeA(dir / "A.wav");
    editortest::writeB(dir / "B.wav");
    testsupport::writeFile(dir / "notes.wav", "not audio at all\n");
    fs::create_directories(dir / "Documents" / "user_operate");
    testsupport::writeFile(dir / "Documents" / "user_operate" / "stale.caf", "stale");
    testsupport::writeFile(dir / "script.json", R"([
        {"cmd": "import", "files": ["A.wav", "B.wav", "notes.wav"]},
        {"cmd": "move", "track": 1, "clip": 0, "start": 6.0},
        {"cmd": "fadeIn", "track": 0, "clip": 0, "seconds": 1},
        {"cmd": "fadeOut", "track": 1, "clip": 0, "seconds": 2},
        {"cmd": "trackVolume", "track": 1, "volume": 0.5},
        {"cmd": "export", "format": "wav", "path": "nowhere/mix.wav"},
        {"cmd": "export", "format": "wav", "path": "mix.wav"},
        {"cmd": "trackMute", "track": 0},
        {"cmd": "trackMute", "track": 1},
        {"cmd": "export", "format": "wav", "path": "muted.wav"},
        {"cmd": "undo"},
        {"cmd": "redo"},
        {"cmd": "select", "track": 5}
    ])");
    int status = -1;
    const std::string out = capture("cd " + q(dir.path()) + " && HOME=" + q(dir.path()) + " XDG_DOCUMENTS_DIR=" +
                                        q(dir / "Documents") + " LANGUAGE=zh_CN LANG=zh_CN.UTF-8 TAMBERLO_AUDIO_DEVICE=null " +
                                        q(testsupport::toolPath("tamberlo-script")) + " script.json 2>&1",
                                    &status);
    EXPECT_EQ(status, 1) << out;  // the last step names a track that does not exist
    EXPECT_NE(out.find("step 13: no track 5"), std::string::npos) << out;
    EXPECT_NE(out.find("记录索引======== 1"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "Documents" / "user_docs" / "notes.wav"));  // refused: no copy kept
    EXPECT_FALSE(fs::exists(dir / "Documents" / "user_operate" / "stale.caf"));
    EXPECT_NE(out.find("tracks: 2\n"
                       "  [0] \"A.wav\" volume=1.0 mute=false solo=false\n"
                       "      (0) \"A.wav\" start=0.0 duration=10.0 fadeIn=1.0 fadeOut=0.0 mute=false file=user_docs/A.wav\n"
                       " *[1] \"B.wav\" volume=0.5 mute=false solo=false\n"
                       "     *(0) \"B.wav\" start=6.0 duration=4.0 fadeIn=0.0 fadeOut=2.0 mute=false file=user_docs/B.wav\n"),
              std::string::npos)
        << out;

    // The failed export says so, the next one works, the all-muted one makes nothing.
    const auto failed = out.find("export: failed");
    const auto succeeded = out.find("export: succeeded");
    ASSERT_NE(failed, std::string::npos) << out;
    ASSERT_NE(succeeded, std::string::npos) << out;
    EXPECT_LT(failed, succeeded);
    EXPECT_NE(out.find("HUD error: 导出失败"), std::string::npos);
    EXPECT_EQ(out.find("HUD success: 导出成功"), out.rfind("HUD success: 导出成功"));  // once: the second export
    EXPECT_LE(worstDifference(channelsOf(dir / "mix.wav")[0], expectedAB()), 1);
    EXPECT_NE(out.find("HUD info: 没有可以播放的音轨\nexport: nothing to export"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir / "muted.wav"));
    // Undo takes the fade-out away, redo brings it back; both reset the track volumes.
    EXPECT_NE(out.find("== step 11: undo\n记录索引======== 3\n"), std::string::npos) << out;
    const std::string redone = out.substr(out.find("== step 12: redo"));
    EXPECT_NE(redone.find("记录索引======== 4\n"), std::string::npos) << out;
    // The selected clip stays selected: its restored copy takes its place.
    EXPECT_NE(redone.find(" *[1] \"B.wav\" volume=1.0 mute=false solo=false\n"
                          "     *(0) \"B.wav\" start=6.0 duration=4.0 fadeIn=0.0 fadeOut=2.0"),
              std::string::npos)
        << out;
}

// A clip cut at every ruler time of its first ten seconds exports to the same samples as the uncut
// clip: each half is padded with exactly the frames that split and playback place it at.
TEST(ExportRender, SplitClipsExportToTheUncutSamples) {
    std::vector<double> everyThirdOfASecond;
    for (int x = 1; x <= 33; ++x) everyThirdOfASecond.push_back(x * 0.3);
    // Cuts between frames: each later piece must still follow the one before it frame for frame.
    const std::vector<double> betweenFrames{2.123456, 3.234567, 1.5000073};
    for (const uint32_t rate : {44100u, 48000u})
    for (const auto& cuts : {everyThirdOfASecond, betweenFrames}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << cuts.size() << " cuts");
        Editor editor;
        editortest::writeWav16(editor.dir / "S.wav", rate, 2, rate * 10, [](uint32_t f, uint16_t c) {
            return int16_t(int((f * 7919u + c * 4099u) % 20000u) - 10000);
        });
        editor.import({"S.wav"});
        const auto whole = editor.exportTo("wav", editor.dir / "whole.wav");
        ASSERT_EQ(whole.success, true);

        auto& document = editor.document;
        Editor::quietly([&] {
            document.select(document.tracks[0], editor.clip(0));
            for (double t : cuts) document.split(t);
        });
        ASSERT_EQ(document.tracks[0]->musics.size(), cuts.size() + 1);
        const auto cut = editor.exportTo("wav", editor.dir / "cut.wav");
        ASSERT_EQ(cut.success, true);

        const auto expected = channelsOf(editor.dir / "whole.wav");
        const auto actual = channelsOf(editor.dir / "cut.wav");
        ASSERT_EQ(actual.size(), expected.size());
        // At the mix's own rate the pieces add up exactly. At 48 kHz each piece is resampled on its
        // own, and the sum of the pieces rounds differently from the whole in the last bit; a frame
        // out of place in this noise would differ by thousands.
        for (size_t c = 0; c < actual.size(); ++c)
            EXPECT_LE(worstDifference(actual[c], expected[c]), rate == 44100 ? 0 : 1);
    }
}

// An AAC clip with noise-substituted bands: its decoder's noise depends on what it decoded before,
// so every export, and the export of the clip split in place, must still read it as the first did.
TEST(ExportRender, AnAacClipWithNoiseExportsTheSameSamplesEveryTime) {
    Editor editor;
    ASSERT_EQ(testsupport::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=d=4:c=white:a=0.3:r=44100:s=3 "
                               "-f lavfi -i sine=f=660:d=4:r=44100 -filter_complex amix=inputs=2:normalize=0 -ac 2 "
                               "-c:a aac -b:a 96k -aac_pns 1 " + q(editor.dir / "N.m4a")),
              0);
    editor.import({"N.m4a"});
    ASSERT_EQ(editor.exportTo("wav", editor.dir / "first.wav").success, true);
    const auto first = channelsOf(editor.dir / "first.wav");
    ASSERT_EQ(first.size(), 2u);
    ASSERT_GE(first[0].size(), size_t(4 * 44100));
    for (int again = 0; again < 3; ++again) {
        const fs::path path = editor.dir / ("again" + std::to_string(again) + ".wav");
        ASSERT_EQ(editor.exportTo("wav", path).success, true);
        EXPECT_TRUE(channelsOf(path) == first) << "export " << again + 2;
    }
    auto& document = editor.document;
    Editor::quietly([&] {
        document.select(document.tracks[0], editor.clip(0));
        document.split(1.5);
    });
    ASSERT_EQ(document.tracks[0]->musics.size(), 2u);
    ASSERT_EQ(editor.exportTo("wav", editor.dir / "split.wav").success, true);
    EXPECT_TRUE(channelsOf(editor.dir / "split.wav") == first);
}

// A clip's file replaced in the documents folder by a file of the same size with the same
// modification time (what `mv` of a copy with its times kept does) is no longer the clip's: the
// export fails, naming the clip, rather than mix audio the editor did not write.
TEST(ExportRender, AClipsFileReplacedUnderTheEditorIsMissingFromTheExport) {
    for (const char* format : {"mp3", "m4a"}) {
        SCOPED_TRACE(format);
        testsupport::ScratchDir sources;
        const fs::path before = sources / (std::string("before.") + format);
        const fs::path after = sources / (std::string("after.") + format);
        for (const auto& [path, hertz] : {std::pair{before, 440}, std::pair{after, 660}})
            ASSERT_EQ(testsupport::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=" + std::to_string(hertz) +
                                       ":d=3:r=44100 -ac 2 -b:a 128k " + q(path)),
                      0);
        // An MP4 may end in a free box: both grow to one size (mp3 at a constant bit rate has it already).
        const uintmax_t size = std::max(fs::file_size(before), fs::file_size(after)) + 16;
        for (const auto& path : {before, after}) {
            if (std::string(format) == "mp3") continue;
            const uint32_t box = uint32_t(size - fs::file_size(path));
            std::string bytes{char(box >> 24), char(box >> 16), char(box >> 8), char(box), 'f', 'r', 'e', 'e'};
            bytes.resize(box, '\0');
            testsupport::writeFile(path, testsupport::readFile(path) + bytes);
        }
        ASSERT_EQ(fs::file_size(before), fs::file_size(after));

        fs::path replaced = sources / "replaced.wav";
        {
            Editor editor;
            fs::copy_file(before, editor.dir / before.filename());
            editor.import({before.filename()});
            const fs::path stored = editor.clip(0)->file->url().filePath();
            ASSERT_EQ(editor.exportTo("wav", sources / "old.wav").success, true);
            fs::copy_file(after, sources / "moved");
            fs::last_write_time(sources / "moved", fs::last_write_time(stored));
            fs::rename(sources / "moved", stored);
            HUD::clearRequests();
            EXPECT_EQ(editor.exportTo("wav", replaced).success, false);
            const auto requests = HUD::requests();
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
                return r.kind == HUD::Kind::error && r.status.find(stored.filename().string()) != std::string::npos;
            }));
        }
        EXPECT_FALSE(fs::exists(replaced));
    }
}

// Clips are decoded, faded and padded block by block: the export equals, byte for byte, the export
// of the same clips baked whole (the whole clip read at once, faded in one pass, behind its
// silence) and placed at 0. The fades cross block edges, overlap, and outlast a clip; the clips
// are at three rates, one of them compressed.
TEST(ExportRender, ClipsExportByteForByteAsTheirWholeBakedAudio) {
    testsupport::ScratchDir sources;
    editortest::writeWav16(sources / "n.wav", 44100, 2, 200000, [](uint32_t f, uint16_t c) {
        return int16_t(int((f * 7919u + c * 4099u) % 24000u) - 12000);
    });
    editortest::writeWav16(sources / "s.wav", 48000, 2, 150000, [](uint32_t f, uint16_t c) {
        return int16_t(std::lround(12000 * std::sin(2 * M_PI * (330.0 + 110 * c) * f / 48000.0)));
    });
    editortest::writeWav16(sources / "m.wav", 22050, 1, 50000, [](uint32_t f, uint16_t) {
        return int16_t(int((f * 104729u) % 16000u) - 8000);
    });
    ASSERT_EQ(testsupport::run("ffmpeg -nostdin -v error -y -i " + q(sources / "s.wav") + " " + q(sources / "s.mp3")), 0);
    // Starts whole frames at each clip's rate, so that a baked clip at 0 ends where the clip does.
    const struct {
        const char* name;
        double start, fadeIn, fadeOut;
        double volume;
    } clips[] = {
        {"n.wav", 0, 2.0, 1.5, 1.0},
        {"s.mp3", 1.25, 3.0, 3.0, 0.5},
        {"m.wav", 0.5, 0, 10.0, 1.0},
    };

    std::vector<std::string> baked;
    {
        Editor editor;
        for (const auto& clip : clips) fs::copy_file(sources / clip.name, editor.dir / clip.name);
        editor.import({"n.wav", "s.mp3", "m.wav"});
        auto& document = editor.document;
        Editor::quietly([&] {
            for (size_t t = 0; t < std::size(clips); ++t) {
                document.moveMusic(document.tracks[t], editor.clip(t), clips[t].start);
                document.select(document.tracks[t], editor.clip(t));
                document.setFadeIn(clips[t].fadeIn);
                document.setFadeOut(clips[t].fadeOut);
                document.setTrackVolume(document.tracks[t], clips[t].volume);
            }
        });
        ASSERT_EQ(editor.exportTo("wav", sources / "blocks.wav").success, true);

        for (size_t t = 0; t < std::size(clips); ++t) {
            const auto clip = editor.clip(t);
            ASSERT_EQ(clip->fadeOutTime, clips[t].fadeOut);
            const auto whole = sonora::toAVAudioPCMBuffer(*clip->file);
            ASSERT_TRUE(whole);
            ExportController::applyBufferFade(*whole, clip->fadeInTime, clip->fadeOutTime);
            const auto lead = uint32_t(*sonora::secondsToFrame(clip->startTime, whole->format().sampleRate()));
            const auto padded = platform::AVAudioPCMBuffer::make(whole->format(), lead + whole->frameLength());
            ASSERT_TRUE(padded);
            padded->setFrameLength(lead);
            for (uint32_t c = 0; c < whole->format().channelCount(); ++c)
                std::fill_n(padded->floatChannelData()[c], lead, 0.0f);
            sonora::append(*padded, *whole);
            baked.push_back("baked" + std::to_string(t) + ".caf");
            sonora::makeAudioFile(sources / baked.back(), *padded);
        }
    }
    Editor editor;
    for (const auto& name : baked) fs::copy_file(sources / name, editor.dir / name);
    editor.import(baked);
    Editor::quietly([&] {
        for (size_t t = 0; t < std::size(clips); ++t) editor.document.setTrackVolume(editor.document.tracks[t], clips[t].volume);
    });
    ASSERT_EQ(editor.exportTo("wav", sources / "whole.wav").success, true);

    const std::string blocks = testsupport::readFile(sources / "blocks.wav");
    EXPECT_GT(blocks.size(), size_t(4 * 200000));
    EXPECT_TRUE(blocks == testsupport::readFile(sources / "whole.wav"));
}

// More clips than a platform mixer node has input buses: every track is in the export where the
// mixer takes them all; where it cannot, the export fails and says so, and never reports a mix with
// clips left out as a success.
TEST(ExportRender, ThousandsOfClipsExportEveryTrackOrFail) {
    constexpr int kTracks = 40, kClipsPerTrack = 30, kClips = kTracks * kClipsPerTrack;
    // 10 ms at 8 kHz mono, one clip after another over the timeline: the padded work files stay
    // small and the render short.
    constexpr uint32_t kRate = 8000, kClipFrames = 80;
    constexpr double kClipSeconds = double(kClipFrames) / kRate;
    Editor editor;
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (int t = 0; t < kTracks; ++t) {
        const fs::path path = editor.dir / ("t" + std::to_string(t) + ".wav");
        editortest::writeWav16(path, kRate, 1, kClipFrames, [t](uint32_t, uint16_t) { return int16_t(300 * (t + 1)); });
        auto track = TrackModel::make();
        track->name = path.filename();
        for (int k = 0; k < kClipsPerTrack; ++k) {
            auto clip = MusicModel::make();
            clip->file = platform::AVAudioFile::forReading(path);
            clip->startTime = double((t * kClipsPerTrack + k) * kClipFrames) / kRate;
            track->musics.push_back(clip);
        }
        tracks.push_back(track);
    }
    editor.document.tracks = tracks;
    platform::LogSink::clear();
    // Room for a slow machine or a sanitizer build: the test is about what is exported, not how fast.
    const auto outcome = editor.exportTo("wav", editor.dir / "all.wav", {}, 400);
    ASSERT_TRUE(outcome.success.has_value());

    sonora::Mixer probe;
    const bool mixerTakesAll = probe.resizeInputBussesArray(kClips) >= kClips;
    if (!*outcome.success) {
        EXPECT_FALSE(mixerTakesAll) << "the mixer takes every clip, yet the export failed";
        EXPECT_TRUE(hudShowed(HUD::Kind::error, "导出失败"));
        bool said = false;
        for (const auto& entry : platform::LogSink::entries())
            said |= entry.message.find("clips: the export fails") != std::string::npos;
        EXPECT_TRUE(said) << "the log says why";
        EXPECT_FALSE(fs::exists(editor.dir / "all.wav"));
        return;
    }
    const auto mix = channelsOf(editor.dir / "all.wav");
    ASSERT_EQ(mix.size(), 2u);
    for (int t = 0; t < kTracks; ++t)
        for (int k = 0; k < kClipsPerTrack; ++k) {
            // The middle of each clip, well away from the resampler's edges.
            const auto middle = size_t(std::lround(((t * kClipsPerTrack + k) + 0.5) * kClipSeconds * 44100));
            ASSERT_LT(middle, mix[0].size());
            ASSERT_NEAR(mix[0][middle], 300 * (t + 1), 2 + 3 * (t + 1)) << "track " << t << ", clip " << k;
        }
}

// Noise clips at 22.05, 44.1 and 48 kHz, mono and stereo, on starts between frames, some under
// others; exported in one render and in groups of every size down to one clip, and under an
// open-file limit that leaves room for few clips per group: every export is the same, bit for bit.
// A group that started its resamplers anywhere but where one render of the timeline has them, or
// cut their ring-in, or summed its clips in another order, would differ by thousands of steps or
// in the last bit of some frames.
TEST(ExportRender, AnExportIsTheSameBitForBitInAnyNumberOfGroups) {
    struct Project {
        int clips;
        std::vector<size_t> groupSizes;  // 0: as the open-file limit allows
        rlim_t openFiles;                // a low limit for one more export; 0: none
    };
    // The small project is made of many groups; the large one is past the 256 clips one render
    // takes at most.
    for (const Project& project : {Project{12, {0, 1, 2, 5}, 0}, Project{300, {0, 1000, 37}, 96}}) {
        SCOPED_TRACE(project.clips);
        Editor editor;
        // Twelve files, the clips of the large project taking them in turn (as copies of a clip share
        // its file): the process then holds few descriptors, and the low limit below leaves room.
        const uint32_t rates[] = {22050, 48000, 44100};
        std::vector<std::shared_ptr<platform::AVAudioFile>> files;
        uint32_t state = 7;
        for (int k = 0; k < 12; ++k) {
            const uint32_t rate = rates[k % 3];
            const fs::path path = editor.dir / ("n" + std::to_string(k) + ".wav");
            // Short clips in the large project, so that its render stays short.
            const auto frames = uint32_t(rate * (project.clips > 100 ? 0.05 : 0.7));
            editortest::writeWav16(path, rate, uint16_t(1 + k % 2), frames, [&state](uint32_t, uint16_t) {
                state = state * 1664525u + 1013904223u;
                return int16_t(int(state >> 20) % 3000 - 1500);
            });
            files.push_back(platform::AVAudioFile::forReading(platform::URL(path)));
        }
        std::vector<std::shared_ptr<TrackModel>> tracks;
        for (int k = 0; k < project.clips; ++k) {
            if (k % 4 == 0) tracks.push_back(TrackModel::make());
            auto clip = MusicModel::make();
            clip->name = "c" + std::to_string(k);
            clip->file = files[size_t(k) % files.size()];
            // Starts between frames of every rate, the clips overlapping one another; a few in the
            // first two seconds, most well after.
            clip->startTime = (project.clips > 100 ? 0.013 : 0.37) * k + 0.0123457 * (k % 7) + (k % 5 == 0 ? 0.0 : 2.5);
            if (k % 3 == 1) clip->fadeInTime = 0.1;
            tracks.back()->musics.push_back(clip);
            tracks.back()->volume = 0.25 + 0.125 * double(tracks.size() % 4);
        }
        editor.document.tracks = tracks;

        std::string first;
        const auto exportWith = [&](size_t groupSize, rlim_t openFiles) {
            SCOPED_TRACE(testing::Message() << "groups of " << groupSize << ", open-file limit " << openFiles);
            struct rlimit before {};
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
            const fs::path out = editor.dir / "mix.wav";
            const auto outcome = editor.exportTo("wav", out, [&](ExportController& controller) {
                controller.mostClipsPerGroup = groupSize;
                if (openFiles == 0) return;
                struct rlimit low = before;
                low.rlim_cur = openFiles;
                ::setrlimit(RLIMIT_NOFILE, &low);
            }, 600);
            ::setrlimit(RLIMIT_NOFILE, &before);
            ASSERT_EQ(outcome.success, true) << HUD::requests().back().status;
            const std::string bytes = testsupport::readFile(out);
            if (first.empty()) {
                first = bytes;
                // Something sounds in it: not a silence that any grouping would equal.
                const auto mix = channelsOf(out);
                ASSERT_EQ(mix.size(), 2u);
                EXPECT_GT(*std::max_element(mix[0].begin(), mix[0].end()), 500);
                return;
            }
            ASSERT_EQ(bytes.size(), first.size());
            size_t differing = 0;
            for (size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != first[i];
            EXPECT_EQ(differing, 0u) << "bytes that differ from the first export";
        };
        for (size_t size : project.groupSizes) exportWith(size, 0);
        if (project.openFiles > 0) exportWith(0, project.openFiles);
    }
}

// Work files that do not fit on the documents folder's disk while the destination has room: the
// user reads that the documents folder's disk is full, not the destination's.
TEST(ExportRender, AFullDocumentsFolderDiskIsNamedAsSuch) {
    Editor editor;
    editortest::writeSine(editor.dir / "S.wav", 10 * 44100);
    editor.import({"S.wav"});
    // 10 s of float stereo (3.5 MB) in front of a 1 MB disk.
    editortest::ScratchDisk disk(documents() / "user_operate", "1m");
    if (!disk.ready()) GTEST_SKIP() << "no file system of its own can be mounted here";
    platform::LogSink::clear();
    for (const char* language : {"zh-Hans-CN", "en-US"}) {
        SCOPED_TRACE(language);
        setPreferredLanguagesForTesting(std::vector<std::string>{language});
        HUD::clearRequests();
        EXPECT_EQ(editor.exportTo("wav", editor.dir / "mix.wav").success, false);
        EXPECT_TRUE(hudShowed(HUD::Kind::error, std::string(language) == "en-US"
                                                    ? "Export failed: there is no space left on the documents folder's disk"
                                                    : "导出失败：文稿文件夹所在的磁盘空间不足"));
        EXPECT_FALSE(fs::exists(editor.dir / "mix.wav"));
    }
    bool logged = false;
    for (const auto& entry : platform::LogSink::entries())
        logged |= entry.message.find("no space left on the disk (writing the work files in " +
                                     (documents() / "user_operate").string()) != std::string::npos;
    EXPECT_TRUE(logged) << "the log names the documents folder";
}

// A long clip is split, copied and exported in blocks: each step's process peaks well below the
// clip's decoded size above what it holds after the import alone.
TEST(LongClips, SplitCopyAndExportHoldBoundedMemory) {
    if (testsupport::kSanitizerHoldsFreedMemory) GTEST_SKIP() << "the sanitizer's quarantine holds freed memory";
    testsupport::ScratchDir dir;
    // 30 minutes of mono FLAC at 32 kHz: 230 MB decoded, a few seconds to make and to read.
    constexpr double kDecodedBytes = 30 * 60 * 32000 * 4.0;
    ASSERT_EQ(testsupport::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=32000:d=1800 -c:a flac " +
                               q(dir / "long.flac")),
              0);
    const std::string import = R"({"cmd": "import", "files": ["long.flac"]})";
    const struct {
        const char* name;
        std::string step;
        const char* said;
    } steps[] = {
        {"import", "", "tracks: 1"},
        {"split", R"(, {"cmd": "split", "track": 0, "time": 1000.5})", "file=user_operate/00002.caf"},
        {"track copy", R"(, {"cmd": "duplicateTrack", "track": 0})", "tracks: 2"},
        {"export", R"(, {"cmd": "export", "format": "wav", "path": "out.wav"})", "export: succeeded"},
    };
    long long baseline = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        fs::remove_all(dir / "Documents");
        int status = -1;
        long long peak = 0;
        const std::string out = editortest::runScriptMeasured(dir, "[" + import + s.step + "]", &status, &peak);
        ASSERT_EQ(status, 0) << out;
        ASSERT_NE(out.find(s.said), std::string::npos) << out;
        ASSERT_GT(peak, 0);
        if (baseline == 0) baseline = peak;
        EXPECT_LT(double(peak - baseline), kDecodedBytes / 4)
            << s.name << " peaked at " << peak / 1048576 << " MB, the import alone at " << baseline / 1048576 << " MB";
    }
}

namespace {

// `count` clips of one file each, on tracks of `perTrack`, clip k starting at k * `spacing` seconds.
// Clip k's file holds `frames` frames of the constant value(k) (16-bit, 44.1 kHz stereo).
std::vector<std::shared_ptr<TrackModel>> constantClips(const fs::path& dir, int count, int perTrack, uint32_t frames,
                                                      double spacing, const std::function<int16_t(int)>& value) {
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (int k = 0; k < count; ++k) {
        if (k % perTrack == 0) tracks.push_back(TrackModel::make());
        const fs::path path = dir / ("c" + std::to_string(k) + ".wav");
        const int16_t v = value(k);
        editortest::writeWav16(path, 44100, 2, frames, [v](uint32_t, uint16_t) { return v; });
        auto clip = MusicModel::make();
        clip->name = path.filename();
        clip->file = platform::AVAudioFile::forReading(path);
        clip->startTime = k * spacing;
        tracks.back()->musics.push_back(clip);
    }
    return tracks;
}

// Largest size a folder reaches while `work` runs, polled (a watcher beside the export).
struct FolderPeak {
    explicit FolderPeak(fs::path folder) : folder_(std::move(folder)), thread_([this] {
        while (!done_) {
            uintmax_t bytes = 0;
            std::error_code error;
            for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error))
                if (struct stat status {}; ::stat(it->path().c_str(), &status) == 0) bytes += uintmax_t(status.st_blocks) * 512;
            peak_ = std::max<uintmax_t>(peak_, bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    uintmax_t stop() {
        done_ = true;
        thread_.join();
        return peak_;
    }

private:
    fs::path folder_;
    std::atomic<bool> done_{false};
    std::atomic<uintmax_t> peak_{0};
    std::thread thread_;
};

}  // namespace

// Clips spread over a long timeline take room for their own audio only: 300 one-second clips over
// five minutes (the clips' own audio 106 MB as float, the render 53 MB) export whole onto a
// documents folder of 256 MB, where work files padded with the silence before each clip would need
// about 16 GB. Every clip is at its place, at its level.
TEST(ExportRender, ManyClipsOverALongTimelineFitASmallDocumentsDisk) {
    constexpr int kClips = 300;
    constexpr double kSpacing = 1.0;
    Editor editor;
    editor.document.tracks = constantClips(editor.dir.path(), kClips, 10, 44100, kSpacing,
                                           [](int k) { return int16_t(100 * (k % 60 + 1)); });
    editortest::ScratchDisk disk(documents() / "user_operate", "256m");
    if (!disk.ready()) GTEST_SKIP() << "no file system of its own can be mounted here (needs root)";
    FolderPeak watch(documents() / "user_operate");
    const auto outcome = editor.exportTo("wav", editor.dir / "long.wav", {}, 600);
    const uintmax_t peak = watch.stop();
    ASSERT_EQ(outcome.success, true);
    // Three times the float size of the audio the export holds, at most.
    EXPECT_LE(peak, uintmax_t(3 * kClips * 44100 * 8)) << peak / 1048576 << " MB";

    const auto mix = channelsOf(editor.dir / "long.wav");
    ASSERT_EQ(mix.size(), 2u);
    ASSERT_EQ(mix[0].size(), size_t(kClips * 44100));
    for (int k = 0; k < kClips; ++k)
        for (const size_t at : {size_t(k) * 44100, size_t(k) * 44100 + 22050, size_t(k) * 44100 + 44099})
            ASSERT_EQ(mix[0][at], 100 * (k % 60 + 1)) << "clip " << k << ", frame " << at;
    EXPECT_EQ(mix[0], mix[1]);
}

// Thousands of clips sounding at once are mixed a bounded group at a time: under an open-file limit
// of 1,024, 5,000 one-sample clips at 0 s (each its own work file) all reach the mix.
TEST(ExportRender, ThousandsOfClipsAtOnceExportWholeUnderALowOpenFileLimit) {
    constexpr int kClips = 5000;
    Editor editor;
    // One file shared by every clip, as copies of a track share theirs: the document itself holds
    // one descriptor, and each clip still gets a work file and a player of its own.
    editortest::writeWav16(editor.dir / "one.wav", 44100, 2, 1, [](uint32_t, uint16_t) { return int16_t(6); });
    const auto file = platform::AVAudioFile::forReading(platform::URL(editor.dir / "one.wav"));
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (int k = 0; k < kClips; ++k) {
        if (k % 100 == 0) tracks.push_back(TrackModel::make());
        auto clip = MusicModel::make();
        clip->name = "c" + std::to_string(k);
        clip->file = file;
        tracks.back()->musics.push_back(clip);
    }
    editor.document.tracks = tracks;

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    platform::LogSink::clear();
    const auto outcome = editor.exportTo("wav", editor.dir / "all.wav", {}, 600);
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_EQ(outcome.success, true) << HUD::requests().back().status;

    const auto mix = channelsOf(editor.dir / "all.wav");
    ASSERT_EQ(mix.size(), 2u);
    ASSERT_EQ(mix[0].size(), 1u);
    // Each clip adds 6 / 32768: one left out would show.
    EXPECT_EQ(mix[0][0], 6 * kClips);
    EXPECT_EQ(mix[1][0], 6 * kClips);
    EXPECT_EQ(std::distance(fs::directory_iterator(documents() / "user_operate"), fs::directory_iterator()), 0);
}

// A clip the export cannot read in whole fails it, and the sheet and the log name the clip and the
// cause, in both languages; the next export, with the clip readable again, succeeds.
TEST(ExportRender, AClipThatCannotBeReadFailsTheExportNamingIt) {
    struct Case {
        const char* name;
        // Done to the clip's file before the export, or to its work file once prepared.
        std::function<void(const fs::path& clipFile)> before;
        std::function<void(const fs::path& workFile)> prepared;
        const char* zh;
        const char* en;
        const char* logged;
        // No descriptor left when the export starts: whichever file it opens first fails, the
        // render file or a clip's, so only the cause is sure to be named.
        bool noDescriptors = false;
    };
    const std::vector<Case> cases{
        {"damaged", [](const fs::path& file) { testsupport::writeFile(file, "RIFF\x10\0\0\0WAVEdamaged beyond use"); }, {},
         "导出失败：无法读取片段“A.wav”：文件已损坏", "Export failed: the clip “A.wav” cannot be read: its file is damaged",
         "is damaged"},
        {"work file cut short", {}, [](const fs::path& work) { fs::resize_file(work, fs::file_size(work) / 2); },
         "导出失败：无法读取片段“A.wav”：它的文件在导出过程中被改动了",
         "Export failed: the clip “A.wav” cannot be read: its file changed during the export", "changed during the export"},
        {"work file gone", {}, [](const fs::path& work) { fs::remove(work); }, "导出失败：无法读取片段“A.wav”：",
         "Export failed: the clip “A.wav” cannot be read: ", "cannot read the work file"},
        {"too many open files", {}, {}, "打开的文件太多", "too many files are open", "too many open files", true},
        // Nothing ever writes to the pipe: an open of it as a file would hold the export for good.
        {"a pipe in its place",
         [](const fs::path& file) {
             fs::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         {}, "导出失败：无法读取片段“A.wav”：它的文件不是普通文件（例如管道或设备），不能当作文件读取",
         "Export failed: the clip “A.wav” cannot be read: its file is not a regular file (a pipe or a device, say) and cannot be read as one",
         "is not a regular file"},
    };
    for (const auto& c : cases) {
        for (const char* language : {"zh-Hans-CN", "en-US"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + language);
            Editor editor;
            editortest::writeA(editor.dir / "A.wav");
            editortest::writeB(editor.dir / "B.wav");
            editor.arrangeAB();
            const fs::path clipFile = editor.clip(0)->file->url().filePath();
            const std::string kept = testsupport::readFile(clipFile);
            const auto keptTime = fs::last_write_time(clipFile);
            if (c.before) c.before(clipFile);
            setPreferredLanguagesForTesting(std::vector<std::string>{language});
            platform::LogSink::clear();
            struct rlimit unlimited {};
            ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &unlimited), 0);
            std::vector<int> taken;
            const auto outcome = editor.exportTo("wav", editor.dir / "mix.wav", [&c, &taken](ExportController& controller) {
                if (c.noDescriptors) {
                    // A limit below the descriptors open, its gaps filled: a descriptor some thread
                    // gives back meanwhile lies above the limit and is no use.
                    struct rlimit low {};
                    ::getrlimit(RLIMIT_NOFILE, &low);
                    const auto open = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
                    low.rlim_cur = rlim_t(std::max<long>(open - 8, 8));
                    ::setrlimit(RLIMIT_NOFILE, &low);
                    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
                }
                if (!c.prepared) return;
                // The last step of the preparation reaches the main queue before the mix-down does.
                controller.progressBlock = [&c](double percent, const std::string&) {
                    if (percent >= 100) c.prepared(documents() / "user_operate" / "00002");
                };
            });
            ::setrlimit(RLIMIT_NOFILE, &unlimited);
            for (int fd : taken) ::close(fd);
            EXPECT_EQ(outcome.success, false);
            EXPECT_FALSE(fs::exists(editor.dir / "mix.wav"));
            const auto requests = HUD::requests();
            ASSERT_FALSE(requests.empty());
            EXPECT_EQ(requests.back().kind, HUD::Kind::error);
            EXPECT_NE(requests.back().status.find(std::string(language) == "en-US" ? c.en : c.zh), std::string::npos)
                << requests.back().status;
            bool logged = false;
            for (const auto& entry : platform::LogSink::entries())
                logged |= (c.noDescriptors || entry.message.find("the clip A.wav") != std::string::npos) &&
                          entry.message.find(c.logged) != std::string::npos;
            EXPECT_TRUE(logged) << "the log names the clip and the cause";
            // Nothing of the failed export stays in the work folder.
            for (const auto& entry : fs::directory_iterator(documents() / "user_operate"))
                EXPECT_NE(entry.path().filename().string().substr(0, 4), "0000") << entry.path();

            // A failed export leaves nothing in the way of the next one. A clip's file written
            // again, even with its bytes and time as they were, is no longer the clip's own.
            if (c.before) {
                fs::remove(clipFile);
                testsupport::writeFile(clipFile, kept);
                fs::last_write_time(clipFile, keptTime);
                HUD::clearRequests();
                EXPECT_EQ(editor.exportTo("wav", editor.dir / "mix.wav").success, false);
                EXPECT_NE(HUD::requests().back().status.find(std::string(language) == "en-US" ? "is no longer its own"
                                                                                              : "已不是它原来的文件"),
                          std::string::npos);
            } else {
                EXPECT_EQ(editor.exportTo("wav", editor.dir / "mix.wav").success, true);
            }
        }
    }
}

// A clip whose decoder gives fewer frames than its header claims (a FLAC garbled from 45 to 80 %
// of its length up to its last frame, which stays whole): its fade-out ends where its audio does,
// and after that the export holds silence only up to the clip's length as the document shows it.
TEST(ExportRender, ADamagedClipFadesOutAtItsRealEnd) {
    if (!testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg for the FLAC";
    for (const size_t percent : {45, 60, 80}) {
        SCOPED_TRACE(testing::Message() << "damaged at " << percent << " %");
        Editor editor;
        ASSERT_EQ(testsupport::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:r=44100:d=4 -ac 2 -c:a flac " +
                                   q(editor.dir / "D.flac")),
                  0);
        // Damaged before the import: a file changed under the editor afterwards is no longer its own.
        editortest::garbleUpToTheLastFlacFrame(editor.dir / "D.flac", double(percent) / 100);
        editor.import({"D.flac"});
        Editor::quietly([&] {
            editor.document.select(editor.document.tracks[0], editor.clip(0));
            editor.document.setFadeOut(1.0);
        });
        const fs::path stored = editor.clip(0)->file->url().filePath();
        uint32_t channels = 0;
        const auto decoded = editortest::readSamples(stored, &channels);
        ASSERT_EQ(channels, 2u);
        const auto real = int64_t(decoded.size() / 2);
        ASSERT_LT(real, platform::AVAudioFile::forReading(platform::URL(stored))->length())
            << "the damaged file must claim more than it gives";
        ASSERT_GT(real, 44100) << "room for the fade-out";

        ASSERT_EQ(editor.exportTo("wav", editor.dir / "d.wav").success, true);
        const auto mix = channelsOf(editor.dir / "d.wav");
        ASSERT_EQ(mix.size(), 2u);
        // As long as the document shows the clip; silence after its real end.
        ASSERT_EQ(int64_t(mix[0].size()), int64_t(std::llround(editor.clip(0)->duration() * 44100)));
        for (uint32_t c = 0; c < 2; ++c) {
            std::vector<int> expected(mix[c].size(), 0);
            for (int64_t n = 0; n < real; ++n) {
                const int64_t intoFade = n - (real - 44100);
                const double gain = intoFade < 0 ? 1.0 : 1.0 - double(intoFade + 1) / 44100;
                expected[size_t(n)] = int(std::lround(32768 * decoded[size_t(n) * 2 + c] * gain));
            }
            EXPECT_LE(worstDifference(mix[c], expected), 1) << "channel " << c;
        }
    }
}

// What a play sounds of one clip file from its start: the clip's player rendered offline through
// the engine's mixer, as the window's play mixes it. One vector per channel, 16-bit values.
std::vector<std::vector<int>> playedAlone(const fs::path& file, double seconds, const fs::path& render) {
    auto player = std::make_shared<sonora::AudioPlayer>(platform::AVAudioFile::forReading(platform::URL(file)));
    sonora::AudioEngine engine;
    engine.setOutput(player);
    {
        auto out = platform::AVAudioFile::forWriting(platform::URL(render),
                                                     platform::AVAudioFormat::standardFormatWithSampleRate(44100, 2).settings());
        engine.renderToFile(*out, 4096, seconds, [&] { player->play(); });
    }
    return channelsOf(render);
}

// The amplitude of a tone of `hz` in samples[from, from + 44100) at 44.1 kHz (full scale 1).
double amplitudeOf(const std::vector<int>& samples, double hz, size_t from) {
    double re = 0, im = 0;
    for (size_t i = 0; i < 44100; ++i) {
        const double phase = 2 * M_PI * hz * double(i) / 44100;
        re += samples[from + i] * std::cos(phase);
        im += samples[from + i] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / 44100 / 32768;
}

// A film's 5.1 audio (L 300, R 400, C 500, LFE 600, Ls 700, Rs 800 Hz, each at 0.25), as a WAV
// and as AAC in an m4a: the play and the export both hear every channel where the down-mix puts
// it (the centre on both sides and each surround on its own at -3 dB, the LFE nowhere), and the
// same samples.
TEST(ExportRender, SurroundClipsPlayAndExportMixedDownByTheirLayout) {
    const double tones[6] = {300, 400, 500, 600, 700, 800};
    constexpr double g = 0.70710678118654752;
    const double left[6] = {1, 0, g, 0, g, 0}, right[6] = {0, 1, g, 0, 0, g};
    for (const std::string name : {"film.wav", "film.m4a"}) {
        SCOPED_TRACE(name);
        Editor editor;
        editortest::writeWav16(editor.dir / "film.wav", 48000, 6, 2 * 48000, [&](uint32_t f, uint16_t c) {
            return int16_t(std::lround(0.25 * 32767 * std::sin(2 * M_PI * tones[c] * f / 48000)));
        });
        const bool aac = name.ends_with(".m4a");
        if (aac) {
            if (!testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg to encode the 5.1 AAC";
            ASSERT_EQ(testsupport::run("ffmpeg -nostdin -v error -y -i " + q(editor.dir / "film.wav") + " -c:a aac -b:a 384k " +
                                       q(editor.dir / name)),
                      0);
        }
        editor.import({name});
        ASSERT_EQ(editor.document.tracks.size(), 1u);
        const fs::path stored = editor.clip(0)->file->url().filePath();
        ASSERT_EQ(platform::AVAudioFile::forReading(platform::URL(stored))->processingFormat().channelCount(), 6u);
        ASSERT_EQ(editor.exportTo("wav", editor.dir / "film-export.wav").success, true);
        const auto exported = channelsOf(editor.dir / "film-export.wav");
        const auto played = playedAlone(stored, 2.0, editor.dir / "film-play.caf");
        for (const auto& [what, mix] : {std::pair{"export", &exported}, std::pair{"play", &played}}) {
            SCOPED_TRACE(what);
            ASSERT_EQ(mix->size(), 2u);
            ASSERT_GE((*mix)[0].size(), size_t(66150));
            for (int c = 0; c < 6; ++c) {
                SCOPED_TRACE(testing::Message() << tones[c] << " Hz");
                // AAC keeps the tones to within a few percent; its LFE channel is band-limited anyway.
                const double tolerance = aac ? 0.02 : 0.003;
                EXPECT_NEAR(amplitudeOf((*mix)[0], tones[c], 22050), 0.25 * left[c], tolerance) << "left";
                EXPECT_NEAR(amplitudeOf((*mix)[1], tones[c], 22050), 0.25 * right[c], tolerance) << "right";
            }
        }
        // The play and the export give the same samples, but for the first few: a play that starts
        // on the clip's first frame has no resampler ring-in before it, where the export's work file
        // holds what a play from earlier in the timeline hears.
        for (uint32_t c = 0; c < 2; ++c) {
            const size_t n = std::min(exported[c].size(), played[c].size());
            ASSERT_GE(n, size_t(88000));
            int worst = 0;
            for (size_t i = 32; i < n; ++i) worst = std::max(worst, std::abs(exported[c][i] - played[c][i]));
            EXPECT_LE(worst, 1) << "channel " << c;
        }
    }
}

// A clip of a FLAC damaged in the middle (4 KiB of random bytes at half its length, of zeros at
// 35 %): the window shows the length the reader gives, and the play and the export hold every
// frame of it, at least as many as FFmpeg decodes, with the frames after the damage in their place.
TEST(ExportRender, ADamagedFlacClipPlaysAndExportsPastTheDamage) {
    if (!testsupport::haveTool("sox") || !testsupport::haveTool("ffmpeg")) GTEST_SKIP() << "needs sox and ffmpeg";
    for (const auto& [at, zeros] : {std::pair{0.5, false}, std::pair{0.35, true}}) {
        SCOPED_TRACE(zeros ? "zeros" : "random bytes");
        Editor editor;
        ASSERT_EQ(testsupport::run("sox -R -n -r 44100 -c 2 -b 16 " + q(editor.dir / "D.flac") +
                                   " synth 4.0 sine 300-3000 sine 500-5000 vol 0.5"),
                  0);
        std::string bytes = testsupport::readFile(editor.dir / "D.flac");
        uint32_t x = 99;
        for (size_t i = size_t(double(bytes.size()) * at), n = 0; n < 4096; ++i, ++n)
            bytes[i] = zeros ? '\0' : char((x = x * 1103515245u + 12345u) >> 24);
        testsupport::writeFile(editor.dir / "D.flac", bytes);
        const int64_t byFFmpeg =
            std::atoll(capture("ffmpeg -nostdin -v quiet -i " + q(editor.dir / "D.flac") + " -f f32le - | wc -c").c_str()) / 8;
        ASSERT_LT(byFFmpeg, 176400);

        editor.import({"D.flac"});
        const fs::path stored = editor.clip(0)->file->url().filePath();
        uint32_t channels = 0;
        const auto decoded = editortest::readSamples(stored, &channels);
        ASSERT_EQ(channels, 2u);
        const auto frames = int64_t(decoded.size() / 2);
        EXPECT_EQ(frames, 176400);
        EXPECT_EQ(std::llround(editor.clip(0)->duration() * 44100), frames) << "the window shows what is read";
        int64_t sounding = 0;
        for (int64_t i = 0; i < frames; ++i) sounding += decoded[size_t(2 * i)] != 0 || decoded[size_t(2 * i + 1)] != 0;
        EXPECT_GE(sounding, byFFmpeg);

        ASSERT_EQ(editor.exportTo("wav", editor.dir / "d.wav").success, true);
        const auto exported = channelsOf(editor.dir / "d.wav");
        const auto played = playedAlone(stored, 4.0, editor.dir / "d-play.caf");
        for (const auto& [what, mix] : {std::pair{"export", &exported}, std::pair{"play", &played}}) {
            SCOPED_TRACE(what);
            ASSERT_EQ(mix->size(), 2u);
            for (uint32_t c = 0; c < 2; ++c) {
                std::vector<int> expected(static_cast<size_t>(frames));
                for (int64_t n = 0; n < frames; ++n) expected[size_t(n)] = int(std::lround(32768 * decoded[size_t(n) * 2 + c]));
                std::vector<int> got((*mix)[c].begin(), (*mix)[c].begin() + std::min<size_t>((*mix)[c].size(), size_t(frames)));
                EXPECT_LE(worstDifference(got, expected), 1) << "channel " << c;
            }
        }
    }
}

// A clip whose file hangs for good (a read on a mount whose server is gone): the export fails
// within seconds, naming the clip and why, while the main thread goes on; the worker stuck in the
// read is left alone, and the process still exits at once. In a child process, so that the stuck
// thread dies with it.
TEST(ExportRender, AClipWhoseFileHangsFailsTheExportWithinSecondsNamingIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Editor editor;
            editortest::writeA(editor.dir / "A.wav");
            editortest::writeB(editor.dir / "hung.wav");
            editor.arrangeAB("A.wav", "hung.wav");
            ExportController::setClipReadHookForTesting([](const std::string& path) {
                if (fs::path(path).filename() == "hung.wav")
                    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            });
            platform::LogSink::clear();
            const auto began = std::chrono::steady_clock::now();
            const auto outcome = editor.exportTo("wav", editor.dir / "mix.wav", {}, 60);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const std::string shown = HUD::requests().empty() ? std::string() : HUD::requests().back().status;
            bool logged = false;
            for (const auto& entry : platform::LogSink::entries())
                logged |= entry.message.find("the clip hung.wav") != std::string::npos &&
                          entry.message.find("does not respond") != std::string::npos;
            if (outcome.success != false || seconds > 30 || shown != "导出失败：无法读取片段“hung.wav”：它的文件没有响应" || !logged ||
                fs::exists(editor.dir / "mix.wav")) {
                std::fprintf(stderr, "outcome %d after %.1f s, shown \"%s\", logged %d\n", int(outcome.success.value_or(true)),
                             seconds, shown.c_str(), int(logged));
                std::_Exit(1);
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
