// `sonora-tool mix` and `devices` from the shell, the mix checked against `sox -m`.
#include "main/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

using testsupport::capture;
using testsupport::q;
using testsupport::readFloats;
using testsupport::run;
using testsupport::toolPath;

namespace {

std::string tool() { return q(toolPath("sonora-tool")); }

// SetUp skips the whole fixture without sox, since sox both makes the clips and serves as the
// reference. c1 is 1 s of 440 Hz stereo at 44.1 kHz. c2 is 0.5 s of 660 Hz at the same rate. c3 is
// 0.5 s of mono at 48 kHz, so it differs in both rate and channel count.
class MixTool : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::haveTool("sox")) GTEST_SKIP() << "sox missing";
        ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + q(t / "c1.wav") + " synth 1 sine 440 gain -3"), 0);
        ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 " + q(t / "c2.wav") + " synth 0.5 sine 660 gain -3"), 0);
        ASSERT_EQ(run("sox -n -r 48000 -c 1 -b 16 " + q(t / "c3.wav") + " synth 0.5 sine 1000 gain -6"), 0);
    }
    // Our file's samples as sonora-tool reads them, interleaved.
    std::vector<float> ours(const std::string& name) {
        // The dump subcommand writes the samples as raw floats to a sibling file with a ".raw"
        // suffix, which readFloats then loads. EXPECT is used rather than ASSERT because gtest's
        // fatal assertions compile only in functions returning void. A failed dump therefore
        // surfaces in the caller as a size mismatch.
        EXPECT_EQ(run(tool() + " dump " + q(t / name) + " " + q(t / (name + ".raw"))), 0);
        return readFloats(t / (name + ".raw"));
    }
    // A sox reference as raw interleaved float.
    std::vector<float> reference(const std::string& soxArguments, const std::string& name) {
        // The caller's arguments come first and "-t f32" forces raw 32-bit float output. The
        // reference is therefore laid out like the dumped mix and can be compared index by index.
        EXPECT_EQ(run("sox " + soxArguments + " -t f32 " + q(t / name)), 0);
        return readFloats(t / name);
    }
    testsupport::ScratchDir t;
};

}  // namespace

TEST_F(MixTool, MixOfTwoClipsEqualsSoxMix) {
    // Each --clip is path@start:gain. The reference below rebuilds the same mix with sox -m, using
    // -v for each gain and a nested sox piping c2 through "pad 0.25" for its start.
    ASSERT_EQ(run(tool() + " mix " + q(t / "m.caf") + " --float --clip " + q(t / "c1.wav") + "@0:0.5 --clip " +
                  q(t / "c2.wav") + "@0.25:0.7"),
              0);
    const auto mix = ours("m.caf");
    const auto ref = reference("-m -v 0.5 " + q(t / "c1.wav") + " -v 0.7 \"|sox " + q(t / "c2.wav") + " -p pad 0.25\"",
                               "ref.f32");
    ASSERT_EQ(mix.size(), ref.size());
    // The mix lasts as long as its latest-ending clip. c1 ends at 1 s, while c2 ends at 0.25 + 0.5
    // = 0.75 s. That gives 44100 frames × 2 channels.
    ASSERT_EQ(mix.size(), 44100u * 2);
    float worst = 0;
    // The largest absolute sample difference over the whole buffer must stay within 1e-6, which is
    // float rounding level.
    for (size_t i = 0; i < mix.size(); ++i) worst = std::max(worst, std::fabs(mix[i] - ref[i]));
    EXPECT_LE(worst, 1e-6f);
    // soxi -t reports the container type, which must be CAF to match the .caf name given to mix.
    EXPECT_NE(capture("soxi -t " + q(t / "m.caf")), "");
    EXPECT_NE(capture("soxi -t " + q(t / "m.caf")).find("caf"), std::string::npos);
}

