#pragma once

// Small owners and helpers for Win32 pipes, files and processes in the Windows tests.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace std::chrono_literals;

// How long a test waits for output that should arrive at once; generous for a loaded machine.
constexpr std::chrono::milliseconds OUTPUT_DEADLINE = 20s;

class UniqueHandle
{
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : m_handle(handle) {}
    UniqueHandle(UniqueHandle &&other) noexcept : m_handle(other.release()) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept;
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
    HANDLE release();
    void reset(HANDLE handle = nullptr);

private:
    HANDLE m_handle = nullptr;
};

struct Pipe
{
    UniqueHandle readEnd;
    UniqueHandle writeEnd;
};

// An anonymous pipe; the ends that a child process gets are made inheritable.
Pipe makePipe(bool inheritableRead = false, bool inheritableWrite = false);

// Writes every byte, however many calls it takes; false when the handle refuses.
bool writeAll(HANDLE handle, const std::string &bytes);

// A file in the temporary folder, deleted when the object goes.
class TempFile
{
public:
    explicit TempFile(bool inheritable = false);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    HANDLE handle() const { return m_handle.get(); }
    // Everything in the file now, read through a handle of its own.
    std::string contents() const;

private:
    std::wstring m_path;
    UniqueHandle m_handle;
};

// Polls until condition holds or timeout passes; returns the condition's last value.
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = OUTPUT_DEADLINE);

// Waits until the file's contents equal expected; returns what it holds at the end.
std::string waitForContents(const TempFile &file, const std::string &expected);

// Gathers everything arriving on a pipe's read end on a thread of its own until the pipe ends.
class PipeCollector
{
public:
    explicit PipeCollector(UniqueHandle readEnd);
    ~PipeCollector();
    PipeCollector(const PipeCollector &) = delete;
    PipeCollector &operator=(const PipeCollector &) = delete;

    // Waits until the text gathered so far satisfies condition; returns that text either way.
    std::string waitFor(const std::function<bool(const std::string &)> &condition,
                        std::chrono::milliseconds timeout = OUTPUT_DEADLINE);
    // Waits until the pipe has ended (every write end closed); returns all text.
    std::string waitForEnd(std::chrono::milliseconds timeout = OUTPUT_DEADLINE);

private:
    void run();

    UniqueHandle m_readEnd;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text; // guarded by m_mutex
    bool m_ended = false; // guarded by m_mutex
    std::thread m_thread;
};

// A process started with the given standard handles; ended by force if still running at the end.
class ChildProcess
{
public:
    ChildProcess(const std::wstring &commandLine, HANDLE input, HANDLE output, HANDLE error);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return m_process.valid(); }
    // Why the process could not be started ("" when it was): the last attempt's Windows error code.
    std::string startError() const { return m_startError; }
    // The exit code, or -1 when the process has not ended within the timeout.
    long waitForExit(std::chrono::milliseconds timeout = OUTPUT_DEADLINE);

private:
    UniqueHandle m_process;
    std::string m_startError;
};

// The text with every run of 8 or more equal bytes shortened to "<count*byte>", so that a failed
// comparison of long lines stays readable.
std::string runLengthView(const std::string &text);

// The full path of an executable in the folder of the running one.
std::wstring siblingExecutable(const wchar_t *fileName);
