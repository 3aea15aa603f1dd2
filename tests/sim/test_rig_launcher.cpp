// The rig launcher run as a program: what the program it starts sees (through real libusb,
// the driver and the serial line), its exit status, and its cleanup on every way out.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A program with its standard output and error read through pipes.
class Process
{
public:
    explicit Process(const std::vector<std::string> &args)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        for (std::string &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        mOutFd = out[0];
        mErrFd = err[0];
    }
    ~Process()
    {
        if (mPid > 0 && !mDone) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOutFd >= 0)
            close(mOutFd);
        if (mErrFd >= 0)
            close(mErrFd);
    }

    // Reads until standard output holds `text`; false at the deadline or at the end of output.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || !readSome(deadline))
                return out.find(text) != std::string::npos;
        }
        return true;
    }

    void signal(int sig) { kill(mPid, sig); }

    // Reads everything and waits for the exit; the exit status (128 + signal), or -1 at the deadline.
    int finish(std::chrono::milliseconds timeout = 60s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readSome(deadline)) {
        }
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = waitpid(mPid, &status, WNOHANG);
            if (r == mPid) {
                mDone = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            pollfd none{-1, 0, 0};
            poll(&none, 0, 10); // the pipes are closed; only the exit is left to wait for
        }
        return -1;
    }

    std::string out;
    std::string err;