TEST_F(MixTool, MonoClipAtAnotherRateIsResampledAndDuplicatedInPlace) {
    // Only a start time is given, with no gain. The output comes out at 44.1 kHz stereo because
    // that is the layout the reference below is converted to.
    ASSERT_EQ(run(tool() + " mix " + q(t / "n.caf") + " --float --clip " + q(t / "c3.wav") + "@0.1"), 0);
    const auto mix = ours("n.caf");
    const auto ref = reference(q(t / "c3.wav") + " -r 44100 -c 2 -e floating-point -b 32", "ref3.f32");
    // The reference without the pad: 0.1 s = 4410 frames of lead-in in ours.
    ASSERT_EQ(mix.size(), ref.size() + 4410 * 2);
    // Every interleaved sample of the 0.1 s lead-in must be exactly zero.
    for (size_t i = 0; i < 4410 * 2; ++i) ASSERT_EQ(mix[i], 0.0f) << i;
    // Lag: the best alignment within ±20 frames is 0.
    auto residual = [&](int lag) {
        double error = 0, energy = 0;
        // Frames start 20 in and stop 20 short of the end. This keeps the mix index 4410 + f + lag
        // inside the clip's region for every lag in ±20.
        for (size_t f = 20; f + 20 < ref.size() / 2; ++f) {
            for (size_t c = 0; c < 2; ++c) {
                const double r = ref[f * 2 + c];
                const double m = mix[(4410 + f + lag) * 2 + c];
                error += (m - r) * (m - r);
                energy += r * r;
            }
        }
        // The result is error energy over signal energy in dB. For example, -85 dB means the error
        // carries about 3e-9 of the reference's energy.
        return 10 * std::log10(error / energy);
    };
    const double atZero = residual(0);
    // Lag 0 must fit strictly better than every other shift up to 20 frames. This means resampling
    // adds no delay.
    for (int lag = -20; lag <= 20; ++lag) {
        if (lag != 0) {
            EXPECT_LT(atZero, residual(lag)) << lag;
        }
    }
    EXPECT_LE(atZero, -85.0);
    // Each frame's two channels must be bit-identical, which shows the mono clip was copied into
    // both.
    for (size_t f = 0; f < ref.size() / 2; ++f) ASSERT_EQ(mix[(4410 + f) * 2], mix[(4410 + f) * 2 + 1]);
}

TEST_F(MixTool, SixteenBitOutputAndTheTree) {
    // A single 16-bit clip at 0 with no gain must decode to exactly c1's samples. Both sides are
    // read back through ours(), so the same reader decodes them.
    ASSERT_EQ(run(tool() + " mix " + q(t / "s.caf") + " --bits 16 --clip " + q(t / "c1.wav") + "@0"), 0);
    EXPECT_NE(capture("soxi -b " + q(t / "s.caf")).find("16"), std::string::npos);
    EXPECT_EQ(ours("s.caf"), ours("c1.wav"));

    const std::string tree = capture(tool() + " mix --tree " + q(t / "m.caf") + " --clip " + q(t / "c1.wav") +
                                     "@0 --clip " + q(t / "c2.wav") + "@0");
    // The expected tree is a top mixer, a sub-mixer named by 0x and 16 hex digits, and one
    // ClipPlayer per --clip.
    EXPECT_TRUE(std::regex_match(tree, std::regex("Sonora \\| ↳Mixer\\(\"Sonora Engine Mixer\"\\)\n"
                                                  "Sonora \\|  ↳Mixer\\(\"0x[0-9a-f]{16}\"\\)\n"
                                                  "Sonora \\|   ↳ClipPlayer\n"
                                                  "Sonora \\|   ↳ClipPlayer\n")))
        << tree;
    // With --tree the mix is only printed and no output file is written.
    EXPECT_FALSE(std::filesystem::exists(t / "m.caf"));
}

TEST_F(MixTool, BadArgumentsAndMissingFiles) {
    // Exit status 2 covers argument errors: no clip, a clip without @start, a negative start, and
    // an unsupported bit depth of 12. Status 1 is for a clip file that doesn't exist. stderr is
    // discarded throughout.
    EXPECT_EQ(run(tool() + " mix " + q(t / "x.caf") + " 2>/dev/null"), 2);
    EXPECT_EQ(run(tool() + " mix " + q(t / "x.caf") + " --clip " + q(t / "c1.wav") + " 2>/dev/null"), 2);
    EXPECT_EQ(run(tool() + " mix " + q(t / "x.caf") + " --clip " + q(t / "c1.wav") + "@-1 2>/dev/null"), 2);
    EXPECT_EQ(run(tool() + " mix " + q(t / "x.caf") + " --bits 12 --clip " + q(t / "c1.wav") + "@0 2>/dev/null"),
              2);
    EXPECT_EQ(run(tool() + " mix " + q(t / "x.caf") + " --clip " + q(t / "none.wav") + "@0 2>/dev/null"), 1);
}

TEST(DevicesTool, ListsTheNullDevices) {
    // The null device selection comes from the environment variable set for this one command. Each
    // device line is tab-separated: name, input and output channel counts, rate, and default role.
    const std::string out = capture("TAMBERLO_AUDIO_DEVICE=null " + tool() + " devices");
    EXPECT_NE(out.find("Null Output\tinputs 0\toutputs 2\t44100 Hz\tdefault output\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Null Input\tinputs 2\toutputs 0\t44100 Hz\tdefault input\n"), std::string::npos) << out;
}
