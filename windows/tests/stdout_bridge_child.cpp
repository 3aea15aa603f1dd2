// Started by the stdout bridge tests with its standard handles redirected: runs the application's
// start-up steps up to the bridge, then writes through the C and C++ runtimes as the program does.
// Between steps it waits for a byte on standard input; it ends when standard input ends.
//   stdout_bridge_child <scenario>

#include "consolebridge.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Blocks until the parent sends a byte (true) or closes standard input (false).
bool waitForParent()
{
    char byte = 0;
    DWORD got = 0;
    return ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got == 1;
}

void waitForParentToFinish()
{
    while (waitForParent()) {
    }
}

int unbuffered()
{
    std::printf("first line\n");
    if (!waitForParent())
        return 3;
    std::cout << "second line\n";
    waitForParentToFinish();
    return 0;
}

int lineEndings()
{
    std::printf("printf crlf\r\n");
    std::cout << "cout endl" << std::endl;
    std::cout << "cout crlf\r\n";
    std::fputs("\n\n", stdout);
    std::puts("puts line");
    const std::string longLine = "long " + std::string(9000, 'L') + "\r\n";
    std::fwrite(longLine.data(), 1, longLine.size(), stdout);
    std::printf("tail without line feed");
    if (!waitForParent())
        return 3;
    std::printf(", then its line feed\n");
    waitForParentToFinish();
    return 0;
}

int manyThreads()
{
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                std::printf("thread %d line %d %s\n", t, i, "中文");
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    waitForParentToFinish();
    return 0;
}

int codePage()
{
    std::printf("标准输出 é ∞\n");
    const std::u16string logLine = u"日志 é ∞";
    const std::string encoded = encodeForStandardError(logLine.data(), logLine.size());
    std::fwrite(encoded.data(), 1, encoded.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    waitForParentToFinish();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return 2;
    // The application's order: console decision, bridge, flush.
    setUpConsole();
    startStdoutBridge();
    std::fflush(stdout);

    const std::string scenario = argv[1];
    if (scenario == "unbuffered")
        return unbuffered();
    if (scenario == "line-endings")
        return lineEndings();
    if (scenario == "threads")
        return manyThreads();
    if (scenario == "code-page")
        return codePage();
    return 2;
}
