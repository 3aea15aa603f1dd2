// oradel-rig: runs a program on a stand-in rig. The emulated spectrometers live in this
// process: umockdev's testbed directory and the ioctl sockets are inherited by the child
// (UMOCKDEV_DIR and the preload in its environment), and this process's handler thread
// answers the child's USB calls. So the launcher stays up, serving, until the child ends.
#include "drive_standin.h"
#include "rig_options.h"
#include "rig_workdir.h"
#include "usb_rig.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace oradel;
using Clock = std::chrono::steady_clock;

constexpr int kLauncherFailure = 125;
constexpr int kTimedOut = 124;
// How long a program may take to end after a forwarded or timeout signal before SIGKILL.
constexpr std::chrono::seconds kTermGrace(5);
constexpr std::chrono::seconds kForwardGrace(10);

bool gQuiet = false;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    if (gQuiet)
        return;
    std::fputs("oradel-rig: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Unlike say(), also heard with --quiet: the program did not end by itself.
void warn(const char *message)
{
    std::fprintf(stderr, "oradel-rig: %s\n", message);
}

void noteSignal(int) {}

// The signals the main thread waits for. Every thread inherits the blocked mask, so they
// reach only sigtimedwait below; the child gets the original mask back before exec.
sigset_t waitedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&set, sig);
    return set;
}

std::string absolutePath(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::vector<char> buffer(4096);
    if (!getcwd(buffer.data(), buffer.size()))
        throw std::runtime_error(std::string("getcwd: ") + std::strerror(errno));
    return std::string(buffer.data()) + "/" + path;
}

// The program to execute, resolved here: the child changes directory first and must not
// search PATH or allocate between fork and exec.
std::string resolveProgram(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return absolutePath(name);
    const char *path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= dirs.size()) {
        size_t end = dirs.find(':', begin);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > begin ? dirs.substr(begin, end - begin) : ".";
        const std::string candidate = absolutePath(dir + "/" + name);
        struct stat st{};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        begin = end + 1;
    }
    return {};
}

void makeDirectories(const std::string &path)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + part + ": " + std::strerror(errno));
        if (slash == std::string::npos)
            break;
    }
}

std::string epochText(std::chrono::system_clock::time_point t)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

class Environment
{
public:
    Environment()
    {
        for (char **e = environ; *e; ++e)
            mEntries.emplace_back(*e);
    }
    void set(const std::string &name, const std::string &value)
    {
        const std::string prefix = name + "=";
        mEntries.erase(std::remove_if(mEntries.begin(), mEntries.end(),
                                      [&](const std::string &e) { return e.rfind(prefix, 0) == 0; }),
                       mEntries.end());
        mEntries.push_back(prefix + value);
    }
    std::optional<std::string> get(const std::string &name) const
    {
        const std::string prefix = name + "=";
        for (const std::string &e : mEntries)
            if (e.rfind(prefix, 0) == 0)
                return e.substr(prefix.size());
        return std::nullopt;
    }
    std::vector<char *> pointers()
    {
        std::vector<char *> out;
        for (std::string &e : mEntries)
            out.push_back(e.data());
        out.push_back(nullptr);
        return out;
    }

private:
    std::vector<std::string> mEntries;
};

struct ChildResult
{
    int exitCode = 0;
    double cpuSeconds = 0;
    bool timedOut = false;
};

class Launcher
{
public:
    Launcher(const rig::RigOptions &options, const sigset_t &originalMask, std::optional<std::string> originalTmpdir)
        : mOptions(options), mOriginalMask(originalMask), mOriginalTmpdir(std::move(originalTmpdir))
    {
    }

