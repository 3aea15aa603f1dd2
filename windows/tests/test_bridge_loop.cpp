// The bridge loop on a real Win32 pipe, writing into a file (which takes the ANSI code page).

#include "consolebridge.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Step
{
    std::string bytes;   // written to the pipe in one WriteFile
    size_t linesOutAfter; // lines the target must hold once the bridge has taken these bytes
};

// A bridge loop draining a fresh pipe into target; ends the pipe and joins the loop when it goes.
class BridgeRun
{
public:
    explicit BridgeRun(HANDLE target) : m_pipe(makePipe())
    {
        m_loop = std::thread(runStdoutBridgeLoop, m_pipe.readEnd.release(), target);
    }
    ~BridgeRun() { finish(); }

    bool write(const std::string &bytes) { return writeAll(m_pipe.writeEnd.get(), bytes); }
    void finish()
    {
        m_pipe.writeEnd.reset();
        if (m_loop.joinable())
            m_loop.join();
    }

private:
    Pipe m_pipe;
    std::thread m_loop;
};

size_t lineCount(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Feeds the steps to a bridge loop with a file as its target; returns what the file holds at the end.
std::string bridgeIntoFile(const std::vector<Step> &steps)
{
    TempFile target;
    EXPECT_TRUE(target.handle() != INVALID_HANDLE_VALUE);
    BridgeRun run(target.handle());
    for (const Step &step : steps) {
        EXPECT_TRUE(run.write(step.bytes));
        // Waiting here makes the next bytes arrive in a later read than these.
        EXPECT_TRUE(waitUntil([&] { return lineCount(target.contents()) >= step.linesOutAfter; }))
            << "only got: " << runLengthView(target.contents());
    }
    run.finish();
    return target.contents();
}

struct LineCase
{
    const char *name;
    std::vector<Step> steps;
    std::string expected;
};

TEST(BridgeLoop, CutsLinesAtLineFeeds)
{
    const std::string longLine(10000, 'x');
    const std::vector<LineCase> cases = {
        {"CR LF ends a line without its CR", {{"one\r\ntwo\r\n", 2}}, "one\ntwo\n"},
        {"two line feeds in a row give no empty line", {{"one\n\ntwo\n\r\n\n", 2}}, "one\ntwo\n"},
        {"a CR that does not end the line stays", {{"a\rb\n", 1}}, "a\rb\n"},
        {"a line over 4096 bytes is written whole", {{longLine + "\n", 1}}, longLine + "\n"},
        {"a line over 4096 bytes across writes", {{"head\n" + longLine, 1}, {longLine + "\r\n", 2}},
         "head\n" + longLine + longLine + "\n"},
        {"a partial line waits for its line feed", {{"first\npart", 1}, {"ial\n", 2}}, "first\npartial\n"},
        {"an unfinished last line is discarded", {{"done\nno line feed", 1}}, "done\n"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runLengthView(bridgeIntoFile(c.steps)), runLengthView(c.expected));
    }
}

TEST(BridgeLoop, KeepsDrainingWhenItsTargetIsGone)
{
    Pipe closedPipe = makePipe();
    closedPipe.readEnd.reset();
    const std::vector<std::pair<const char *, HANDLE>> targets = {
        {"a pipe nobody reads any more", closedPipe.writeEnd.get()},
        {"no target at all", INVALID_HANDLE_VALUE},
    };
    // More than a pipe buffer: a loop that stopped reading would leave the writer blocked.
    const std::string lines = std::string(70000, 'z') + "\n" + std::string(70000, 'y') + "\n";
    for (const auto &[name, target] : targets) {
        SCOPED_TRACE(name);
        BridgeRun run(target);
        EXPECT_TRUE(run.write(lines));
        run.finish();
    }
}

struct ConversionCase
{
    const char *name;
    std::vector<Step> steps; // UTF-8, as the program writes it
    std::string chinese;     // expected in code page 936
    std::string western;     // expected in code page 1252
};

std::string repeated(const std::string &unit, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

const std::vector<ConversionCase> &conversionCases()
{
    static const std::vector<ConversionCase> cases = {
        {"Chinese text", {{"中文测试 abc\n", 1}}, "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4 abc\n", "???? abc\n"},
        {"western letters", {{"é ü\n", 1}}, "\xA8\xA6 \xA8\xB9\n", "\xE9 \xFC\n"},
        // No look-alike stands in for what the code page lacks: "∞" must not show as "8".
        {"characters without an exact mapping", {{"∞，\n", 1}}, "\xA1\xDE\xA3\xAC\n", "??\n"},
        {"a long Chinese line, reads split inside characters", {{repeated("中", 3000) + "\n", 1}},
         repeated("\xD6\xD0", 3000) + "\n", repeated("?", 3000) + "\n"},
        {"a character split between writes", {{"ok\n\xE4\xB8", 1}, {"\xAD\n", 2}}, "ok\n\xD6\xD0\n", "ok\n?\n"},
        {"malformed UTF-8", {{"a\xFF" "b\n", 1}}, "a?b\n", "a?b\n"},
    };
    return cases;
}

TEST(BridgeLoop, ConvertsToTheChineseAnsiCodePage)
{
    ASSERT_EQ(GetACP(), 936u) << "needs LC_ALL=zh_CN.UTF-8 and that locale generated (locale-gen)";
    for (const ConversionCase &c : conversionCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runLengthView(bridgeIntoFile(c.steps)), runLengthView(c.chinese));
    }
}

TEST(BridgeLoop, ConvertsToTheWesternAnsiCodePage)
{
    ASSERT_EQ(GetACP(), 1252u) << "needs a western locale such as LC_ALL=C.UTF-8";
    for (const ConversionCase &c : conversionCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runLengthView(bridgeIntoFile(c.steps)), runLengthView(c.western));
    }
}

} // namespace
