// main() for tests against emulated USB devices. libusb's context and the umockdev
// testbed belong to the whole process, so every test case needs a process of its own:
// when more than one case is selected, the binary runs itself once per case.

#include "crash_stack.h"
#include "usb_rig.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool hasFlag(int argc, char **argv, const char *flag)
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            return true;
    return false;
}

// The cases this invocation would run, as gtest itself lists them (the filter is only
// applied inside RUN_ALL_TESTS, so ask a child process with --gtest_list_tests).
std::vector<std::string> selectedTests(const std::vector<std::string> &originalArgs)
{
    std::vector<std::string> args = originalArgs;
    args.push_back("--gtest_list_tests");
    std::vector<char *> childArgv;
    for (std::string &a : args)
        childArgv.push_back(a.data());
    childArgv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv("/proc/self/exe", childArgv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string listing;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            listing.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    std::vector<std::string> names;
    std::string suite;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t eol = listing.find('\n', pos);
        if (eol == std::string::npos)
            eol = listing.size();
        const std::string line = listing.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.empty())
            continue;
        if (line[0] != ' ') {
            suite = line.substr(0, line.find_first_of(" #"));
        } else {
            const size_t begin = line.find_first_not_of(' ');
            if (begin == std::string::npos)
                continue;
            const size_t finish = line.find_first_of(" #", begin);
            names.push_back(suite + line.substr(begin, finish == std::string::npos ? std::string::npos : finish - begin));
        }
    }
    return names;
}

// Runs the selected cases one per child process; the children inherit stdout/stderr.
int runEachInOwnProcess(const std::vector<std::string> &names, const std::vector<std::string> &originalArgs)
{
    std::vector<std::string> failed;
    for (const std::string &name : names) {
        std::vector<std::string> args;
        args.push_back(originalArgs[0]);
        for (size_t i = 1; i < originalArgs.size(); ++i) {
            // The child gets its own filter; a shared report file would be overwritten.
            const std::string &a = originalArgs[i];
            if (a.rfind("--gtest_filter", 0) == 0 || a.rfind("--gtest_output", 0) == 0)
                continue;
            args.push_back(a);
        }
        args.push_back("--gtest_filter=" + name);
        std::vector<char *> childArgv;
        for (std::string &a : args)
            childArgv.push_back(a.data());
        childArgv.push_back(nullptr);

        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
        if (pid == 0) {
            execv("/proc/self/exe", childArgv.data());
            std::perror("execv /proc/self/exe");
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        if (WIFSIGNALED(status))
            std::printf("[  CRASHED ] %s: signal %d\n", name.c_str(), WTERMSIG(status));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back(name);
    }
    std::printf("[==========] %zu test cases, each in its own process; %zu failed\n", names.size(), failed.size());
    for (const std::string &name : failed)
        std::printf("[  FAILED  ] %s\n", name.c_str());
    return failed.empty() ? 0 : 1;
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// umockdev, GLib and libudev are not built for ThreadSanitizer and GLib's futex-based locks
// are invisible to it. Ignore what those libraries do through intercepted calls; accesses
// made by this project's code (the ioctl handler included) are still checked.
// libusb: with several threads doing synchronous transfers, whichever thread handles events
// reaps the others' URBs; the hand-over goes through ioctls, an ordering TSan cannot see, so it
// reports the reaper locking a transfer against its allocation or release by the submitter.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libusb_alloc_transfer\n"
           "race:libusb_free_transfer\n"
           "called_from_lib:libumockdev.so\n"
           "called_from_lib:libumockdev-preload.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libudev.so\n";
}
#endif

int main(int argc, char **argv)
{
    oradel::testsupport::installCrashStackPrinter();
    // Listing needs no emulation; ctest's discovery runs without the preload.
    if (!hasFlag(argc, argv, "--gtest_list_tests"))
        oradel::sim::ensureUmockdevPreload(argc, argv);
    const std::vector<std::string> originalArgs(argv, argv + argc); // before gtest removes its flags
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests)) {
        const std::vector<std::string> names = selectedTests(originalArgs);
        if (names.size() > 1)
            return runEachInOwnProcess(names, originalArgs);
    }
    return RUN_ALL_TESTS();
}
