// tamberlo-script: runs the editor's document commands without a window, through the same
// EditorDocument calls the window makes, and prints the track/clip table after each step.
//
//   tamberlo-script SCRIPT.json
//
// The script is a JSON list of steps; tracks and clips are 0-based indices into the table:
//   {"cmd": "import", "files": ["A.wav", "B.wav"]}
//   {"cmd": "select", "track": 1, "clip": 0}              (clip may be left out: no clip)
//   {"cmd": "move", "track": 1, "clip": 0, "start": 6.0}
//   {"cmd": "fadeIn" | "fadeOut", "track": 0, "clip": 0, "seconds": 1.0}
//   {"cmd": "muteClip" | "deleteClip", "track": 0, "clip": 0}
//   {"cmd": "trackMute", "track": 1, "mute": true}
//   {"cmd": "solo", "track": 1}                            (toggles, as the row's button)
//   {"cmd": "trackVolume", "track": 1, "volume": 0.5}
//   {"cmd": "masterVolume", "volume": 0.8}
//   {"cmd": "split", "track": 0, "time": 3.0}
//   {"cmd": "duplicateTrack" | "deleteTrack", "track": 1}
//   {"cmd": "undo"}  {"cmd": "redo"}
//   {"cmd": "play", "from": 3.0, "seconds": 7.0, "capture": "out.wav", "track": 0}
//        plays all tracks (or the given track alone) from the playhead ("from" moves it first)
//        for that many seconds on the output device, then stops; the null device writes what it
//        plays to "capture". Prints the first and last playhead positions reported; a play of
//        which nothing was heard (its clips not read in time) says "could not sound", not "played".
//        Then the longest the main thread went without taking events and the longest part of that
//        it waited (neither running nor ready to run): "the main thread was held 3.2 ms at most,
//        waiting 0.4 ms of it at most"; and the longest any thread of the driver waited for a
//        processor during the play, all its waits together: "play: a thread waited 1.5 ms for a
//        processor at most" (how far a busy machine held the play's threads back).
//        "cycle": 1024 plays on the null device with that many frames per cycle (the line says
//        "cycle 1024"); "during": [{"at": 0.5, "cmd": "trackMute", "track": 0}, ...] runs those
//        steps (any step above, with the same keys) at those seconds into the play, in time order,
//        printing "during trackMute at 0.5" as each one runs. "positions": "FILE" writes every
//        playhead position reported, one a line. A play that stopped before its seconds ended (its
//        device failed) says ", stopped by itself" at the end of its line. "heard": S plays until
//        the playhead is S seconds past where it began (or its seconds end), so that a start a busy
//        machine delays still plays that much.
//   {"cmd": "export", "format": "wav", "path": "out.wav"}
//        "format": m4a, aac, wav, caf or mp3 (any other is an error of the step); prints
//        "export: succeeded", "export: failed" or "export: nothing to export"
//   {"cmd": "waitInput"}
//        waits for a line on standard input (a test's cue that what it changed around the editor is done)
// Status overlay messages are printed as they appear ("HUD error: 导出失败").
//
// Exit status: 0 when every step ran, 1 when a step cannot run (a bad index, a value of the wrong type, an export
// format the editor does not have; one line on stderr),
// 2 for a missing or malformed script, 3 when another editor uses the documents folder (nothing is run).

#include "ToolOutput.h"
#include "main/TestSupport.h"
#include "Sonora/Internals/Engine/AudioEngine.h"
#include "TamberloMac/Document/EditorDocument.h"
#include "TamberloMac/Export/ExportController.h"
#include "TamberloMac/Files/MusicFileManager.h"
#include "TamberloMac/Interface/HUD.h"
#include "TamberloMac/Playback/OpenFileLimit.h"
#include "TamberloMac/Playback/Player.h"
#include "TamberloMac/detail/DebugText.h"
#include "platform/avfaudio/AVAudioEngine.h"
#include "platform/avfaudio/AVAudioIONode.h"
#include "platform/coreaudio/AudioDevice.h"
#include "platform/coreaudio/AudioDeviceStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace tamberlo;
using detail::debugBool;
using detail::debugNumber;

