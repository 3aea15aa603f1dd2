// The rig launcher's command line and the working directory it lays out.
#include "rig_options.h"
#include "rig_workdir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using oradel::rig::ChannelFault;
using oradel::rig::parseOptions;

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Every path below `dir`, relative to it.
std::set<std::string> treeOf(const std::string &dir, const std::string &prefix = "")
{
    std::set<std::string> out;
    DIR *d = opendir((dir + "/" + prefix).c_str());
    if (!d)
        return out;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        out.insert(rel);
        struct stat st{};
        if (lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            for (const std::string &sub : treeOf(dir, rel))
                out.insert(sub);
    }
    closedir(d);
    return out;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RigOptions, DefaultsDescribeAThreeChannelRigWithTheLastOneUncalibrated)
{
    const auto parsed = parseOptions(words("./OradelLIBS -x"));
    ASSERT_EQ(parsed.error, "");
    const auto &o = parsed.options;
    EXPECT_EQ(o.command, words("./OradelLIBS -x"));
    EXPECT_EQ(o.serials, words("2411001 2411002 2411003"));
    EXPECT_EQ(o.calibrated, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(o.drive);
    EXPECT_FALSE(o.driveFault);
    EXPECT_TRUE(o.workdir.empty());
    EXPECT_FALSE(o.timeoutSeconds);

    // Neighbouring channels overlap, as the channels of a real multi-channel rig do.
    const auto configs = oradel::rig::channelConfigs(o);
    ASSERT_EQ(configs.size(), 3u);
    for (size_t k = 0; k + 1 < configs.size(); ++k) {
        const auto a = oradel::sim::wavelengthTable(configs[k]);
        const auto b = oradel::sim::wavelengthTable(configs[k + 1]);
        EXPECT_LT(a.front(), b.front());
        EXPECT_GT(a.back(), b.front()) << "channels " << k + 1 << " and " << k + 2 << " do not overlap";
    }
}

TEST(RigOptions, ReadsEveryOption)
{
    const auto parsed = parseOptions(
        words("--serials A-1,B_2 --pixels 256 --calibrated 2 --readout-ms 40 --fault 1:silent:3 "
              "--fault 2:rc:0x110D=0x0200 --fault 2:stuck --fault 1:unplug-at:1500 --drive-fault split:20 "
              "--drive-only 0x2316=1 --drive-times 2 --workdir out --report r.txt --timeout 2.5 -q -- prog --flag"));
    ASSERT_EQ(parsed.error, "");
    const auto &o = parsed.options;
    EXPECT_EQ(o.spectrometers, 2u);
    EXPECT_EQ(o.serials, words("A-1 B_2"));
    EXPECT_EQ(o.pixels, 256);
    EXPECT_EQ(o.calibrated, (std::vector<bool>{false, true}));
    EXPECT_EQ(o.readoutMs, 40u);
    ASSERT_EQ(o.faults.size(), 4u);
    EXPECT_EQ(o.faults[0].kind, ChannelFault::Kind::Silent);
    EXPECT_EQ(o.faults[0].value, 3u);
    EXPECT_EQ(o.faults[1].kind, ChannelFault::Kind::ReturnCode);
    EXPECT_EQ(o.faults[1].channel, 2u);
    EXPECT_EQ(o.faults[1].command, 0x110Du);
    EXPECT_EQ(o.faults[1].value, 0x0200u);
    EXPECT_EQ(o.faults[2].kind, ChannelFault::Kind::Stuck);
    EXPECT_EQ(o.faults[2].value, 0u);
    EXPECT_EQ(o.faults[3].kind, ChannelFault::Kind::UnplugAt);
    EXPECT_EQ(o.faults[3].value, 1500u);
    ASSERT_TRUE(o.driveFault);
    EXPECT_EQ(o.driveFault->kind, oradel::sim::ReplyFault::Kind::Split);
    EXPECT_EQ(o.driveFault->gap.count(), 20);
    EXPECT_EQ(o.driveFault->onlyRegister, 0x2316);
    EXPECT_EQ(o.driveFault->onlyValue, 1);
    EXPECT_EQ(o.driveFault->remaining, 2);
    EXPECT_EQ(o.workdir, "out");
    EXPECT_EQ(o.report, "r.txt");
    EXPECT_DOUBLE_EQ(*o.timeoutSeconds, 2.5);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.command, words("prog --flag"));

    const auto configs = oradel::rig::channelConfigs(o);
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[1].serial, "B_2");
    EXPECT_EQ(configs[1].pixelCount, 256);
}

