// The sound server's client library is optional: a machine without it lists its devices as ever.

#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using testsupport::capture;
using testsupport::lines;
using testsupport::q;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::toolPath;
using testsupport::writeFile;

// Without a usable libpulse the device list still comes (from ALSA alone); the log notes why the
// server's formats are unknown, as information, not as an error.
TEST(SoundServer, WithoutItsClientLibraryDevicesAreListedAndNoErrorIsLogged) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "lib");
    writeFile(dir / "lib" / "libpulse.so.0", "not a library");
    int status = -1;
    const std::string err = capture("TAMBERLO_AUDIO_DEVICE= TAMBERLO_LOG_STDERR= XDG_STATE_HOME=" + q(dir / "state") +
                                        " LD_LIBRARY_PATH=" + q(dir / "lib") + " " + q(toolPath("sonora-tool")) +
                                        " devices 2>&1 >/dev/null",
                                    &status);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err.find("libpulse"), std::string::npos) << err;
    int noted = 0;
    for (const std::string& line : lines(readFile(dir / "state" / "Tamberlo" / "Tamberlo.log"))) {
        if (line.find("libpulse") == std::string::npos) continue;
        ++noted;
        EXPECT_NE(line.find("] info: "), std::string::npos) << line;
    }
    EXPECT_EQ(noted, 1) << "the missing library is noted once";
}
