// Interaction cost of the editor's lanes, from one run:
//   - loading the waveforms of 20 tracks × 10 clips over 20 ten-minute stereo WAV files (each file
//     used by 10 clips): wall time against one plain decode of each file with the same number of
//     threads (goal: ≤ 1.2×), and the longest the main thread went without serving its event loop
//     meanwhile (goal: ≤ 50 ms);
//   - the first paint of the lanes in a 1400 × 1120 viewport and of their whole width, and the
//     repaint after each step of a clip drag (goal: ≤ 16 ms per repaint).
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set). Fixtures go to a temporary folder.
#include "BenchSupport.h"
#include "EditorUI/Views/MusicWaveView.h"
#include "EditorUI/Views/WaveformStore.h"
#include "TamberloMac/History/RecordSequence.h"
#include "Sonora/AudioFiles/WaveformDataRequest.h"
#include "TamberloMac/Playback/Player.h"
#include "platform/avfaudio/AVAudioFile.h"
#include "platform/avfaudio/AVAudioPCMBuffer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

using namespace tamberlo;

namespace {

constexpr int trackCount = 20;
constexpr int clipsPerTrack = 10;
constexpr int fileCount = 20;
constexpr double fileSeconds = 600.0;
constexpr int rate = 44100;
constexpr double gapSeconds = 60.0;  // between clips: room to drag

void writeWav(const std::filesystem::path& path, int seed) {
    const uint32_t frames = uint32_t(fileSeconds * rate);
    std::ofstream out(path, std::ios::binary);
    bench::writeStereo16WavHeader(out, uint32_t(rate), frames);
    // 220 Hz fits 220 whole periods into one second: one second of sine serves the whole file.
    std::vector<double> sine(rate);
    for (int i = 0; i < rate; ++i) sine[size_t(i)] = std::sin(2 * M_PI * 220 * i / rate);
    std::vector<int16_t> block(2 * 4096);
    std::minstd_rand noise(uint32_t(seed + 1));
    for (uint32_t f = 0; f < frames;) {
        const uint32_t n = std::min<uint32_t>(4096, frames - f);
        // A sine under a slow swell, with some noise: a waveform with shape.
        const double level = 0.2 + 0.7 * std::fabs(std::sin(double(f) / rate * 0.3 + seed));
        for (uint32_t i = 0; i < n; ++i) {
            const double v = level * (0.8 * sine[(f + i) % rate] + 0.2 * (noise() / double(noise.max()) - 0.5));
            block[2 * i] = block[2 * i + 1] = int16_t(32767 * std::clamp(v, -1.0, 1.0));
        }
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n * 4));
        f += n;
    }
}

// One plain decode of the file: every frame read into a float buffer.
void decode(const std::string& path) {
    auto file = platform::AVAudioFile::forReading(platform::URL(path));
    auto buffer = platform::AVAudioPCMBuffer::make(file->processingFormat(), 65536);
    while (file->framePosition() < file->length()) {
        file->read(*buffer, 65536);
        if (buffer->frameLength() == 0) break;
    }
}