    int run()
    {
        const std::string program = resolveProgram(mOptions.command[0]);
        if (program.empty()) {
            std::fprintf(stderr, "oradel-rig: %s: command not found\n", mOptions.command[0].c_str());
            return 127;
        }
        const std::vector<sim::DeviceConfig> configs = rig::channelConfigs(mOptions);

        std::optional<rig::TemporaryDirectory> temporary;
        std::string workdir;
        if (mOptions.workdir.empty()) {
            temporary.emplace("oradel-rig.");
            workdir = temporary->path();
        } else {
            workdir = absolutePath(mOptions.workdir);
            makeDirectories(workdir);
        }
        const std::string icon = mOptions.icon.empty() ? std::string(ORADEL_RIG_DEFAULT_ICON) : mOptions.icon;
        const rig::WorkdirLayout layout = rig::layOutWorkdir(workdir, configs, mOptions.calibrated, icon);
        for (const std::string &serial : layout.skippedSerials)
            say("no calibration file for serial \"%s\": not usable in a file name", serial.c_str());

        // The testbed first, before any thread exists (it sets UMOCKDEV_DIR).
        sim::EmulatedUsbRig usb;
        std::vector<std::shared_ptr<sim::FirmwareModel>> models;
        for (size_t k = 0; k < configs.size(); ++k)
            models.push_back(usb.addDevice(configs[k], 1, uint8_t(2 + k)));
        applyFaults(models);

        std::unique_ptr<sim::DriveStandIn> drive;
        std::string port;
        if (mOptions.drive) {
            drive = std::make_unique<sim::DriveStandIn>();
            if (mOptions.driveFault)
                drive->addFault(*mOptions.driveFault);
            if (!mOptions.plasmaByAngle.empty())
                drive->onPositionChanged([this, &models, &configs](int32_t position) {
                    const rig::PlasmaAtAngle at = rig::plasmaAtAngle(mOptions.plasmaByAngle,
                                                                     rig::angleOfDrivePosition(position));
                    for (size_t k = 0; k < models.size(); ++k) {
                        sim::PlasmaConditions plasma = configs[k].synth.plasma.value_or(sim::PlasmaConditions{});
                        plasma.temperatureK = at.temperatureK;
                        plasma.electronDensityCm3 = at.densityCm3;
                        models[k]->setPlasma(plasma);
                    }
                });
            drive->start();
            port = drive->portPath();
        } else {
            port = workdir + "/no-drive";
        }

        describe(configs, workdir, port, temporary.has_value());
        const ChildResult result = runChild(program, workdir, port, usb);

        if (!mOptions.report.empty())
            writeReport(models, drive.get(), usb.stats(), result);
        if (drive) {
            drive->stop();
            const sim::DriveState state = drive->state();
            std::string moves;
            for (int32_t target : state.moves)
                moves += " " + std::to_string(target);
            say("drive: %zu requests, homed %s, moves to%s", drive->requests().size(), state.homed ? "yes" : "no",
                moves.empty() ? " nowhere" : moves.c_str());
        }
        for (size_t k = 0; k < models.size(); ++k)
            say("spectrometer %zu (%s): %llu exchanges, %llu spectra read", k + 1, configs[k].serial.c_str(),
                static_cast<unsigned long long>(models[k]->exchangeCount()),
                static_cast<unsigned long long>(models[k]->snapshot().spectraHandedOut));
        say("program ended with status %d%s; working directory %s %s", result.exitCode,
            result.timedOut ? " (timed out)" : "", workdir.c_str(), temporary ? "removed" : "kept");
        return result.exitCode;
    }

private:
    void applyFaults(const std::vector<std::shared_ptr<sim::FirmwareModel>> &models)
    {
        for (const auto &model : models)
            if (mOptions.readoutMs > 0)
                model->setBusyAfterStore(std::chrono::milliseconds(mOptions.readoutMs));
        for (const rig::ChannelFault &f : mOptions.faults) {
            sim::FirmwareModel &m = *models[f.channel - 1];
            switch (f.kind) {
            case rig::ChannelFault::Kind::UnplugAfter:
                m.setUnplugAfter(f.value);
                break;
            case rig::ChannelFault::Kind::UnplugAt:
                mUnplugs.push_back({std::chrono::milliseconds(f.value), f.channel});
                break;
            case rig::ChannelFault::Kind::Silent:
                m.setSilent(f.value);
                break;
            case rig::ChannelFault::Kind::Stale:
                m.setStaleRepeat(f.value);
                break;
            case rig::ChannelFault::Kind::Stuck:
                m.setStuckBusy(f.value);
                break;
            case rig::ChannelFault::Kind::ReturnCode:
                m.setReturnCode(f.command, f.value);
                break;
            case rig::ChannelFault::Kind::ShortReply:
                m.truncateReply(f.command, f.value);
                break;
            }
        }
        std::sort(mUnplugs.begin(), mUnplugs.end(),
                  [](const PlannedUnplug &a, const PlannedUnplug &b) { return a.after < b.after; });
    }

    void describe(const std::vector<sim::DeviceConfig> &configs, const std::string &workdir, const std::string &port,
                  bool temporary)
    {
        say("working directory %s%s", workdir.c_str(), temporary ? " (removed at exit)" : "");
        for (size_t k = 0; k < configs.size(); ++k) {
            const std::vector<float> table = sim::wavelengthTable(configs[k]);
            say("spectrometer %zu: serial %s, %u pixels, %.1f-%.1f nm, %s, USB 001/%03zu", k + 1,
                configs[k].serial.c_str(), unsigned(configs[k].pixelCount), double(table.front()),
                double(table.back()), mOptions.calibrated[k] ? "calibration file" : "not calibrated", k + 2);
        }
        for (const rig::PlasmaAtAngle &p : mOptions.plasmaByAngle)
            say("plasma at %g degrees: %g K, %g cm^-3", p.angleDeg, p.temperatureK, p.densityCm3);
        if (mOptions.drive)
            say("probe tube drive on %s", port.c_str());
        else
            say("no probe tube drive (port %s does not exist)", port.c_str());
    }