namespace {

struct StepError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest the main thread went without turning its event loop during the current step, in ns:
// what a play, a stop or an edit held it for, as a window would freeze that long; and the longest
// part of one such hold that it waited, neither running nor ready to run (on a lock, a device, a
// disk), which a busy machine does not lengthen as it lengthens the rest.
struct ThreadTimes {
    qint64 running = 0;  // on a processor
    qint64 ready = 0;    // waiting for one
};
ThreadTimes mainThreadTimes() {
    ThreadTimes times;
    std::ifstream in("/proc/thread-self/schedstat");
    in >> times.running >> times.ready;
    return times;
}
QElapsedTimer sinceTurn;
ThreadTimes atTurn;
qint64 longestHold = 0;
qint64 longestWait = 0;
void turned() {
    const ThreadTimes now = mainThreadTimes();
    if (sinceTurn.isValid()) {
        const qint64 held = sinceTurn.nsecsElapsed();
        longestHold = std::max(longestHold, held);
        longestWait = std::max(longestWait, held - (now.running - atTurn.running) - (now.ready - atTurn.ready));
    }
    atTurn = now;
    sinceTurn.start();
}

// Runs the event loop until `done` or for `seconds`, idle between events as the editor's own loop
// is: a loop that never sleeps would take a processor from the audio threads it is measured with.
void spin(const std::function<bool()>& done, double seconds) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < qint64(seconds * 1000)) {
        turned();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string shortPath(const std::shared_ptr<platform::AVAudioFile>& file) {
    if (!file) return "none";
    const std::filesystem::path path = file->url().path();
    return (path.parent_path().filename() / path.filename()).string();
}

void printTable(const EditorDocument& document) {
    const auto selected = Player::shared().selectMusic();
    std::cout << "tracks: " << document.tracks.size() << "\n";
    for (size_t t = 0; t < document.tracks.size(); ++t) {
        const auto& track = document.tracks[t];
        std::cout << (track == document.selectedTrack ? " *" : "  ") << "[" << t << "] \"" << track->name
                  << "\" volume=" << debugNumber(track->volume) << " mute=" << debugBool(track->isMute)
                  << " solo=" << debugBool(track->isOnlyPlay) << "\n";
        for (size_t c = 0; c < track->musics.size(); ++c) {
            const auto& clip = track->musics[c];
            std::cout << (clip == selected ? "     *(" : "      (") << c << ") \"" << clip->name
                      << "\" start=" << debugNumber(clip->startTime) << " duration=" << debugNumber(clip->duration())
                      << " fadeIn=" << debugNumber(clip->fadeInTime) << " fadeOut=" << debugNumber(clip->fadeOutTime)
                      << " mute=" << debugBool(clip->isMute) << " file=" << shortPath(clip->file) << "\n";
        }
    }
    std::cout << std::flush;
}

class Runner {
public:
    void run(const QJsonObject& step) {
        const std::string cmd = text(step, "cmd");
        if (cmd == "import") {
            std::vector<platform::URL> urls;
            if (!step.value("files").isArray()) throw StepError("\"files\" must be a list of paths");
            for (const auto& file : step.value("files").toArray()) {
                if (!file.isString() || file.toString().isEmpty())
                    throw StepError("\"files\" must hold non-empty path strings");
                urls.emplace_back(std::filesystem::absolute(file.toString().toStdString()));
            }
            document_.importMusics(urls);
        } else if (cmd == "select") {
            auto track = trackAt(step);
            document_.select(track, step.contains("clip") ? clipAt(track, step) : nullptr);
        } else if (cmd == "move") {
            auto track = trackAt(step);
            document_.moveMusic(track, clipAt(track, step), number(step, "start"));
        } else if (cmd == "fadeIn" || cmd == "fadeOut" || cmd == "muteClip" || cmd == "deleteClip") {
            auto track = trackAt(step);
            document_.select(track, clipAt(track, step));
            if (cmd == "fadeIn") document_.setFadeIn(number(step, "seconds"));
            if (cmd == "fadeOut") document_.setFadeOut(number(step, "seconds"));
            if (cmd == "muteClip") document_.muteMusic();
            if (cmd == "deleteClip") document_.deleteMusic();
        } else if (cmd == "trackMute") {
            document_.setTrackMute(trackAt(step), flag(step, "mute", true));
        } else if (cmd == "solo") {
            document_.toggleOnlyPlay(trackAt(step));
        } else if (cmd == "trackVolume") {
            document_.setTrackVolume(trackAt(step), number(step, "volume"));
        } else if (cmd == "masterVolume") {
            document_.setMainVolume(number(step, "volume"));
        } else if (cmd == "split") {
            auto track = trackAt(step);
            document_.select(track, Player::shared().selectMusic());
            document_.split(number(step, "time"));
        } else if (cmd == "duplicateTrack") {
            document_.duplicateTrack(trackAt(step));
        } else if (cmd == "deleteTrack") {
            document_.deleteTrack(trackAt(step));
        } else if (cmd == "undo") {
            document_.undo();
        } else if (cmd == "redo") {
            document_.redo();
        } else if (cmd == "play") {
            play(step);
        } else if (cmd == "export") {
            exportTo(step);
        } else if (cmd == "waitInput") {
            std::string line;
            if (!std::getline(std::cin, line)) throw StepError("the standard input ended");
        } else {
            throw StepError("unknown command \"" + cmd + "\"");
        }
    }

    const EditorDocument& document() const { return document_; }

private:
    static double number(const QJsonObject& step, const char* key) {
        if (!step.value(key).isDouble()) throw StepError(std::string("\"") + key + "\" must be a number");
        return step.value(key).toDouble();
    }

    static bool flag(const QJsonObject& step, const char* key, bool absent) {
        if (!step.contains(key)) return absent;
        if (!step.value(key).isBool()) throw StepError(std::string("\"") + key + "\" must be true or false");
        return step.value(key).toBool();
    }

    static std::string text(const QJsonObject& step, const char* key) {
        if (!step.value(key).isString() || step.value(key).toString().isEmpty())
            throw StepError(std::string("\"") + key + "\" must be a non-empty string");
        return step.value(key).toString().toStdString();
    }

    // A 0-based index; a value that is not a whole number is an error of the step, not "no track".
    static int index(const QJsonObject& step, const char* key) {
        const QJsonValue value = step.value(key);
        if (value.isUndefined()) return -1;
        const double number = value.toDouble(-1);
        if (!value.isDouble() || number != std::floor(number) || number < 0 || number > 1e9)
            throw StepError(std::string("\"") + key + "\" must be a whole number of at least 0");
        return int(number);
    }

    std::shared_ptr<TrackModel> trackAt(const QJsonObject& step) const {
        const int index = Runner::index(step, "track");
        if (index < 0 || size_t(index) >= document_.tracks.size())
            throw StepError("no track " + std::to_string(index));
        return document_.tracks[size_t(index)];
    }

    static std::shared_ptr<MusicModel> clipAt(const std::shared_ptr<TrackModel>& track, const QJsonObject& step) {
        const int index = Runner::index(step, "clip");
        if (index < 0 || size_t(index) >= track->musics.size()) throw StepError("no clip " + std::to_string(index));
        return track->musics[size_t(index)];
    }

    // The null device's frames per cycle asked for by a play step; 0 when it leaves them alone.
    static uint32_t cycleFrames(const QJsonObject& step) {
        if (!step.contains("cycle")) return 0;
        const double frames = step.value("cycle").toDouble(-1);
        if (!step.value("cycle").isDouble() || frames != std::floor(frames) || frames < 1 || frames > kMostCycleFrames)
            throw StepError("\"cycle\" must be a whole number of frames from 1 to " + std::to_string(kMostCycleFrames));
        return uint32_t(frames);
    }

    struct TimedStep {
        double at;
        QJsonObject step;
    };

    // The steps of a play's "during" list in time order, checked before anything plays.
    static std::vector<TimedStep> duringSteps(const QJsonObject& step, double seconds) {
        std::vector<TimedStep> steps;
        if (!step.contains("during")) return steps;
        if (!step.value("during").isArray()) throw StepError("\"during\" must be a list of steps");
        for (const auto& value : step.value("during").toArray()) {
            if (!value.isObject()) throw StepError("\"during\" must hold steps");
            TimedStep timed{number(value.toObject(), "at"), value.toObject()};
            if (!(timed.at >= 0 && timed.at <= seconds))
                throw StepError("\"at\" must be within the play's seconds");
            if (text(timed.step, "cmd") == "play") throw StepError("a play cannot run during a play");
            steps.push_back(std::move(timed));
        }
        std::stable_sort(steps.begin(), steps.end(), [](const TimedStep& a, const TimedStep& b) { return a.at < b.at; });
        return steps;
    }

    void play(const QJsonObject& step) {
        const double seconds = number(step, "seconds");
        const uint32_t cycle = cycleFrames(step);
        const std::vector<TimedStep> during = duringSteps(step, seconds);
        const std::string positionsPath = step.contains("positions") ? text(step, "positions") : std::string();
        if (step.contains("from")) document_.setPlayStart(number(step, "from"));
        auto& player = Player::shared();
        const std::string capture = step.contains("capture") ? text(step, "capture") : std::string();
        player.engineWillStart = [this, capture, cycle](sonora::AudioEngine& engine) {
            const auto& stream = engine.avEngine()->outputNode()->deviceStream();
            // A play without "cycle" after one with it goes back to the device's own cycle.
            if (cycle) stream->open(platform::kAudioDeviceNullOutput, 0, 0, cycle);
            else if (stream == cycledStream_.lock()) stream->open(platform::kAudioObjectUnknown);
            cycledStream_ = cycle ? stream : nullptr;
            if (!capture.empty()) stream->startCapture(std::filesystem::absolute(capture));
        };
        std::optional<double> first;
        const double from = document_.playStart();
        double last = from;
        const std::optional<double> heardSeconds =
            step.contains("heard") ? std::optional(number(step, "heard")) : std::nullopt;
        std::vector<double> positions;
        // As the window: every tick moves the playhead, which is where the next play starts.
        player.updateTimeBlock = [this, &first, &last, &positions](double position) {
            if (!first) first = position;
            last = position;
            positions.push_back(position);
            document_.setPlayStart(position);
        };
        // The play stops and lets go of its hooks however the step ends.
        struct Ending {
            Runner& runner;
            ~Ending() {
                auto& player = Player::shared();
                if (player.isPlay()) runner.document_.stop();
                player.updateTimeBlock = nullptr;
                player.engineWillStart = nullptr;
            }
        } ending{*this};
        QElapsedTimer clock;
        clock.start();
        if (step.contains("track")) {
            document_.select(trackAt(step), player.selectMusic());
            document_.playSelectedTrack();
        } else {
            document_.playAll();
        }
        const bool playing = player.isPlay();
        const auto spinTo = [&clock](double at) {
            spin([&clock, at] { return double(clock.nsecsElapsed()) >= at * 1e9; }, at);
        };
        for (const TimedStep& timed : during) {
            spinTo(timed.at);
            std::cout << "during " << text(timed.step, "cmd") << " at " << debugNumber(timed.at) << std::endl;
            run(timed.step);
        }
        if (heardSeconds) {
            // Until that much past the playhead was heard, however late the sound began.
            spin([&] { return !player.isPlay() || (first && last - from >= *heardSeconds); }, seconds);
        } else {
            spinTo(seconds);
        }
        const bool stoppedEarly = playing && !player.isPlay();
        if (player.isPlay()) document_.stop();
        if (!positionsPath.empty()) {
            std::ofstream out(positionsPath);
            out << std::setprecision(17);
            for (const double position : positions) out << position << "\n";
            if (!out.flush()) throw StepError("cannot write the positions to " + positionsPath);
        }
        // A play that was never heard (its clips not read in time, its device silent) says so.
        std::cout << "play: " << (!playing ? "nothing to play" : player.hasSounded() ? "played" : "could not sound")
                  << (cycle ? ", cycle " + std::to_string(cycle) : std::string()) << ", positions "
                  << (first ? debugNumber(*first) : "none") << " to " << debugNumber(last)
                  << (stoppedEarly ? ", stopped by itself" : "") << std::endl;
    }

    void exportTo(const QJsonObject& step) {
        const std::string format = text(step, "format");
        // The sheet offers these alone; another name would export in some other format under it.
        const auto& formats = ExportController::exportFormats();
        if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
            std::string names;
            for (const std::string& name : formats) names += (names.empty() ? "" : ", ") + name;
            throw StepError("the editor does not export \"" + format + "\" files; it exports " + names);
        }
        const std::filesystem::path path = std::filesystem::absolute(text(step, "path"));
        auto controller = document_.exportMusics();
        if (!controller) {
            spin([] { return false; }, 0.05);  // lets the overlay message through
            std::cout << "export: nothing to export" << std::endl;
            return;
        }
        std::optional<bool> outcome;
        controller->conversionFinishedBlock = [&outcome](bool success) { outcome = success; };
        EditorDocument::saveExport(controller, format, platform::URL(path));
        spin([&outcome] { return outcome.has_value(); }, 600);
        controller->conversionFinishedBlock = nullptr;
        std::cout << "export: " << (!outcome ? "timed out" : *outcome ? "succeeded" : "failed") << std::endl;
    }

    // Most frames per cycle a play may ask of the null device.
    static constexpr int kMostCycleFrames = 16384;

    EditorDocument document_;
    std::weak_ptr<platform::AudioDeviceStream> cycledStream_;  // the output last given a "cycle"
};

}  // namespace

