// A test process that dies of a signal prints its stack first, so that a crash seen once in
// a long series of runs leaves something to read in the log. Sanitizer builds keep their own
// handlers, which print more.
#pragma once

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <execinfo.h>
#include <csignal>
#include <initializer_list>
#include <cstring>
#include <unistd.h>
#endif

namespace oradel::testsupport {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace crashstack_detail {

inline void writeText(const char *text)
{
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

inline void onFatalSignal(int signal)
{
    // Only async-signal-safe calls: backtrace() was primed at installation, so it does not
    // load libgcc here, and the symbols go straight to the descriptor.
    const char *name = signal == SIGSEGV ? "SIGSEGV"
                       : signal == SIGBUS ? "SIGBUS"
                       : signal == SIGFPE ? "SIGFPE"
                       : signal == SIGILL ? "SIGILL"
                                          : "SIGABRT";
    writeText("\n*** fatal signal ");
    writeText(name);
    writeText(", stack of the thread that received it:\n");
    void *frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace crashstack_detail
#endif

inline void installCrashStackPrinter()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    void *prime[1];
    backtrace(prime, 1);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {};
        action.sa_handler = &crashstack_detail::onFatalSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigaction(signal, &action, nullptr);
    }
#endif
}

} // namespace oradel::testsupport
