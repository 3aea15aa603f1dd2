#include "win32_test_support.h"

#include <algorithm>
#include <string>
#include <vector>

UniqueHandle &UniqueHandle::operator=(UniqueHandle &&other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

HANDLE UniqueHandle::release()
{
    const HANDLE handle = m_handle;
    m_handle = nullptr;
    return handle;
}

void UniqueHandle::reset(HANDLE handle)
{
    if (valid())
        CloseHandle(m_handle);
    m_handle = handle;
}

Pipe makePipe(bool inheritableRead, bool inheritableWrite)
{
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    Pipe pipe;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0))
        return pipe;
    pipe.readEnd.reset(readEnd);
    pipe.writeEnd.reset(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, inheritableRead ? HANDLE_FLAG_INHERIT : 0);
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, inheritableWrite ? HANDLE_FLAG_INHERIT : 0);
    return pipe;
}

bool writeAll(HANDLE handle, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(handle, bytes.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

TempFile::TempFile(bool inheritable)
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"obt", 0, path) == 0)
        return;
    m_path = path;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = inheritable ? TRUE : FALSE;
    m_handle.reset(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TempFile::~TempFile()
{
    m_handle.reset();
    if (!m_path.empty())
        DeleteFileW(m_path.c_str());
}

std::string TempFile::contents() const
{
    UniqueHandle reader(CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::string text;
    if (!reader.valid())
        return text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        text.append(buffer, got);
    return text;
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string waitForContents(const TempFile &file, const std::string &expected)
{
    std::string text;
    waitUntil([&] {
        text = file.contents();
        return text == expected;
    });
    return text;
}

PipeCollector::PipeCollector(UniqueHandle readEnd) : m_readEnd(std::move(readEnd))
{
    m_thread = std::thread(&PipeCollector::run, this);
}

PipeCollector::~PipeCollector()
{
    m_thread.join();
}

void PipeCollector::run()
{
    char buffer[8192];
    DWORD got = 0;
    while (ReadFile(m_readEnd.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.append(buffer, got);
        m_changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

std::string PipeCollector::waitFor(const std::function<bool(const std::string &)> &condition,
                                   std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return condition(m_text) || m_ended; });
    return m_text;
}

std::string PipeCollector::waitForEnd(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_ended; });
    return m_text;
}

ChildProcess::ChildProcess(const std::wstring &commandLine, HANDLE input, HANDLE output, HANDLE error)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    PROCESS_INFORMATION info{};
    // Under wine a process start now and then fails while the prefix's services are still coming up
    // (seen on a freshly made prefix with many tests starting at once); a few more tries ride it out.
    constexpr int ATTEMPTS = 5;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        std::vector<wchar_t> mutableLine(commandLine.begin(), commandLine.end());
        mutableLine.push_back(L'\0');
        if (CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            CloseHandle(info.hThread);
            m_process.reset(info.hProcess);
            m_startError.clear();
            return;
        }
        m_startError = "CreateProcessW failed with error " + std::to_string(GetLastError()) + " after " +
                       std::to_string(attempt) + " attempt(s)";
        if (attempt < ATTEMPTS)
            Sleep(200 * attempt);
    }
}

ChildProcess::~ChildProcess()
{
    if (m_process.valid() && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(m_process.get(), 99);
        WaitForSingleObject(m_process.get(), INFINITE);
    }
}

long ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (!m_process.valid() || WaitForSingleObject(m_process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(m_process.get(), &code);
    return static_cast<long>(code);
}

std::string runLengthView(const std::string &text)
{
    std::string view;
    for (size_t i = 0; i < text.size();) {
        size_t end = i;
        while (end < text.size() && text[end] == text[i])
            ++end;
        if (end - i >= 8)
            view += "<" + std::to_string(end - i) + "*" + text[i] + ">";
        else
            view.append(text, i, end - i);
        i = end;
    }
    return view;
}

std::wstring siblingExecutable(const wchar_t *fileName)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0)
            return fileName;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + fileName;
}