TEST(RigOptions, TemperatureOrDensitySwitchesEveryChannelToPlasmaLines)
{
    const struct
    {
        const char *args;
        bool plasma;
        double temperature, density;
    } cases[] = {
        {"prog", false, 0, 0},
        {"--temperature 12000 --density 1e16 prog", true, 12000, 1e16},
        {"--temperature 8000 prog", true, 8000, 1e17},
        {"--density 3.5e16 prog", true, 10000, 3.5e16},
        // Before the drive is homed or moved, the plasma of the home angle (-15 degrees).
        {"--plasma-by-angle -10:9000:5e16,10:13000:2e17 prog", true, 9000, 5e16},
        {"--temperature 8000 --plasma-by-angle -20:9000:5e16,-10:11000:1e17 prog", true, 10000, 7.5e16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const auto parsed = parseOptions(words(c.args));
        ASSERT_EQ(parsed.error, "");
        for (const auto &config : oradel::rig::channelConfigs(parsed.options)) {
            ASSERT_EQ(config.synth.plasma.has_value(), c.plasma);
            if (c.plasma) {
                EXPECT_DOUBLE_EQ(config.synth.plasma->temperatureK, c.temperature);
                EXPECT_DOUBLE_EQ(config.synth.plasma->electronDensityCm3, c.density);
            }
        }
    }
}

// The plasma follows the tube: linear between the points (given in any order), the nearest
// point's beyond them, and the angle is the one the program's drive position stands for.
TEST(RigOptions, PlasmaByAngleInterpolatesBetweenItsPoints)
{
    const auto parsed = parseOptions(words("--plasma-by-angle 2:12000:2e17,0:9000:5e16,4:12000:1e17 prog"));
    ASSERT_EQ(parsed.error, "");
    const auto &points = parsed.options.plasmaByAngle;
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0].angleDeg, 0.0);
    const struct
    {
        int32_t drivePosition;
        double angle, temperature, density;
    } cases[] = {
        {0, -15.0, 9000, 5e16},    {150, 0.0, 9000, 5e16},  {155, 0.5, 9750, 8.75e16},
        {170, 2.0, 12000, 2e17},   {180, 3.0, 12000, 1.5e17}, {190, 4.0, 12000, 1e17},
        {400, 25.0, 12000, 1e17},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.drivePosition);
        EXPECT_DOUBLE_EQ(oradel::rig::angleOfDrivePosition(c.drivePosition), c.angle);
        const auto at = oradel::rig::plasmaAtAngle(points, c.angle);
        EXPECT_NEAR(at.temperatureK, c.temperature, 1e-9);
        EXPECT_NEAR(at.densityCm3, c.density, 1e3);
    }
}

TEST(RigOptions, RefusesWhatItCannotBuild)
{
    const struct
    {
        const char *args;
        const char *error; // part of the message
    } cases[] = {
        {"", "no program"},
        {"--spectrometers 17 prog", "0 to 16"},
        {"--spectrometers -1 prog", "0 to 16"},
        {"--pixels 8 prog", "16 to 2048"},
        {"--pixels 4096 prog", "16 to 2048"},
        {"--fault 4:silent:1 prog", "there are 3"},
        {"--fault 0:silent:1 prog", "channel"},
        {"--fault 1:melt prog", "unknown --fault kind"},
        {"--fault 1:silent prog", "bad --fault argument"},
        {"--fault 1:rc:0x110D prog", "bad --fault argument"},
        {"--calibrated 4 prog", "not a spectrometer number"},
        {"--serials 1,1 prog", "given twice"},
        {"--serials 1,,2 prog", "bad serial"},
        {"-n 2 --serials a,b,c prog", "differ"},
        {"--drive-fault melt prog", "bad --drive-fault"},
        {"--drive-times 2 prog", "need --drive-fault"},
        {"--no-drive --drive-fault no-reply prog", "exclude"},
        {"--timeout 0 prog", "positive"},
        {"--temperature 500 prog", "1000 to 100000"},
        {"--temperature 12000K prog", "1000 to 100000"},
        {"--density 1e20 prog", "1e14 to 1e19"},
        {"--density nan prog", "1e14 to 1e19"},
        {"--timeout nan prog", "positive"},
        {"--bogus prog", "unknown option"},
        {"--workdir", "missing value"},
        {"--plasma-by-angle 0:9000 prog", "ANGLE:KELVIN:CM3"},
        {"--plasma-by-angle 0:9000:5e16:1 prog", "ANGLE:KELVIN:CM3"},
        {"--plasma-by-angle 0:9000:5e16,,1:9000:5e16 prog", "ANGLE:KELVIN:CM3"},
        {"--plasma-by-angle 0:hot:5e16 prog", "ANGLE:KELVIN:CM3"},
        {"--plasma-by-angle 0:500:5e16 prog", "ANGLE:KELVIN:CM3"},
        {"--plasma-by-angle 0:9000:1e20 prog", "ANGLE:KELVIN:CM3"},
        {"--plasma-by-angle 95:9000:5e16 prog", "ANGLE:KELVIN:CM3"},
        {"--plasma-by-angle 1:9000:5e16,1.0:9500:5e16 prog", "two points at one angle"},
    };
    for (const auto &c : cases) {
        const auto parsed = parseOptions(words(c.args));
        EXPECT_NE(parsed.error.find(c.error), std::string::npos)
            << "\"" << c.args << "\" gave \"" << parsed.error << "\"";
    }
}

TEST(RigOptions, HelpNeedsNoProgram)
{
    const auto parsed = parseOptions(words("--help"));
    EXPECT_TRUE(parsed.options.help);
    EXPECT_EQ(parsed.error, "");
}

