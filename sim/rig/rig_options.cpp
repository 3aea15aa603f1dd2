#include "rig_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

namespace oradel::rig {

const char *const kUsage =
    "Usage: oradel-rig [options] [--] PROGRAM [ARGUMENTS...]\n"
    "\n"
    "Runs PROGRAM on a stand-in LIBS rig: emulated USB spectrometers (real libusb in PROGRAM\n"
    "sees them) and the probe tube's servo drive on a pseudo-terminal, whose path PROGRAM gets\n"
    "in ORADEL_PROBE_TUBE_PORT. PROGRAM runs in a working directory laid out as the application\n"
    "expects: SQL/, wavelength_calibrated_files/ (a calibration file for some spectrometers)\n"
    "and app_icon.ico. Ctrl-C and SIGTERM are passed on to PROGRAM; temporary files are removed\n"
    "on every exit. The exit status is PROGRAM's (128 + signal when a signal ended it).\n"
    "\n"
    "Spectrometers:\n"
    "  -n, --spectrometers N   how many (0-16, default 3); neighbouring wavelength ranges\n"
    "                          overlap: 180-420, 400-650, 630-900 nm, then 250 nm steps\n"
    "  --serials S1,S2,...     their serial numbers (default 2411001, 2411002, ...); also sets\n"
    "                          how many when -n is not given\n"
    "  --pixels N              pixels per spectrometer (16-2048, default 2048)\n"
    "  --calibrated LIST       which get a calibration file: 1-based numbers (\"1,3\"), \"all\"\n"
    "                          or \"none\" (default: all but the last)\n"
    "  --readout-ms MS         each acquisition keeps a device busy MS ms beyond its exposure\n"
    "                          (an acquisition takes exposure x averaging, as the program set)\n"
    "  --temperature K         plasma lines from the Boltzmann distribution at K kelvin\n"
    "                          (1000-100000; default 10000 when only --density is given)\n"
    "  --density CM3           Stark widths of the plasma lines at this electron density in\n"
    "                          cm^-3 (1e14-1e19; default 1e17 when only --temperature is given)\n"
    "  --plasma-by-angle LIST  the plasma follows the probe tube's angle: \"A1:T1:NE1,A2:T2:NE2,...\"\n"
    "                          (degrees, kelvin, cm^-3; linear between the points, constant\n"
    "                          outside them); overrides --temperature and --density\n"
    "  --fault CH:KIND[:ARG]   a fault of spectrometer CH (1-based); repeatable. KIND:\n"
    "                            unplug-after:N  gone after N more exchanges\n"
    "                            unplug-at:MS    unplugged MS ms after PROGRAM started\n"
    "                            silent:N        no reply to the next N commands\n"
    "                            stale:N         the next N acquisitions repeat the last spectrum\n"
    "                            stuck[:N]       never idle again (after N more spectra)\n"
    "                            rc:CMD=CODE     answer command CMD with return code CODE\n"
    "                            short:CMD=LEN   cut the reply to command CMD to LEN bytes\n"
    "                          (numbers may be hex: rc:0x110D=0x0200)\n"
    "\n"
    "Probe tube drive:\n"
    "  --no-drive              no drive: ORADEL_PROBE_TUBE_PORT names a port that does not exist\n"
    "  --drive-fault KIND      misbehave on replies: no-reply, bad-crc, split[:GAP_MS], delay:MS\n"
    "  --drive-only REG[=VAL]  limit the drive fault to writes of register REG (and value VAL)\n"
    "  --drive-times N         limit the drive fault to its first N replies\n"
    "\n"
    "Running:\n"
    "  --workdir DIR           use and keep DIR as the working directory (created when missing;\n"
    "                          its database and CSV files stay for inspection)\n"
    "  --icon FILE             the app_icon.ico to copy (default: the one the build generated)\n"
    "  --timeout SECONDS       end PROGRAM after this long (SIGTERM, SIGKILL 5 s later); exit 124\n"
    "  --report FILE           write every device exchange and drive request with its time, and\n"
    "                          PROGRAM's CPU time, to FILE when PROGRAM has ended\n"
    "  -q, --quiet             no progress lines of the launcher itself\n"
    "  -h, --help              show this text\n";

namespace {

bool parseUnsigned(const std::string &text, unsigned long long max, unsigned long long &value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || !end || *end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

template <typename T>
bool parseNumber(const std::string &text, T max, T &value)
{
    unsigned long long v = 0;
    if (!parseUnsigned(text, max, v))
        return false;
    value = static_cast<T>(v);
    return true;
}

// A finite decimal number and nothing else.
bool parseReal(const std::string &text, double &value)
{
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && errno == 0 && end && *end == '\0' && std::isfinite(value);
}

std::vector<std::string> splitList(const std::string &text, char separator = ',')
{
    std::vector<std::string> items;
    size_t begin = 0;
    while (true) {
        const size_t comma = text.find(separator, begin);
        items.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (comma == std::string::npos)
            return items;
        begin = comma + 1;
    }
}

// "CMD=VALUE" with both numbers in range.
bool parseAssignment(const std::string &text, uint32_t maxValue, uint32_t &command, uint32_t &value)
{
    const size_t equals = text.find('=');
    return equals != std::string::npos && parseNumber<uint32_t>(text.substr(0, equals), 0xFFFFFFFFu, command)
           && parseNumber<uint32_t>(text.substr(equals + 1), maxValue, value);
}

std::string parseChannelFault(const std::string &text, ChannelFault &fault)
{
    const size_t first = text.find(':');
    if (first == std::string::npos || !parseNumber<unsigned>(text.substr(0, first), 16, fault.channel)
        || fault.channel == 0)
        return "bad --fault channel in \"" + text + "\"";
    const std::string rest = text.substr(first + 1);
    const size_t second = rest.find(':');
    const std::string kind = rest.substr(0, second);
    const bool hasArgument = second != std::string::npos;
    const std::string argument = hasArgument ? rest.substr(second + 1) : std::string();
    const uint32_t maxCount = 1000000000u;

    bool ok = false;
    if (kind == "unplug-after") {
        fault.kind = ChannelFault::Kind::UnplugAfter;
        ok = hasArgument && parseNumber<uint32_t>(argument, maxCount, fault.value);
    } else if (kind == "unplug-at") {
        fault.kind = ChannelFault::Kind::UnplugAt;
        ok = hasArgument && parseNumber<uint32_t>(argument, maxCount, fault.value);
    } else if (kind == "silent") {
        fault.kind = ChannelFault::Kind::Silent;
        ok = hasArgument && parseNumber<uint32_t>(argument, maxCount, fault.value) && fault.value > 0;
    } else if (kind == "stale") {
        fault.kind = ChannelFault::Kind::Stale;
        ok = hasArgument && parseNumber<uint32_t>(argument, maxCount, fault.value) && fault.value > 0;
    } else if (kind == "stuck") {
        fault.kind = ChannelFault::Kind::Stuck;
        fault.value = 0;
        ok = !hasArgument || parseNumber<uint32_t>(argument, maxCount, fault.value);
    } else if (kind == "rc") {
        fault.kind = ChannelFault::Kind::ReturnCode;
        ok = hasArgument && parseAssignment(argument, 0xFFFFFFFFu, fault.command, fault.value);
    } else if (kind == "short") {
        fault.kind = ChannelFault::Kind::ShortReply;
        ok = hasArgument && parseAssignment(argument, 1u << 20, fault.command, fault.value);
    } else {
        return "unknown --fault kind \"" + kind + "\"";
    }
    return ok ? std::string() : "bad --fault argument in \"" + text + "\"";
}

std::string parseDriveFault(const std::string &text, sim::ReplyFault &fault)
{
    const size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const bool hasArgument = colon != std::string::npos;
    unsigned ms = 0;
    if (hasArgument && !parseNumber<unsigned>(text.substr(colon + 1), 60000, ms))
        return "bad --drive-fault argument in \"" + text + "\"";
    if (kind == "no-reply" && !hasArgument)
        fault = sim::ReplyFault::noReply();
    else if (kind == "bad-crc" && !hasArgument)
        fault = sim::ReplyFault::corruptCrc();
    else if (kind == "split")
        fault = sim::ReplyFault::split({5, 3}, std::chrono::milliseconds(hasArgument ? ms : 50));
    else if (kind == "delay" && hasArgument)
        fault = sim::ReplyFault::delayed(std::chrono::milliseconds(ms));
    else
        return "bad --drive-fault \"" + text + "\"";
    return {};
}

// Serials travel in a NUL-terminated reply and are listed with commas here.
bool usableSerial(const std::string &serial)
{
    if (serial.empty() || serial.size() > 32)
        return false;
    for (unsigned char c : serial)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

ParsedOptions parseOptions(const std::vector<std::string> &args)
{
    ParsedOptions parsed;
    RigOptions &o = parsed.options;
    auto fail = [&parsed](const std::string &message) {
        parsed.error = message;
        return parsed;
    };

    std::optional<unsigned> count;
    std::optional<std::string> calibratedList;
    std::optional<std::pair<long, long>> driveOnly;
    std::optional<int> driveTimes;

    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.empty() || a[0] != '-')
            break;
        if (a == "-h" || a == "--help") {
            o.help = true;
            return parsed;
        }
        if (a == "-q" || a == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (a == "--no-drive") {
            o.drive = false;
            continue;
        }
        if (i + 1 >= args.size())
            return fail("unknown option or missing value: " + a);
        const std::string &v = args[++i];
        if (a == "-n" || a == "--spectrometers") {
            unsigned n = 0;
            if (!parseNumber<unsigned>(v, 16, n))
                return fail("--spectrometers takes a number from 0 to 16");
            count = n;
        } else if (a == "--serials") {
            o.serials = splitList(v);
            std::set<std::string> seen;
            for (const std::string &s : o.serials) {
                if (!usableSerial(s))
                    return fail("bad serial number \"" + s + "\" (1-32 printable characters)");
                if (!seen.insert(s).second)
                    return fail("serial number \"" + s + "\" given twice");
            }
            if (o.serials.size() > 16)
                return fail("at most 16 serial numbers");
        } else if (a == "--pixels") {
            if (!parseNumber<uint16_t>(v, 2048, o.pixels) || o.pixels < 16)
                return fail("--pixels takes a number from 16 to 2048");
        } else if (a == "--calibrated") {
            calibratedList = v;
        } else if (a == "--readout-ms") {
            if (!parseNumber<unsigned>(v, 600000, o.readoutMs))
                return fail("--readout-ms takes a number of milliseconds");
        } else if (a == "--fault") {
            ChannelFault fault;
            const std::string error = parseChannelFault(v, fault);
            if (!error.empty())
                return fail(error);
            o.faults.push_back(fault);
        } else if (a == "--drive-fault") {
            sim::ReplyFault fault;
            const std::string error = parseDriveFault(v, fault);
            if (!error.empty())
                return fail(error);
            o.driveFault = fault;
        } else if (a == "--drive-only") {
            const size_t equals = v.find('=');
            uint16_t reg = 0, value = 0;
            if (!parseNumber<uint16_t>(v.substr(0, equals), 0xFFFF, reg)
                || (equals != std::string::npos && !parseNumber<uint16_t>(v.substr(equals + 1), 0xFFFF, value)))
                return fail("--drive-only takes REG or REG=VALUE (16-bit numbers)");
            driveOnly = std::make_pair(long(reg), equals == std::string::npos ? -1L : long(value));
        } else if (a == "--drive-times") {
            unsigned n = 0;
            if (!parseNumber<unsigned>(v, 1000000, n))
                return fail("--drive-times takes a count");
            driveTimes = int(n);
        } else if (a == "--workdir") {
            o.workdir = v;
        } else if (a == "--icon") {
            o.icon = v;
        } else if (a == "--report") {
            o.report = v;
        } else if (a == "--temperature" || a == "--density") {
            const bool temperature = a == "--temperature";
            char *end = nullptr;
            errno = 0;
            const double value = std::strtod(v.c_str(), &end);
            const double lo = temperature ? 1000.0 : 1e14;
            const double hi = temperature ? 100000.0 : 1e19;
            if (errno != 0 || !end || *end != '\0' || v.empty() || !std::isfinite(value) || value < lo || value > hi)
                return fail(temperature ? "--temperature takes kelvin from 1000 to 100000"
                                        : "--density takes cm^-3 from 1e14 to 1e19");
            (temperature ? o.temperatureK : o.densityCm3) = value;
        } else if (a == "--plasma-by-angle") {
            o.plasmaByAngle.clear();
            for (const std::string &item : splitList(v)) {
                const std::vector<std::string> fields = splitList(item, ':');
                double value[3] = {0.0, 0.0, 0.0};
                bool numbers = fields.size() == 3;
                for (size_t f = 0; numbers && f < 3; ++f)
                    numbers = parseReal(fields[f], value[f]);
                if (!numbers || value[0] < -90.0 || value[0] > 90.0 || value[1] < 1000.0 || value[1] > 100000.0
                    || value[2] < 1e14 || value[2] > 1e19)
                    return fail("--plasma-by-angle: \"" + item
                                + "\" is not ANGLE:KELVIN:CM3 (-90-90 degrees, 1000-100000 K, 1e14-1e19 cm^-3)");
                o.plasmaByAngle.push_back({value[0], value[1], value[2]});
            }
            std::sort(o.plasmaByAngle.begin(), o.plasmaByAngle.end(),
                      [](const PlasmaAtAngle &x, const PlasmaAtAngle &y) { return x.angleDeg < y.angleDeg; });
            for (size_t k = 1; k < o.plasmaByAngle.size(); ++k)
                if (o.plasmaByAngle[k].angleDeg == o.plasmaByAngle[k - 1].angleDeg)
                    return fail("--plasma-by-angle: two points at one angle");
        } else if (a == "--timeout") {
            char *end = nullptr;
            errno = 0;
            const double seconds = std::strtod(v.c_str(), &end);
            if (errno != 0 || !end || *end != '\0' || v.empty() || !std::isfinite(seconds) || seconds <= 0
                || seconds > 7 * 24 * 3600.0)
                return fail("--timeout takes a positive number of seconds");
            o.timeoutSeconds = seconds;
        } else {
            return fail("unknown option: " + a);
        }
    }
    o.command.assign(args.begin() + std::ptrdiff_t(i), args.end());
    if (o.command.empty())
        return fail("no program given");

    if (!o.serials.empty()) {
        if (count && *count != o.serials.size())
            return fail("--spectrometers and the number of --serials differ");
        o.spectrometers = unsigned(o.serials.size());
    } else {
        o.spectrometers = count.value_or(3);
        for (unsigned k = 0; k < o.spectrometers; ++k)
            o.serials.push_back(std::to_string(2411001 + k));
    }

    // Some calibrated, not all: the application must cope with both kinds side by side.
    o.calibrated.assign(o.spectrometers, false);
    if (!calibratedList || *calibratedList == "none") {
        if (!calibratedList)
            for (unsigned k = 0; k + 1 < o.spectrometers; ++k)
                o.calibrated[k] = true;
    } else if (*calibratedList == "all") {
        o.calibrated.assign(o.spectrometers, true);
    } else {
        for (const std::string &item : splitList(*calibratedList)) {
            unsigned n = 0;
            if (!parseNumber<unsigned>(item, 16, n) || n == 0 || n > o.spectrometers)
                return fail("--calibrated: \"" + item + "\" is not a spectrometer number");
            o.calibrated[n - 1] = true;
        }
    }

    for (const ChannelFault &f : o.faults)
        if (f.channel > o.spectrometers)
            return fail("--fault names spectrometer " + std::to_string(f.channel) + ", but there are "
                        + std::to_string(o.spectrometers));

    if ((driveOnly || driveTimes) && !o.driveFault)
        return fail("--drive-only and --drive-times need --drive-fault");
    if (o.driveFault && !o.drive)
        return fail("--drive-fault and --no-drive exclude each other");
    if (o.driveFault) {
        if (driveOnly)
            o.driveFault->onRegister(int(driveOnly->first), int(driveOnly->second));
        if (driveTimes)
            o.driveFault->times(*driveTimes);
    }
    return parsed;
}

PlasmaAtAngle plasmaAtAngle(const std::vector<PlasmaAtAngle> &points, double angleDeg)
{
    if (points.empty())
        return {angleDeg, 10000.0, 1e17};
    if (angleDeg <= points.front().angleDeg)
        return {angleDeg, points.front().temperatureK, points.front().densityCm3};
    for (size_t k = 1; k < points.size(); ++k) {
        const PlasmaAtAngle &a = points[k - 1];
        const PlasmaAtAngle &b = points[k];
        if (angleDeg <= b.angleDeg) {
            const double t = (angleDeg - a.angleDeg) / (b.angleDeg - a.angleDeg);
            return {angleDeg, a.temperatureK + t * (b.temperatureK - a.temperatureK),
                    a.densityCm3 + t * (b.densityCm3 - a.densityCm3)};
        }
    }
    return {angleDeg, points.back().temperatureK, points.back().densityCm3};
}

double angleOfDrivePosition(int32_t position)
{
    return (double(position) - 150.0) / 10.0;
}

std::vector<sim::DeviceConfig> channelConfigs(const RigOptions &options)
{
    // The ranges of the standard channels, spread over this rig's pixel count.
    const std::vector<sim::DeviceConfig> standard = sim::standardChannelConfigs(options.spectrometers);
    std::vector<sim::DeviceConfig> configs;
    for (unsigned k = 0; k < options.spectrometers; ++k) {
        const sim::DeviceConfig &s = standard[k];
        const double first = s.coefficients[0];
        const double last = first + double(s.coefficients[1]) * (s.pixelCount - 1);
        sim::DeviceConfig c = sim::makeDeviceConfig(options.serials[k], first, last, options.pixels);
        c.noiseSeed = 1000 + k;
        // The rig's devices are off the truth as real ones are before calibration: 0.12 nm at
        // the first pixel to 0.15 nm at the last.
        c.tableErrorNm = {0.12, -0.05, 0.08};
        if (!options.plasmaByAngle.empty()) {
            // Until the drive is homed or moved the tube is taken to look at the home angle.
            const PlasmaAtAngle home = plasmaAtAngle(options.plasmaByAngle, angleOfDrivePosition(0));
            sim::PlasmaConditions plasma;
            plasma.temperatureK = home.temperatureK;
            plasma.electronDensityCm3 = home.densityCm3;
            c.synth.plasma = plasma;
        } else if (options.temperatureK || options.densityCm3) {
            sim::PlasmaConditions plasma;
            plasma.temperatureK = options.temperatureK.value_or(plasma.temperatureK);
            plasma.electronDensityCm3 = options.densityCm3.value_or(plasma.electronDensityCm3);
            c.synth.plasma = plasma;
        }
        configs.push_back(c);
    }
    return configs;
}

} // namespace oradel::rig
