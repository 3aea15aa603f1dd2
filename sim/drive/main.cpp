// oradel-drive-standin: the probe tube's servo drive on a pseudo-terminal, for running the
// application without the rig. Prints the port path, then serves until interrupted.
#include "drive_standin.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <pthread.h>

namespace {

const char *const kUsage =
    "Usage: oradel-drive-standin [options]\n"
    "\n"
    "Runs a stand-in for the probe tube's servo drive: a Modbus-RTU slave (id 1) on a\n"
    "pseudo-terminal, 115200 baud 8N1. Prints the port path on the first line of standard\n"
    "output (give it to OradelLIBS in ORADEL_PROBE_TUBE_PORT) and serves until SIGINT or\n"
    "SIGTERM; then prints the drive's final state on standard error.\n"
    "\n"
    "Options:\n"
    "  --fault KIND        misbehave on replies to register writes. KIND is one of\n"
    "                      no-reply, bad-crc, split[:GAP_MS] (5 + 3 bytes, default gap 50),\n"
    "                      delay:MS\n"
    "  --only REG[=VALUE]  limit the fault to writes of register REG (hex, e.g. 0x2316),\n"
    "                      optionally only of that value\n"
    "  --times N           limit the fault to its first N replies\n"
    "  -h, --help          show this text\n";

bool parseNumber(const std::string &text, long &value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

bool parseFault(const std::string &text, oradel::sim::ReplyFault &fault)
{
    using oradel::sim::ReplyFault;
    const std::string kind = text.substr(0, text.find(':'));
    const bool hasArgument = text.find(':') != std::string::npos;
    long argument = 0;
    if (hasArgument && (!parseNumber(text.substr(text.find(':') + 1), argument) || argument < 0))
        return false;
    if (kind == "no-reply" && !hasArgument)
        fault = ReplyFault::noReply();
    else if (kind == "bad-crc" && !hasArgument)
        fault = ReplyFault::corruptCrc();
    else if (kind == "split")
        fault = ReplyFault::split({5, 3}, std::chrono::milliseconds(hasArgument ? argument : 50));
    else if (kind == "delay" && hasArgument)
        fault = ReplyFault::delayed(std::chrono::milliseconds(argument));
    else
        return false;
    return true;
}

int usageError(const char *message)
{
    std::fprintf(stderr, "oradel-drive-standin: %s\n%s", message, kUsage);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool haveFault = false;
    oradel::sim::ReplyFault fault;
    long onlyRegister = -1;
    long onlyValue = -1;
    long times = -1;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "-h" || option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == "--fault" && hasValue) {
            if (!parseFault(argv[++i], fault))
                return usageError("bad --fault");
            haveFault = true;
        } else if (option == "--only" && hasValue) {
            const std::string onlyArg = argv[++i];
            const size_t equals = onlyArg.find('=');
            if (!parseNumber(onlyArg.substr(0, equals), onlyRegister) || onlyRegister < 0 || onlyRegister > 0xFFFF)
                return usageError("bad --only register");
            if (equals != std::string::npos
                && (!parseNumber(onlyArg.substr(equals + 1), onlyValue) || onlyValue < 0 || onlyValue > 0xFFFF))
                return usageError("bad --only value");
        } else if (option == "--times" && hasValue) {
            if (!parseNumber(argv[++i], times) || times < 0)
                return usageError("bad --times");
        } else {
            return usageError(("unknown option or missing value: " + option).c_str());
        }
    }
    if (!haveFault && (onlyRegister >= 0 || times >= 0))
        return usageError("--only and --times need --fault");

    // The serving thread inherits this mask, so the signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        oradel::sim::DriveStandIn drive;
        if (haveFault) {
            fault.onRegister(static_cast<int>(onlyRegister), static_cast<int>(onlyValue));
            fault.times(static_cast<int>(times));
            drive.addFault(fault);
        }
        drive.start();
        std::printf("%s\n", drive.portPath().c_str());
        std::fflush(stdout);

        int received = 0;
        sigwait(&stopSignals, &received);
        drive.stop();

        const oradel::sim::DriveState state = drive.state();
        std::fprintf(stderr, "requests %zu, homed %s, position %d, moves", drive.requests().size(),
                     state.homed ? "yes" : "no", state.position);
        for (int32_t target : state.moves)
            std::fprintf(stderr, " %d", target);
        std::fprintf(stderr, "\n");
    } catch (const std::exception &error) {
        std::fprintf(stderr, "oradel-drive-standin: %s\n", error.what());
        return 1;
    }
    return 0;
}