// Records the longest gap between two turns of the main event loop.
class StallMeter {
public:
    StallMeter() {
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        worst_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void stop() { timer_.stop(); tick(); }
    double worstMs() const { return double(worst_) / 1e6; }

private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

// Counts the paint events the lanes receive, so that a figure is known to include painting.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

double ms(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) return 2;

    std::printf("ui_bench: %d tracks × %d clips, %d files of %.0f s stereo 44.1 kHz WAV\n", trackCount,
                clipsPerTrack, fileCount, fileSeconds);
    std::vector<std::string> paths;
    for (int i = 0; i < fileCount; ++i) {
        paths.push_back((std::filesystem::path(dir.path().toStdString()) / ("file" + std::to_string(i) + ".wav")).string());
        writeWav(paths.back(), i);
    }

    // The peer: one decode of each file, with as many threads as the store reads with.
    QThreadPool pool;
    pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    // Best of three runs, as for the waveforms below: the machine's other load only adds.
    double peerMs = 1e9;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer peerClock;
        peerClock.start();
        for (const auto& path : paths) pool.start([path] { decode(path); });
        pool.waitForDone();
        peerMs = std::min(peerMs, ms(peerClock));
    }
    // The same for one file on one thread, without any scheduling between files.
    double oneDecodeMs = 1e9, oneWaveformMs = 1e9;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer clock;
        clock.start();
        decode(paths[0]);
        oneDecodeMs = std::min(oneDecodeMs, ms(clock));
        clock.start();
        sonora::WaveformDataRequest request{platform::URL(paths[0])};
        request.getData(WaveformStore::points, 0);
        oneWaveformMs = std::min(oneWaveformMs, ms(clock));
    }

    // The document: track t holds 10 consecutive clips of 10 minutes.
    std::vector<std::shared_ptr<TrackModel>> tracks;
    for (int t = 0; t < trackCount; ++t) {
        auto track = TrackModel::make();
        for (int k = 0; k < clipsPerTrack; ++k) {
            auto clip = MusicModel::make();
            clip->file = platform::AVAudioFile::forReading(platform::URL(paths[size_t((t * clipsPerTrack + k) % fileCount)]));
            clip->startTime = k * (fileSeconds + gapSeconds);
            if (k % 3 == 0) clip->fadeInTime = 2;
            track->musics.push_back(clip);
        }
        tracks.push_back(track);
    }
    RecordSequence::shared().record(tracks);
    const int timelineWidth = int(std::ceil((clipsPerTrack * (fileSeconds + gapSeconds) + 100) * 10 / 3));

    QScrollArea scroll;
    scroll.resize(1400, 1120);
    auto* area = new QWidget;
    area->resize(timelineWidth, trackCount * 56);
    area->setAutoFillBackground(true);
    std::vector<MusicWaveView*> lanes;
    for (int t = 0; t < trackCount; ++t) {
        auto* lane = new MusicWaveView(area);
        lane->setGeometry(0, t * 56 + 8, timelineWidth, MusicWaveView::laneHeight);
        lanes.push_back(lane);
    }
    scroll.setWidget(area);
    scroll.show();
    // Painting happens only into an exposed window.
    QElapsedTimer exposeClock;
    exposeClock.start();
    while (!(scroll.windowHandle() && scroll.windowHandle()->isExposed()) && exposeClock.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!scroll.windowHandle() || !scroll.windowHandle()->isExposed()) std::printf("window not exposed: paint figures are void\n");

    // Loading: the lanes ask for their waveforms on the main thread; reads run on workers. Three
    // runs from an empty store; the stall is the worst of all runs, the time the best.
    StallMeter stall;
    double loadMs = 1e9, bindMs = 1e9, worstStall = 0;
    for (int run = 0; run < 3; ++run) {
        WaveformStore::shared().clear();
        for (auto* lane : lanes) lane->setModel(nullptr);
        QApplication::processEvents();
        QElapsedTimer loadClock;
        stall.start();
        loadClock.start();
        for (int t = 0; t < trackCount; ++t) lanes[size_t(t)]->setModel(tracks[size_t(t)]);
        bindMs = std::min(bindMs, ms(loadClock));
        while (WaveformStore::shared().isLoading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        loadMs = std::min(loadMs, ms(loadClock));
        stall.stop();
        worstStall = std::max(worstStall, stall.worstMs());
    }

    bool allLoaded = true;
    for (auto* lane : lanes)
        for (const auto& plot : lane->plots()) allLoaded = allLoaded && plot->waveform() && !plot->waveform()->empty();

    std::printf("\nwaveform loading (%d reads for %d clips in each of 3 runs; best run)\n",
                WaveformStore::shared().readCount() / 3, trackCount * clipsPerTrack);
    std::printf("  one decode of each file (peer): %8.1f ms\n", peerMs);
    std::printf("  waveforms of every clip:        %8.1f ms   ratio %.2f (goal ≤ 1.2)%s\n", loadMs, loadMs / peerMs,
                allLoaded ? "" : "   (NOT ALL LOADED)");
    std::printf("  one file, one thread: decode %.1f ms, waveform %.1f ms   ratio %.2f\n", oneDecodeMs, oneWaveformMs,
                oneWaveformMs / oneDecodeMs);
    std::printf("  binding the 20 lanes:           %8.1f ms\n", bindMs);
    std::printf("  longest main-thread stall:      %8.1f ms   (goal ≤ 50)\n", worstStall);

    // Painting through the window's backing store, as on screen: the visible part of the lanes,
    // the first time after loading and then again; and every clip of the document drawn once.
    auto paintViewport = [&] {
        QElapsedTimer clock;
        clock.start();
        area->repaint(area->visibleRegion());
        return ms(clock);
    };
    PaintCounter counter;
    for (auto* lane : lanes) lane->installEventFilter(&counter);
    const double firstViewport = paintViewport();
    const int viewportPaints = counter.paints;

    double repaints = 0;
    for (int i = 0; i < 10; ++i) repaints += paintViewport();
    QImage lanesImage(1400, MusicWaveView::laneHeight, QImage::Format_ARGB32_Premultiplied);
    QElapsedTimer wholeClock;
    wholeClock.start();
    {
        QPainter painter(&lanesImage);
        for (auto* lane : lanes)
            for (const auto& plot : lane->plots()) {
                painter.save();
                painter.translate(-plot->frame.left(), 0);  // every clip onto the same strip
                plot->paint(painter);
                painter.restore();
            }
    }
    const double wholeMs = ms(wholeClock);

    std::printf("\npainting the lanes (timeline %d px)\n", timelineWidth);
    std::printf("  first paint of the %d × %d viewport: %6.2f ms   (goal ≤ 16; %d lanes painted)\n",
                scroll.viewport()->width(), scroll.viewport()->height(), firstViewport, viewportPaints);
    std::printf("  repaint of the viewport (mean of 10): %6.2f ms\n", repaints / 10);
    std::printf("  all %d clips drawn once (%.0f px of clips): %6.2f ms\n", trackCount * clipsPerTrack,
                trackCount * clipsPerTrack * fileSeconds * 10 / 3, wholeMs);

    // Dragging: the first clip of track 3 (on screen) goes right and back 1 px per event; each
    // event's repaint is flushed through the window's backing store before the next.
    MusicWaveView* lane = lanes[3];
    std::vector<double> steps;
    const int paintsBefore = counter.paints;
    lane->waveDidPan(0, QPointF(0, 0), GestureState::began);
    QApplication::processEvents();
    for (int i = 0; i < 300; ++i) {
        QElapsedTimer clock;
        clock.start();
        lane->waveDidPan(0, QPointF(i < 150 ? 1 : -1, 0), GestureState::changed);
        QApplication::processEvents();  // paints the dirty region through the backing store
        steps.push_back(ms(clock));
    }
    lane->waveDidPan(0, QPointF(0, 0), GestureState::ended);
    std::sort(steps.begin(), steps.end());
    double sum = 0;
    for (double s : steps) sum += s;
    std::printf("\ndragging a clip (%zu events, %d lane paints)\n", steps.size(), counter.paints - paintsBefore);
    std::printf("  mean %.2f ms, median %.2f ms, 99th %.2f ms, worst %.2f ms   (goal ≤ 16 ms)\n", sum / steps.size(),
                steps[steps.size() / 2], steps[steps.size() * 99 / 100], steps.back());
    return 0;
}