private:
    // One poll round; false once both pipes are at their end or the deadline passed.
    bool readSome(std::chrono::steady_clock::time_point deadline)
    {
        pollfd fds[2] = {{mOutFd, POLLIN, 0}, {mErrFd, POLLIN, 0}};
        if (mOutFd < 0 && mErrFd < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (poll(fds, 2, int(left.count())) <= 0)
            return std::chrono::steady_clock::now() < deadline;
        readFrom(mOutFd, fds[0].revents, out);
        readFrom(mErrFd, fds[1].revents, err);
        return mOutFd >= 0 || mErrFd >= 0;
    }
    static void readFrom(int &fd, short revents, std::string &into)
    {
        if (fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, size_t(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(fd);
            fd = -1;
        }
    }

    pid_t mPid = -1;
    int mOutFd = -1;
    int mErrFd = -1;
    bool mDone = false;
};

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> linesStartingWith(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &line : lines(text))
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

std::vector<std::string> rig(std::vector<std::string> options)
{
    options.insert(options.begin(), ORADEL_RIG_PROGRAM);
    return options;
}

bool exists(const std::string &path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ScratchDirectory
{
public:
    ScratchDirectory()
    {
        char pattern[] = "/tmp/rig-launcher-test.XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~ScratchDirectory() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

TEST(RigLauncher, TheProgramSeesThreeSpectrometersTheDriveAndItsWorkingDirectory)
{
    ScratchDirectory scratch;
    const std::string workdir = scratch.path + "/run";
    Process p(rig({"--workdir", workdir, "--", ORADEL_RIG_PROBE}));
    ASSERT_EQ(p.finish(), 0) << p.out << p.err;

    EXPECT_EQ(linesStartingWith(p.out, "cwd "), std::vector<std::string>{"cwd " + workdir});
    const auto usbLines = linesStartingWith(p.out, "usb ");
    const std::set<std::string> usb(usbLines.begin(), usbLines.end());
    EXPECT_EQ(usb, (std::set<std::string>{"usb 001/002 354f:0101 2411001", "usb 001/003 354f:0101 2411002",
                                          "usb 001/004 354f:0101 2411003"}));
    // Through the driver: identity and wavelength tables come over the emulated bulk endpoints.
    std::set<std::string> found;
    for (const std::string &line : linesStartingWith(p.out, "spectrometer "))
        found.insert(line.substr(line.find(' ', 13) + 1));
    EXPECT_EQ(found, (std::set<std::string>{"2411001 2048 180.00 420.00", "2411002 2048 400.00 650.00",
                                            "2411003 2048 630.00 900.00"}));
    const auto drive = linesStartingWith(p.out, "drive ");
    ASSERT_EQ(drive.size(), 1u);
    EXPECT_NE(drive[0].find("/dev/pts/"), std::string::npos);
    EXPECT_EQ(drive[0].substr(drive[0].size() - 3), " ok");

    // The working directory stays for inspection, laid out as the application expects.
    EXPECT_TRUE(exists(workdir + "/SQL"));
    EXPECT_TRUE(exists(workdir + "/wavelength_calibrated_files/wavelength_calibrated_2411001.txt"));
    EXPECT_TRUE(exists(workdir + "/wavelength_calibrated_files/wavelength_calibrated_2411002.txt"));
    EXPECT_FALSE(exists(workdir + "/wavelength_calibrated_files/wavelength_calibrated_2411003.txt"));
    EXPECT_EQ(readFile(workdir + "/app_icon.ico"), readFile(ORADEL_RIG_ICON));
    EXPECT_NE(p.err.find("working directory " + workdir + " kept"), std::string::npos) << p.err;
}

TEST(RigLauncher, OptionsShapeWhatTheProgramSees)
{
    const struct
    {
        std::vector<std::string> options;
        std::vector<std::string> usb;          // expected "usb" lines, sorted
        std::vector<std::string> spectrometers; // expected "spectrometer" lines without the index, sorted
        std::string driveEnds;
        int status;
    } cases[] = {
        {{"-n", "1", "--pixels", "256"}, {"usb 001/002 354f:0101 2411001"}, {"2411001 256 180.00 420.00"}, " ok", 0},
        {{"--serials", "A-7,B_8"},
         {"usb 001/002 354f:0101 A-7", "usb 001/003 354f:0101 B_8"},
         {"A-7 2048 180.00 420.00", "B_8 2048 400.00 650.00"},
         " ok",
         0},
        {{"-n", "0"}, {}, {}, " ok", 0},
        {{"-n", "1", "--no-drive"}, {"usb 001/002 354f:0101 2411001"}, {"2411001 2048 180.00 420.00"}, " unreachable", 1},
        {{"-n", "1", "--drive-fault", "no-reply"},
         {"usb 001/002 354f:0101 2411001"},
         {"2411001 2048 180.00 420.00"},
         " no-echo",
         1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(ORADEL_RIG_PROBE);
        Process p(rig(args));
        const int status = p.finish();
        std::string context;
        for (const std::string &o : c.options)
            context += o + " ";
        SCOPED_TRACE(context + "\n" + p.out + p.err);
        EXPECT_EQ(status, c.status);
        std::set<std::string> usb;
        for (const std::string &line : linesStartingWith(p.out, "usb "))
            usb.insert(line);
        EXPECT_EQ(usb, std::set<std::string>(c.usb.begin(), c.usb.end()));
        std::set<std::string> found;
        for (const std::string &line : linesStartingWith(p.out, "spectrometer "))
            found.insert(line.substr(line.find(' ', 13) + 1));
        EXPECT_EQ(found, std::set<std::string>(c.spectrometers.begin(), c.spectrometers.end()));
        const auto drive = linesStartingWith(p.out, "drive ");
        ASSERT_EQ(drive.size(), 1u);
        EXPECT_EQ(drive[0].substr(drive[0].size() - c.driveEnds.size()), c.driveEnds);
    }
}

TEST(RigLauncher, AcquisitionsRunThroughTheDriverAndTheReportCountsTheirExchanges)
{
    ScratchDirectory scratch;
    const std::string report = scratch.path + "/report.txt";
    Process p(rig({"-n", "2", "--report", report, ORADEL_RIG_PROBE, "--cycles", "3"}));
    ASSERT_EQ(p.finish(), 0) << p.out << p.err;
    const auto cycles = linesStartingWith(p.out, "cycles ");
    ASSERT_EQ(cycles.size(), 1u);
    EXPECT_EQ(cycles[0].rfind("cycles 3 spectra 6 errors 0 ", 0), 0u) << cycles[0];

    const std::string text = readFile(report);
    EXPECT_EQ(linesStartingWith(text, "program-status "), std::vector<std::string>{"program-status 0"});
    EXPECT_EQ(linesStartingWith(text, "program-cpu-seconds ").size(), 1u);
    const auto devices = linesStartingWith(text, "device ");
    ASSERT_EQ(devices.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        std::istringstream in(devices[k]);
        std::string word, serial, exchangesWord, spectraWord;
        unsigned index = 0, exchanges = 0, spectra = 0;
        in >> word >> index >> serial >> exchangesWord >> exchanges >> spectraWord >> spectra;
        EXPECT_EQ(index, k + 1);
        EXPECT_EQ(spectra, 3u);
        // Every exchange is listed with its time, device and command code.
        unsigned listed = 0, spectrumReads = 0;
        for (const std::string &line : linesStartingWith(text, "exchange ")) {
            std::istringstream e(line);
            std::string tag, code;
            double time = 0;
            unsigned device = 0;
            e >> tag >> time >> device >> code;
            ASSERT_GT(time, 1e9) << line;
            if (device == k + 1) {
                ++listed;
                spectrumReads += code == "0x4000";
            }
        }
        EXPECT_EQ(listed, exchanges);
        EXPECT_GE(spectrumReads, 3u);
    }
    // The ioctls behind them: a write and a read submitted per exchange, each reaped.
    const auto usb = linesStartingWith(text, "usb ");
    ASSERT_EQ(usb.size(), 1u);
    std::istringstream u(usb[0]);
    std::string tag, submitsWord, doneWord, emptyWord, parkedWord;
    unsigned long submits = 0, done = 0, empty = 0, parked = 0;
    u >> tag >> submitsWord >> submits >> doneWord >> done >> emptyWord >> empty >> parkedWord >> parked;
    EXPECT_EQ(submitsWord + doneWord + emptyWord + parkedWord, "submitsreaps-donereaps-emptyreaps-parked") << usb[0];
    EXPECT_GE(submits, 2 * linesStartingWith(text, "exchange ").size()) << usb[0];
    EXPECT_EQ(done, submits) << usb[0];
    // The probe's register write reached the drive.
    EXPECT_EQ(linesStartingWith(text, "drive-request ").size(), 1u);
}

TEST(RigLauncher, ExitStatusIsTheProgramsOrTellsWhyNothingRan)
{
    const struct
    {
        std::vector<std::string> args;
        int status;
        const char *stderrHas;
    } cases[] = {
        {{"-q", "/bin/sh", "-c", "exit 0"}, 0, ""},
        {{"-q", "/bin/sh", "-c", "exit 7"}, 7, ""},
        {{"-q", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
        {{"-q", "--timeout", "0.3", "/bin/sh", "-c", "exec sleep 60"}, 124, "time is up"},
        {{"-q", "no-such-program-anywhere"}, 127, "command not found"},
        {{"-q", "/dev/null"}, 126, "cannot run"},
        {{"--bogus", "/bin/true"}, 125, "unknown option"},
        {{"--icon", "/nonexistent.ico", "/bin/true"}, 125, "/nonexistent.ico"},
        {{"--help"}, 0, ""},
    };
    for (const auto &c : cases) {
        Process p(rig(c.args));
        const int status = p.finish();
        std::string context;
        for (const std::string &a : c.args)
            context += a + " ";
        SCOPED_TRACE(context + "\n" + p.out + p.err);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(p.err.find(c.stderrHas), std::string::npos);
        EXPECT_EQ(p.err.find("started"), std::string::npos);
    }
}

// The program prints the directories the rig made for it and then waits to be ended.
TEST(RigLauncher, TemporaryFilesGoOnEveryWayOut)
{
    const struct
    {
        const char *name;
        int signal;        // sent to the launcher once the program runs; 0: none
        const char *head;  // what the program does before printing (so before any signal)
        const char *tail;  // what the program does after printing
        const char *timeout;
        int status;
    } cases[] = {
        {"normal exit", 0, "", "exit 3", "60", 3},
        {"Ctrl-C", SIGINT, "", "exec sleep 60", "60", 128 + SIGINT},
        {"SIGTERM", SIGTERM, "", "exec sleep 60", "60", 128 + SIGTERM},
        {"SIGHUP", SIGHUP, "", "exec sleep 60", "60", 128 + SIGHUP},
        {"timeout", 0, "", "exec sleep 60", "1", 124},
        // A program that ignores the forwarded signal is killed after a grace period.
        {"stubborn", SIGTERM, "trap '' TERM; ", "while :; do sleep 1; done", "60", 128 + SIGKILL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script = std::string(c.head) + "echo \"dirs $PWD $UMOCKDEV_DIR\"; " + c.tail;
        Process p(rig({"--timeout", c.timeout, "/bin/sh", "-c", script}));
        ASSERT_TRUE(p.waitForOutput("\n", 30s)) << p.out << p.err;
        const auto dirs = linesStartingWith(p.out, "dirs ");
        ASSERT_EQ(dirs.size(), 1u) << p.out;
        std::istringstream in(dirs[0]);
        std::string tag, workdir, testbed;
        in >> tag >> workdir >> testbed;
        ASSERT_FALSE(testbed.empty()) << dirs[0];
        EXPECT_TRUE(exists(workdir + "/SQL"));
        EXPECT_TRUE(exists(testbed));
        if (c.signal)
            p.signal(c.signal);
        EXPECT_EQ(p.finish(), c.status) << p.err;
        EXPECT_FALSE(exists(workdir)) << workdir;
        EXPECT_FALSE(exists(testbed)) << testbed;
    }
}

} // namespace
