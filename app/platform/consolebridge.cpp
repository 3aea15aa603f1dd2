#include "consolebridge.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>
#endif

namespace {

constexpr size_t BRIDGE_READ_SIZE = 4096;

// Standard output's old target and standard error are usually the same log ("2>&1"): the bridge
// and the message handler write a line at a time under this lock, so that no line of one lands
// inside a line of the other, even when a long line takes several writes. Never destroyed: the
// detached bridge thread may still be writing while the process ends.
std::mutex &logLineMutex()
{
    static std::mutex *const mutex = new std::mutex;
    return *mutex;
}

#ifdef _WIN32

const wchar_t CONSOLE_TITLE[] = L"OradelLIBS 运行日志 - 实时指令/应答";

// Duplicate of standard output as it was before the pipe replaced it; set once, never closed.
HANDLE g_stdoutTarget = nullptr;

bool isValidHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// The null device and serial ports are character devices too; only a console has a console mode.
bool isConsole(HANDLE handle)
{
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// A console shows text in its own output code page; files and pipes get the ANSI code page.
UINT codePageFor(HANDLE handle)
{
    if (isValidHandle(handle) && isConsole(handle)) {
        const UINT consoleCodePage = GetConsoleOutputCP();
        if (consoleCodePage != 0)
            return consoleCodePage;
    }
    return GetACP();
}

std::string wideToCodePage(const wchar_t *text, int length, UINT codePage)
{
    if (length <= 0)
        return {};
    // What the code page lacks becomes its default character, not a look-alike ("∞" is not "8").
    // UTF-8 and a few other code pages refuse the flag.
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    int size = WideCharToMultiByte(codePage, flags, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
        flags = 0;
        size = WideCharToMultiByte(codePage, flags, text, length, nullptr, 0, nullptr, nullptr);
    }
    if (size <= 0)
        return {};
    std::string bytes(static_cast<size_t>(size), '\0');
    size = WideCharToMultiByte(codePage, flags, text, length, &bytes[0], size, nullptr, nullptr);
    if (size <= 0)
        return {};
    bytes.resize(static_cast<size_t>(size));
    return bytes;
}

std::wstring utf8ToWide(const char *text, size_t length)
{
    if (length == 0 || length > static_cast<size_t>(INT_MAX))
        return {};
    const int byteCount = static_cast<int>(length);
    int size = MultiByteToWideChar(CP_UTF8, 0, text, byteCount, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring wide(static_cast<size_t>(size), L'\0');
    size = MultiByteToWideChar(CP_UTF8, 0, text, byteCount, &wide[0], size);
    if (size <= 0)
        return {};
    wide.resize(static_cast<size_t>(size));
    return wide;
}

void writeBridgeLine(HANDLE target, const char *line, size_t length)
{
    if (!isValidHandle(target))
        return;
    const std::wstring wide = utf8ToWide(line, length);
    if (wide.empty())
        return;
    std::string bytes = wideToCodePage(wide.data(), static_cast<int>(wide.size()), codePageFor(target));
    if (bytes.empty())
        return;
    bytes.push_back('\n');
    DWORD written = 0;
    std::lock_guard<std::mutex> lock(logLineMutex());
    WriteFile(target, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void giveProcessOwnConsole()
{
    if (AllocConsole()) {
        bindConsoleStreams();
        SetConsoleTitleW(CONSOLE_TITLE);
    }
}

#else // POSIX

// Duplicate of standard output as it was before the pipe replaced it; set once, never closed.
int g_stdoutTarget = -1;

bool isUtf8Name(const std::string &codeset)
{
    return strcasecmp(codeset.c_str(), "UTF-8") == 0 || strcasecmp(codeset.c_str(), "UTF8") == 0;
}

bool isAsciiName(const std::string &codeset)
{
    return codeset == "ANSI_X3.4-1968" || strcasecmp(codeset.c_str(), "ASCII") == 0
           || strcasecmp(codeset.c_str(), "US-ASCII") == 0;
}

void appendUtf8(std::string &out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string utf16ToUtf8(const std::u16string &text)
{
    std::string out;
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00
            && text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

size_t utf8SequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

// Well-formed UTF-8 into another character set; what the set lacks becomes '?'.
bool convertUtf8With(iconv_t converter, const std::string &utf8, std::string &out)
{
    char *input = const_cast<char *>(utf8.data());
    size_t inputLeft = utf8.size();
    std::string buffer(utf8.size() * 2 + 16, '\0');
    size_t used = 0;
    bool flushing = false; // the last call returns a stateful set to its initial shift state
    for (;;) {
        char *output = &buffer[used];
        size_t outputLeft = buffer.size() - used;
        const size_t result = flushing ? iconv(converter, nullptr, nullptr, &output, &outputLeft)
                                       : iconv(converter, &input, &inputLeft, &output, &outputLeft);
        const int error = errno;
        used = buffer.size() - outputLeft;
        if (result != static_cast<size_t>(-1)) {
            if (flushing)
                break;
            flushing = true;
            continue;
        }
        if (error == E2BIG) {
            buffer.resize(buffer.size() * 2);
        } else if (error == EILSEQ && !flushing && inputLeft > 0) {
            const size_t skip = std::min(inputLeft, utf8SequenceLength(static_cast<unsigned char>(*input)));
            input += skip;
            inputLeft -= skip;
            if (used == buffer.size())
                buffer.resize(buffer.size() * 2);
            buffer[used++] = '?';
        } else {
            return false;
        }
    }
    buffer.resize(used);
    out = std::move(buffer);
    return true;
}

void writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void writeBridgeLine(int target, const char *line, size_t length)
{
    if (target < 0)
        return;
    const std::u16string text = decodeUtf8(line, length);
    if (text.empty())
        return;
    std::string bytes = encodeUtf16(text, localeCodeset());
    if (bytes.empty())
        return;
    bytes.push_back('\n');
    std::lock_guard<std::mutex> lock(logLineMutex());
    writeAll(target, bytes.data(), bytes.size());
}

#endif

} // namespace

void setUpConsole()
{
#ifdef _WIN32
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (!isValidHandle(output) || !isValidHandle(error)) {
        giveProcessOwnConsole();
        return;
    }
    if (isConsole(output) && isConsole(error)) {
        // A console shared with the starting shell would mix our log with its prompt.
        DWORD processIds[16];
        if (GetConsoleProcessList(processIds, 16) > 1) {
            FreeConsole();
            giveProcessOwnConsole();
            return;
        }
    }
    if (GetConsoleWindow() != nullptr)
        SetConsoleTitleW(CONSOLE_TITLE);
#endif
}

#ifdef _WIN32
void bindConsoleStreams()
{
    const auto openConsole = [](const wchar_t *name) {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    };
    const HANDLE output = openConsole(L"CONOUT$");
    if (output != INVALID_HANDLE_VALUE)
        SetStdHandle(STD_OUTPUT_HANDLE, output);
    const HANDLE error = openConsole(L"CONOUT$");
    if (error != INVALID_HANDLE_VALUE)
        SetStdHandle(STD_ERROR_HANDLE, error);
    const HANDLE input = openConsole(L"CONIN$");
    if (input != INVALID_HANDLE_VALUE)
        SetStdHandle(STD_INPUT_HANDLE, input);

    FILE *reopened = nullptr;
    freopen_s(&reopened, "CONOUT$", "w", stdout);
    freopen_s(&reopened, "CONOUT$", "w", stderr);
    freopen_s(&reopened, "CONIN$", "r", stdin);
}
#endif

void startStdoutBridge()
{
#ifdef _WIN32
    const HANDLE current = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!isValidHandle(current))
        return;
    const HANDLE self = GetCurrentProcess();
    HANDLE target = nullptr;
    if (!DuplicateHandle(self, current, self, &target, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return;
    g_stdoutTarget = target;

    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0))
        return;
    // Binary: in text mode the runtime turns a written CR LF into CR CR LF, and the line would keep a CR.
    const int pipeFd = _open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_BINARY | _O_WRONLY);
    if (pipeFd == -1) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return;
    }
    if (_dup2(pipeFd, _fileno(stdout)) != 0) {
        CloseHandle(readEnd);
        _close(pipeFd);
        return;
    }
    _close(pipeFd);
    setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        std::thread(runStdoutBridgeLoop, readEnd, g_stdoutTarget).detach();
    } catch (const std::system_error &) {
        // Without a reader, writes to standard output fail instead of filling the pipe and blocking.
        CloseHandle(readEnd);
    }
#else
    const int current = fileno(stdout);
    if (current < 0 || fcntl(current, F_GETFD) == -1)
        return;
    const int target = fcntl(current, F_DUPFD_CLOEXEC, 3);
    if (target == -1)
        return;
    g_stdoutTarget = target;

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    // dup2 clears close-on-exec: child processes write through the bridge as well.
    if (dup2(pipeFds[1], current) == -1) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return;
    }
    close(pipeFds[1]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    try {
        std::thread(runStdoutBridgeLoop, pipeFds[0], g_stdoutTarget).detach();
    } catch (const std::system_error &) {
        // Without a reader the pipe would fill and block every writer: give standard output back.
        dup2(g_stdoutTarget, current);
        close(pipeFds[0]);
    }
#endif
}

void runStdoutBridgeLoop(BridgeHandle readEnd, BridgeHandle target)
{
#ifndef _WIN32
    // A reader of the original standard output that goes away must not kill the process; SIGPIPE
    // raised by this thread's writes stays pending on this thread and write fails with EPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
#endif

    std::string pending;
    char chunk[BRIDGE_READ_SIZE];
    for (;;) {
#ifdef _WIN32
        DWORD received = 0;
        if (!ReadFile(readEnd, chunk, static_cast<DWORD>(sizeof chunk), &received, nullptr) || received == 0)
            break;
#else
        const ssize_t received = read(readEnd, chunk, sizeof chunk);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            break;
#endif
        pending.append(chunk, static_cast<size_t>(received));

        size_t lineStart = 0;
        size_t lineFeed;
        while ((lineFeed = pending.find('\n', lineStart)) != std::string::npos) {
            size_t lineEnd = lineFeed;
            if (lineEnd > lineStart && pending[lineEnd - 1] == '\r')
                --lineEnd;
            writeBridgeLine(target, pending.data() + lineStart, lineEnd - lineStart);
            lineStart = lineFeed + 1;
        }
        pending.erase(0, lineStart);
    }

#ifdef _WIN32
    CloseHandle(readEnd);
#else
    close(readEnd);
#endif
}

std::string encodeForStandardError(const char16_t *text, size_t length)
{
#ifdef _WIN32
    if (length > static_cast<size_t>(INT_MAX))
        return {};
    return wideToCodePage(reinterpret_cast<const wchar_t *>(text), static_cast<int>(length),
                          codePageFor(GetStdHandle(STD_ERROR_HANDLE)));
#else
    return encodeUtf16(std::u16string(text, length), localeCodeset());
#endif
}

void writeStandardErrorLine(std::string bytes)
{
    bytes.push_back('\n');
    std::lock_guard<std::mutex> lock(logLineMutex());
    // One write of the whole line, the line feed with it.
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

void sendToDebugger(const char16_t *text, size_t length)
{
#ifdef _WIN32
    const std::wstring message(reinterpret_cast<const wchar_t *>(text), length);
    OutputDebugStringW(message.c_str());
    OutputDebugStringW(L"\n");
#else
    (void)text;
    (void)length;
#endif
}

#ifndef _WIN32

const std::string &localeCodeset()
{
    static const std::string codeset = [] {
        // A private locale object: the process locale is set later (by Qt) and from other threads.
        const locale_t userLocale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
        if (userLocale == static_cast<locale_t>(nullptr))
            return std::string("UTF-8");
        std::string name = nl_langinfo_l(CODESET, userLocale);
        freelocale(userLocale);
        // An unconfigured locale reports ASCII; every Chinese line would turn into question marks.
        if (name.empty() || isAsciiName(name))
            return std::string("UTF-8");
        return name;
    }();
    return codeset;
}

std::u16string decodeUtf8(const char *data, size_t length)
{
    std::u16string out;
    out.reserve(length);
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        int trailCount;
        char32_t codePoint;
        unsigned char firstTrailLow = 0x80;
        unsigned char firstTrailHigh = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trailCount = 1;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trailCount = 2;
            codePoint = lead & 0x0F;
            if (lead == 0xE0)
                firstTrailLow = 0xA0; // no overlong forms
            if (lead == 0xED)
                firstTrailHigh = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trailCount = 3;
            codePoint = lead & 0x07;
            if (lead == 0xF0)
                firstTrailLow = 0x90;
            if (lead == 0xF4)
                firstTrailHigh = 0x8F; // nothing above U+10FFFF
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }

        // A broken sequence is replaced once; the byte that broke it starts the next character.
        size_t next = i + 1;
        bool complete = true;
        for (int k = 0; k < trailCount; ++k, ++next) {
            const unsigned char low = k == 0 ? firstTrailLow : 0x80;
            const unsigned char high = k == 0 ? firstTrailHigh : 0xBF;
            if (next >= length || bytes[next] < low || bytes[next] > high) {
                complete = false;
                break;
            }
            codePoint = (codePoint << 6) | (bytes[next] & 0x3F);
        }
        i = next;
        if (!complete) {
            out.push_back(0xFFFD);
        } else if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(codePoint));
        }
    }
    return out;
}

std::string encodeUtf16(const std::u16string &text, const std::string &codeset)
{
    std::string utf8 = utf16ToUtf8(text);
    if (utf8.empty() || isUtf8Name(codeset))
        return utf8;
    const iconv_t converter = iconv_open(codeset.c_str(), "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return utf8;
    std::string converted;
    const bool ok = convertUtf8With(converter, utf8, converted);
    iconv_close(converter);
    return ok ? converted : utf8;
}

#endif
