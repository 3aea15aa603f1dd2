#pragma once

// Command line of the rig launcher: what to emulate, where to run and what to run.

#include "drive_standin.h"
#include "firmware_model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oradel::rig {

extern const char *const kUsage;

// A fault of one emulated spectrometer, from "--fault CH:KIND[:ARG]".
struct ChannelFault
{
    enum class Kind {
        UnplugAfter, // gone after `value` more exchanges
        UnplugAt,    // unplugged by the launcher `value` ms after the program started
        Silent,      // the next `value` commands get no reply
        Stale,       // the next `value` acquisitions first repeat the last spectrum
        Stuck,       // busy for good after `value` more spectra (0: from the start)
        ReturnCode,  // `command` answered with return code `value`
        ShortReply,  // reply to `command` cut to `value` bytes
    };

    unsigned channel = 1; // 1-based
    Kind kind = Kind::Silent;
    uint32_t command = 0;
    uint32_t value = 0;
};

// The plasma the tube sees at one angle.
struct PlasmaAtAngle
{
    double angleDeg = 0.0;
    double temperatureK = 0.0;
    double densityCm3 = 0.0;
};

struct RigOptions
{
    unsigned spectrometers = 3;
    std::vector<std::string> serials;     // one per spectrometer once parsed
    uint16_t pixels = 2048;
    std::vector<bool> calibrated;         // one per spectrometer once parsed
    unsigned readoutMs = 0;               // extra busy time after every stored spectrum
    // Either one switches the spectra to physically consistent plasma lines; the other then
    // keeps the synthesizer's default.
    std::optional<double> temperatureK;
    std::optional<double> densityCm3;
    // Not empty: the plasma follows the tube's angle through these points (sorted by angle).
    std::vector<PlasmaAtAngle> plasmaByAngle;
    std::vector<ChannelFault> faults;
    bool drive = true;
    std::optional<sim::ReplyFault> driveFault;
    std::string workdir;                  // empty: a temporary directory, removed at exit
    std::string icon;                     // empty: the icon the build generated
    std::string report;                   // empty: no report file
    std::optional<double> timeoutSeconds;
    bool quiet = false;
    bool help = false;
    std::vector<std::string> command;     // the program and its arguments
};

struct ParsedOptions
{
    RigOptions options;
    std::string error; // non-empty: the command line is wrong, and this says why
};

// Parses the arguments after the program name.
ParsedOptions parseOptions(const std::vector<std::string> &args);

// The plasma at an angle: linear between the points around it, the nearest point's outside them.
PlasmaAtAngle plasmaAtAngle(const std::vector<PlasmaAtAngle> &points, double angleDeg);
// The angle of a drive position: the program sends the integer part of 10 x angle + 150.
double angleOfDrivePosition(int32_t position);

// The emulated devices the options describe: the standard overlapping channels, with the
// serials and pixel count of the options.
std::vector<sim::DeviceConfig> channelConfigs(const RigOptions &options);

} // namespace oradel::rig
