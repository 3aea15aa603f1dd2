#include "consolebridge.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pipe
{
    int readEnd = -1;
    int writeEnd = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            readEnd = fds[0];
            writeEnd = fds[1];
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (readEnd >= 0)
            close(readEnd);
        readEnd = -1;
    }
    void closeWrite()
    {
        if (writeEnd >= 0)
            close(writeEnd);
        writeEnd = -1;
    }
};

void writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0) << "write failed";
        done += static_cast<size_t>(n);
    }
}

std::string readFile(FILE *file)
{
    std::string bytes;
    fflush(file);
    lseek(fileno(file), 0, SEEK_SET);
    char buffer[8192];
    ssize_t n;
    while ((n = read(fileno(file), buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
}

// Runs the bridge loop on its own thread, feeds it the chunks as separate writes, and returns
// everything it wrote once the writer side is closed.
std::string bridgeOutput(const std::vector<std::string> &chunks)
{
    Pipe input;
    FILE *target = tmpfile();
    EXPECT_NE(target, nullptr);
    std::thread bridge(runStdoutBridgeLoop, input.readEnd, fileno(target));
    for (const std::string &chunk : chunks)
        writeAll(input.writeEnd, chunk);
    input.closeWrite();
    bridge.join();
    EXPECT_EQ(fcntl(input.readEnd, F_GETFD), -1) << "the loop leaves the read end open";
    input.readEnd = -1;
    std::string output = readFile(target);
    fclose(target);
    return output;
}

// Reads from fd until `wanted` bytes arrived or the deadline passed.
std::string readUntil(int fd, size_t wanted, std::chrono::seconds deadline)
{
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[8192];
    while (bytes.size() < wanted) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

struct LineCase
{
    const char *name;
    std::vector<std::string> chunks;
    std::string expected;
};

TEST(StdoutBridgeLoop, CutsConvertsAndDropsAsTheRunLogNeeds)
{
    std::string longLine = "long:" + std::string(3000, 'x');
    for (int i = 0; i < 700; ++i)
        longLine += "中";
    longLine += "END";
    ASSERT_GT(longLine.size(), 4096u);

    const std::vector<LineCase> cases = {
        {"CRLF ends one line without its CR", {"first\r\nsecond\r\n"}, "first\nsecond\n"},
        {"two line feeds in a row give no empty line", {"a\n\nb\n\n\n"}, "a\nb\n"},
        {"a lone CR line is empty and dropped", {"\r\n", "x\n"}, "x\n"},
        {"only the CR right before the LF goes", {"a\rb\n", "c\r\r\n"}, "a\rb\nc\r\n"},
        {"a line split over several writes is joined", {"hal", "f li", "ne\n"}, "half line\n"},
        {"text without a final LF waits and is dropped at the end", {"done\n", "partial"}, "done\n"},
        {"a partial line is finished by a later LF", {"par", "tial", "\nnext\n"}, "partial\nnext\n"},
        {"Chinese text stays UTF-8", {"开始运行\r\n", "设备检测完成，总共创建 3 个设备\n"},
         "开始运行\n设备检测完成，总共创建 3 个设备\n"},
        {"a line longer than one read is written whole", {longLine + "\r\n"}, longLine + "\n"},
        {"the same long line in pieces that cross the read size", {longLine.substr(0, 4000), longLine.substr(4000), "\n"},
         longLine + "\n"},
        {"malformed UTF-8 becomes replacement characters", {"a\xff" "b\xe4\xb8\n"},
         "a\xef\xbf\xbd" "b\xef\xbf\xbd\n"},
        {"nothing in, nothing out", {}, ""},
    };
    for (const LineCase &c : cases)
        EXPECT_EQ(bridgeOutput(c.chunks), c.expected) << c.name;
}

TEST(StdoutBridgeLoop, KeepsEveryLineWholeAndInOrderPerWriterThread)
{
    constexpr int THREADS = 4;
    constexpr int LINES = 300;
    Pipe input;
    FILE *target = tmpfile();
    ASSERT_NE(target, nullptr);
    std::thread bridge(runStdoutBridgeLoop, input.readEnd, fileno(target));
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&input, t] {
            for (int i = 0; i < LINES; ++i) {
                // One write per line, as a driver thread's unbuffered stdout does.
                const std::string line = "[STP] 线程 " + std::to_string(t) + " 行 " + std::to_string(i) + "\r\n";
                writeAll(input.writeEnd, line);
            }
        });
    }
    for (std::thread &w : writers)
        w.join();
    input.closeWrite();
    bridge.join();
    input.readEnd = -1;
    const std::string output = readFile(target);
    fclose(target);

    std::vector<int> nextLine(THREADS, 0);
    size_t start = 0;
    int lineCount = 0;
    for (size_t lf; (lf = output.find('\n', start)) != std::string::npos; start = lf + 1) {
        const std::string line = output.substr(start, lf - start);
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "[STP] 线程 %d 行 %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        EXPECT_EQ(line, "[STP] 线程 " + std::to_string(t) + " 行 " + std::to_string(i));
        EXPECT_EQ(i, nextLine[t]) << "lines of one thread out of order";
        nextLine[t] = i + 1;
        ++lineCount;
    }
    EXPECT_EQ(start, output.size()) << "output ends without a line feed";
    EXPECT_EQ(lineCount, THREADS * LINES);
}

TEST(StdoutBridgeLoop, SurvivesAReaderThatWentAway)
{
    Pipe input;
    Pipe vanished;
    vanished.closeRead();
    std::thread bridge(runStdoutBridgeLoop, input.readEnd, vanished.writeEnd);
    writeAll(input.writeEnd, "nobody reads this\n");
    writeAll(input.writeEnd, "nor this\n");
    input.closeWrite();
    bridge.join(); // a SIGPIPE would have ended the whole test process here
    input.readEnd = -1;
}

TEST(StdoutBridge, TakesOverStandardOutputOfTheProcess)
{
    std::string longLine = "长行";
    while (longLine.size() <= 6000)
        longLine += " 0123456789";
    const std::string expected = "cout line\nprintf 开始运行\n" + longLine + "\nafter the empty lines\n";

    Pipe original;
    Pipe release;
    ASSERT_GE(original.readEnd, 0);
    ASSERT_GE(release.readEnd, 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        dup2(original.writeEnd, STDOUT_FILENO);
        original.closeWrite();
        original.closeRead();
        release.closeWrite();
        startStdoutBridge();
        std::cout << "cout line" << std::endl;
        // No flush from here on: only an unbuffered stdout gets these lines out.
        std::printf("printf 开始运行\r\n");
        std::fwrite(longLine.data(), 1, longLine.size(), stdout);
        std::fputs("\n\n\nafter the empty lines\n", stdout);
        std::fputs("never finished", stdout);
        char go;
        while (read(release.readEnd, &go, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    original.closeWrite();
    release.closeRead();

    std::string output = readUntil(original.readEnd, expected.size(), std::chrono::seconds(20));
    release.closeWrite();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    output += readUntil(original.readEnd, SIZE_MAX, std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(output, expected);
}

struct EncodeCase
{
    const char *name;
    std::u16string text;
    std::string codeset;
    std::string expected;
};

TEST(OutputEncoding, ConvertsToTheLocaleCharacterSet)
{
    const std::vector<EncodeCase> cases = {
        {"UTF-8 passes Chinese through", u"开始运行 A", "UTF-8", "开始运行 A"},
        {"a pair of surrogates is one character", u"\U0001F600", "utf8", "\xf0\x9f\x98\x80"},
        {"an unpaired surrogate is replaced", std::u16string(u"a") + char16_t(0xD800) + u"b", "UTF-8",
         "a\xef\xbf\xbd" "b"},
        {"GB18030 locale", u"中文", "GB18030", "\xd6\xd0\xce\xc4"},
        {"what Latin-1 lacks becomes a question mark", u"é中x", "ISO-8859-1", "\xe9?x"},
        {"a character outside GBK is one question mark", u"a\U0001F600b", "GBK", "a?b"},
        {"an unknown set falls back to UTF-8", u"中", "NO-SUCH-CHARSET", "中"},
        {"empty stays empty", u"", "GB18030", ""},
    };
    for (const EncodeCase &c : cases)
        EXPECT_EQ(encodeUtf16(c.text, c.codeset), c.expected) << c.name;
}

TEST(OutputEncoding, DecodesUtf8ReplacingEachBrokenSequenceOnce)
{
    const struct
    {
        const char *name;
        std::string bytes;
        std::u16string expected;
    } cases[] = {
        {"ASCII and Chinese", "ab中文", u"ab中文"},
        {"four-byte character", "\xf0\x9f\x98\x80", u"\U0001F600"},
        {"stray continuation byte", "a\x80" "b", u"a\uFFFDb"},
        {"truncated sequence at the end", "a\xe4\xb8", u"a\uFFFD"},
        {"truncated sequence before ASCII", "\xe4\xb8x", u"\uFFFDx"},
        {"overlong form", "\xc0\xaf", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeUtf8(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
}

} // namespace