    ChildResult runChild(const std::string &program, const std::string &workdir, const std::string &port,
                         sim::EmulatedUsbRig &usb)
    {
        Environment env;
        env.set("ORADEL_PROBE_TUBE_PORT", port);
        if (mOriginalTmpdir)
            env.set("TMPDIR", *mOriginalTmpdir);
        // The preload comes ahead of a sanitizer runtime in a sanitized program.
        const std::string asan = env.get("ASAN_OPTIONS").value_or("");
        if (asan.find("verify_asan_link_order") == std::string::npos)
            env.set("ASAN_OPTIONS", asan.empty() ? "verify_asan_link_order=0" : asan + ":verify_asan_link_order=0");
        std::vector<char *> envp = env.pointers();
        std::vector<std::string> args = mOptions.command;
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int errorPipe[2];
        if (pipe2(errorPipe, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        const pid_t parent = getpid();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            close(errorPipe[0]);
            close(errorPipe[1]);
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            close(errorPipe[0]);
            sigprocmask(SIG_SETMASK, &mOriginalMask, nullptr);
            prctl(PR_SET_PDEATHSIG, SIGTERM); // the devices die with the launcher
            int error = 0;
            if (getppid() != parent)
                _exit(kLauncherFailure);
            if (chdir(workdir.c_str()) != 0) {
                error = errno;
            } else {
                execve(program.c_str(), argv.data(), envp.data());
                error = errno;
            }
            ssize_t ignored = write(errorPipe[1], &error, sizeof error);
            (void)ignored;
            _exit(error == ENOENT ? 127 : 126);
        }
        close(errorPipe[1]);
        int execError = 0;
        ssize_t n;
        while ((n = read(errorPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
        }
        close(errorPipe[0]);
        if (n == ssize_t(sizeof execError))
            std::fprintf(stderr, "oradel-rig: cannot run %s: %s\n", program.c_str(), std::strerror(execError));
        else
            say("started %s (pid %d)", program.c_str(), int(pid));
        return superviseChild(pid, usb);
    }

    ChildResult superviseChild(pid_t pid, sim::EmulatedUsbRig &usb)
    {
        const Clock::time_point started = Clock::now();
        std::optional<Clock::time_point> timeoutAt;
        if (mOptions.timeoutSeconds)
            timeoutAt = started + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(*mOptions.timeoutSeconds));
        std::optional<Clock::time_point> killAt;
        size_t nextUnplug = 0;
        ChildResult result;
        const sigset_t waited = waitedSignals();

        while (true) {
            int status = 0;
            struct rusage usage{};
            const pid_t done = wait4(pid, &status, WNOHANG, &usage);
            if (done == pid) {
                result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                                    + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
                break;
            }
            if (done < 0 && errno != EINTR)
                throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));

            const Clock::time_point now = Clock::now();
            while (nextUnplug < mUnplugs.size() && now >= started + mUnplugs[nextUnplug].after) {
                const unsigned channel = mUnplugs[nextUnplug++].channel;
                usb.unplug(1, uint8_t(1 + channel));
                say("spectrometer %u unplugged", channel);
            }
            if (timeoutAt && now >= *timeoutAt) {
                warn("time is up: ending the program");
                result.timedOut = true;
                kill(pid, SIGTERM);
                timeoutAt.reset();
                killAt = now + kTermGrace;
            }
            if (killAt && now >= *killAt) {
                warn("the program did not end: killing it");
                kill(pid, SIGKILL);
                killAt.reset();
            }

            Clock::time_point wake = now + std::chrono::seconds(1);
            for (const auto &t : {timeoutAt, killAt})
                if (t)
                    wake = std::min(wake, *t);
            if (nextUnplug < mUnplugs.size())
                wake = std::min(wake, started + mUnplugs[nextUnplug].after);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wake - now, Clock::duration(0)));
            struct timespec timeout{time_t(ns.count() / 1000000000), long(ns.count() % 1000000000)};
            siginfo_t info{};
            const int sig = sigtimedwait(&waited, &info, &timeout);
            if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT) {
                say("passing %s on to the program", strsignal(sig));
                kill(pid, sig);
                if (!killAt)
                    killAt = Clock::now() + kForwardGrace;
            }
        }
        if (result.timedOut)
            result.exitCode = kTimedOut;
        return result;
    }

    void writeReport(const std::vector<std::shared_ptr<sim::FirmwareModel>> &models, const sim::DriveStandIn *drive,
                     const sim::UsbRigStats &usbTraffic, const ChildResult &result)
    {
        std::ofstream out(mOptions.report, std::ios::trunc);
        out << "program-status " << result.exitCode << "\n";
        char cpu[32];
        std::snprintf(cpu, sizeof cpu, "%.3f", result.cpuSeconds);
        out << "program-cpu-seconds " << cpu << "\n";
        for (size_t k = 0; k < models.size(); ++k) {
            const sim::DeviceSnapshot s = models[k]->snapshot();
            out << "device " << k + 1 << " " << models[k]->config().serial << " exchanges " << s.exchanges
                << " spectra " << s.spectraHandedOut << "\n";
        }
        // The ioctls behind the exchanges, over every device.
        out << "usb submits " << usbTraffic.submits << " reaps-done " << usbTraffic.reapsDone << " reaps-empty "
            << usbTraffic.reapsEmpty << " reaps-parked " << usbTraffic.reapsParked << "\n";
        for (size_t k = 0; k < models.size(); ++k)
            for (const sim::ReceivedCommand &c : models[k]->commands()) {
                char code[16];
                std::snprintf(code, sizeof code, "0x%04X", unsigned(c.code));
                out << "exchange " << epochText(c.wallTime) << " " << k + 1 << " " << code << "\n";
            }
        if (drive) {
            // Requests carry steady-clock stamps; put them on the wall clock of the exchanges.
            const auto offset = std::chrono::system_clock::now().time_since_epoch()
                                - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    Clock::now().time_since_epoch());
            for (const sim::DriveRequest &r : drive->requests()) {
                const std::chrono::system_clock::time_point wall(
                    offset + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 r.receivedAt.time_since_epoch()));
                char address[16];
                std::snprintf(address, sizeof address, "0x%04X", unsigned(r.address));
                out << "drive-request " << epochText(wall) << " " << unsigned(r.function) << " " << address << "\n";
            }
        }
        out.close();
        if (!out)
            std::fprintf(stderr, "oradel-rig: cannot write the report %s\n", mOptions.report.c_str());
    }

    struct PlannedUnplug
    {
        std::chrono::milliseconds after;
        unsigned channel;
    };

    const rig::RigOptions &mOptions;
    const sigset_t mOriginalMask;
    const std::optional<std::string> mOriginalTmpdir;
    std::vector<PlannedUnplug> mUnplugs;
};

} // namespace