static int run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // An export past the file-size limit then fails with EFBIG ("export: failed", its partial file
    // removed) instead of the signal ending the driver halfway through the file.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc != 2) {
        std::cerr << "usage: tamberlo-script SCRIPT.json\n";
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::cerr << "tamberlo-script: cannot read " << argv[1] << "\n";
        return 2;
    }
    QJsonParseError error;
    const QJsonDocument script = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !script.isArray()) {
        std::cerr << "tamberlo-script: the script must be a JSON list of steps ("
                  << error.errorString().toStdString() << ")\n";
        return 2;
    }

    // As the editor: a second user of the documents folder would destroy the first one's work.
    if (const auto claim = MusicFileManager::claimDocumentsFolder(); !claim.granted) {
        std::cerr << "tamberlo-script: " << claim.refusal << "\n";
        return 3;
    }

    HUD::setListener([](const std::optional<HUD::Message>& message) {
        if (message) std::cout << "HUD " << HUD::nameOf(message->kind) << ": " << message->status << std::endl;
    });

    Runner runner;
    const QJsonArray steps = script.array();
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QJsonObject step = steps[i].toObject();
        std::cout << "== step " << i + 1 << ": " << step.value("cmd").toString().toStdString() << std::endl;
        sinceTurn.start();
        atTurn = mainThreadTimes();
        longestHold = longestWait = 0;
        const auto waitsBefore = testsupport::processorWaits();
        try {
            runner.run(step);
        } catch (const StepError& e) {
            std::cerr << "tamberlo-script: step " << i + 1 << ": " << e.what() << "\n";
            return 1;
        }
        turned();
        if (step.value("cmd").toString() == "play")
            std::cout << "play: the main thread was held " << debugNumber(double(longestHold) / 1e6)
                      << " ms at most, waiting " << debugNumber(double(longestWait) / 1e6) << " ms of it at most"
                      << std::endl
                      << "play: a thread waited " << debugNumber(testsupport::longestProcessorWaitSince(waitsBefore) * 1e3)
                      << " ms for a processor at most" << std::endl;
        // Queued work of the step (overlay messages, notifications) runs before the table.
        QCoreApplication::processEvents();
        printTable(runner.document());
    }
    return 0;
}

int main(int argc, char** argv) {
    // As the editor does: a project holds a file open per clip.
    tamberlo::raiseOpenFileLimit();
    return tool::finishOutput("tamberlo-script", run(argc, argv));
}