class RigWorkdir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        icon = std::string(dir.path()) + "/icon.ico";
        std::ofstream(icon, std::ios::binary) << std::string("\0\0\1\0icon", 8);
        work = dir.path() + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    }

    oradel::rig::TemporaryDirectory dir{"rig-workdir-test."};
    std::string icon;
    std::string work;
};

// The file holds the true wavelengths the device renders on (its table with the rig's small
// correction), and reads back with plain stream extraction to its end, as the application reads it.
TEST_F(RigWorkdir, CalibrationFilesReadBackAsTheCorrectedTable)
{
    const auto parsed = parseOptions(words("./OradelLIBS"));
    ASSERT_EQ(parsed.error, "");
    auto configs = oradel::rig::channelConfigs(parsed.options);
    const auto layout = oradel::rig::layOutWorkdir(work, configs, {true, false, true}, icon);
    EXPECT_TRUE(layout.skippedSerials.empty());

    EXPECT_EQ(treeOf(work), (std::set<std::string>{
                                "SQL", "app_icon.ico", "wavelength_calibrated_files",
                                "wavelength_calibrated_files/wavelength_calibrated_2411001.txt",
                                "wavelength_calibrated_files/wavelength_calibrated_2411003.txt"}));
    EXPECT_EQ(readFile(work + "/app_icon.ico"), readFile(icon));

    for (size_t k : {size_t(0), size_t(2)}) {
        std::ifstream in(work + "/wavelength_calibrated_files/wavelength_calibrated_" + configs[k].serial + ".txt");
        std::vector<float> values;
        for (float v; in >> v;)
            values.push_back(v);
        EXPECT_TRUE(in.eof()) << "a token that is not a number";
        const auto device = oradel::sim::wavelengthTable(configs[k]);
        const auto expected = oradel::sim::trueWavelengthTable(configs[k]);
        ASSERT_EQ(values.size(), device.size());
        for (size_t p = 0; p < values.size(); ++p) {
            ASSERT_NEAR(values[p], expected[p], 1e-3) << "pixel " << p;
            ASSERT_NEAR(values[p], device[p], 0.25) << "pixel " << p;
            ASSERT_NE(values[p], device[p]) << "pixel " << p << " is not corrected";
        }
    }

    // Laying out again (a kept --workdir) replaces the generated files and keeps the database.
    std::ofstream(work + "/SQL/1208_02_duvadar.db") << "rows";
    configs[0].pixelCount = 16;
    configs[0].endPixel = 15;
    oradel::rig::layOutWorkdir(work, configs, {true, false, false}, icon);
    EXPECT_EQ(readFile(work + "/SQL/1208_02_duvadar.db"), "rows");
    std::ifstream again(work + "/wavelength_calibrated_files/wavelength_calibrated_2411001.txt");
    size_t count = 0;
    for (float v; again >> v;)
        ++count;
    EXPECT_EQ(count, 16u);
}

TEST_F(RigWorkdir, SerialsThatAreNoPlainNameNeverBecomePaths)
{
    const std::vector<std::string> serials = {"AB-12_x", "../escape", "a/b", "..", "sp ace", "dot.ted"};
    std::vector<oradel::sim::DeviceConfig> configs;
    for (const std::string &s : serials)
        configs.push_back(oradel::sim::makeDeviceConfig(s, 200, 300, 16));
    const auto layout = oradel::rig::layOutWorkdir(work, configs, std::vector<bool>(serials.size(), true), icon);

    EXPECT_EQ(layout.skippedSerials, (std::vector<std::string>{"../escape", "a/b", "..", "sp ace", "dot.ted"}));
    EXPECT_EQ(treeOf(work), (std::set<std::string>{
                                "SQL", "app_icon.ico", "wavelength_calibrated_files",
                                "wavelength_calibrated_files/wavelength_calibrated_AB-12_x.txt"}));
    EXPECT_EQ(treeOf(dir.path()), (std::set<std::string>{"icon.ico", "work", "work/SQL", "work/app_icon.ico",
                                                         "work/wavelength_calibrated_files",
                                                         "work/wavelength_calibrated_files/"
                                                         "wavelength_calibrated_AB-12_x.txt"}));
}

TEST_F(RigWorkdir, AMissingIconFailsTheLayout)
{
    EXPECT_THROW(oradel::rig::layOutWorkdir(work, {}, {}, work + "/none.ico"), std::runtime_error);
}

TEST(RigTemporaryDirectory, GoesAwayWithEverythingInItButNotWhatItLinksTo)
{
    oradel::rig::TemporaryDirectory outside("rig-outside-test.");
    std::ofstream(outside.path() + "/keep.txt") << "keep";
    std::string path;
    {
        oradel::rig::TemporaryDirectory temporary("rig-temporary-test.");
        path = temporary.path();
        ASSERT_EQ(mkdir((path + "/SQL").c_str(), 0755), 0);
        std::ofstream(path + "/SQL/x.db") << "x";
        ASSERT_EQ(symlink(outside.path().c_str(), (path + "/link").c_str()), 0);
    }
    struct stat st{};
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(readFile(outside.path() + "/keep.txt"), "keep");
}

} // namespace