int main(int argc, char **argv)
{
    const rig::ParsedOptions parsed = rig::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.options.help) {
        std::fputs(rig::kUsage, stdout);
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "oradel-rig: %s\nTry 'oradel-rig --help'.\n", parsed.error.c_str());
        return kLauncherFailure;
    }
    gQuiet = parsed.options.quiet;

    // umockdev's sockets live under TMPDIR, and their paths must fit a socket address. The
    // program gets the caller's TMPDIR back; the re-exec below carries it in kSavedTmpdir.
    static const char *const kSavedTmpdir = "ORADEL_RIG_CALLER_TMPDIR";
    if (const char *tmp = std::getenv("TMPDIR"); tmp && std::strlen(tmp) > 60 && !std::getenv(kSavedTmpdir)) {
        setenv(kSavedTmpdir, tmp, 1);
        setenv("TMPDIR", "/tmp", 1);
    }
    sim::ensureUmockdevPreload(argc, argv);
    std::optional<std::string> originalTmpdir;
    if (const char *saved = std::getenv(kSavedTmpdir)) {
        originalTmpdir = saved;
        unsetenv(kSavedTmpdir);
    }

    sigset_t originalMask;
    sigset_t blocked = waitedSignals();
    sigaddset(&blocked, SIGPIPE); // a closed terminal must not cut the cleanup short
    sigprocmask(SIG_BLOCK, &blocked, &originalMask);
    // A program started in the background may inherit SIGINT ignored; ignored signals are
    // dropped even while blocked, so give each a handler (exec resets it for the child).
    struct sigaction action{};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaction(sig, &action, nullptr);

    try {
        Launcher launcher(parsed.options, originalMask, originalTmpdir);
        return launcher.run();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "oradel-rig: %s\n", error.what());
        return kLauncherFailure;
    }
}
