// The stdout bridge in a process of its own (a GUI-subsystem program, as the application is),
// started with its standard output and error redirected as a user or a launcher would.

#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The child program; its standard input is a pipe that paces it and ends it when closed.
class Child
{
public:
    Child(const char *scenario, HANDLE output, HANDLE error) : m_input(makePipe(true, false))
    {
        std::wstring commandLine = L"\"" + siblingExecutable(L"stdout_bridge_child.exe") + L"\" ";
        for (const char *c = scenario; *c != '\0'; ++c)
            commandLine.push_back(static_cast<wchar_t>(*c));
        m_process = std::make_unique<ChildProcess>(commandLine, m_input.readEnd.get(), output, error);
        m_input.readEnd.reset();
    }

    bool started() const { return m_process->started(); }
    std::string startError() const { return m_process->startError(); }
    bool next() { return writeAll(m_input.writeEnd.get(), "g"); }
    long finish()
    {
        m_input.writeEnd.reset();
        return m_process->waitForExit();
    }

private:
    Pipe m_input;
    std::unique_ptr<ChildProcess> m_process;
};

// A child whose standard output is a pipe read by a collector; standard error goes to a file.
struct PipedChild
{
    explicit PipedChild(const char *scenario)
    {
        Pipe output = makePipe(false, true);
        collected = std::make_unique<PipeCollector>(std::move(output.readEnd));
        child = std::make_unique<Child>(scenario, output.writeEnd.get(), errors.handle());
    }

    std::string waitForText(const std::string &expected)
    {
        return collected->waitFor([&](const std::string &text) { return text.size() >= expected.size(); });
    }

    TempFile errors{true};
    std::unique_ptr<PipeCollector> collected; // declared before child: the child ends first
    std::unique_ptr<Child> child;
};

TEST(StdoutBridge, LinesArriveWithoutAFlush)
{
    PipedChild run("unbuffered");
    ASSERT_TRUE(run.child->started()) << run.child->startError();
    // The child blocks after each line without flushing: a buffered stream would hold it back.
    EXPECT_EQ(run.waitForText("first line\n"), "first line\n");
    ASSERT_TRUE(run.child->next());
    EXPECT_EQ(run.waitForText("first line\nsecond line\n"), "first line\nsecond line\n");
    EXPECT_EQ(run.child->finish(), 0);
    EXPECT_EQ(run.collected->waitForEnd(), "first line\nsecond line\n");
    EXPECT_EQ(run.errors.contents(), "");
}

TEST(StdoutBridge, RuntimeLineEndingsArriveAsSingleLineFeeds)
{
    PipedChild run("line-endings");
    ASSERT_TRUE(run.child->started()) << run.child->startError();
    const std::string complete = "printf crlf\ncout endl\ncout crlf\nputs line\nlong " + std::string(9000, 'L') + "\n";
    EXPECT_EQ(runLengthView(run.waitForText(complete)), runLengthView(complete));
    ASSERT_TRUE(run.child->next());
    const std::string all = complete + "tail without line feed, then its line feed\n";
    EXPECT_EQ(runLengthView(run.waitForText(all)), runLengthView(all));
    EXPECT_EQ(run.child->finish(), 0);
    EXPECT_EQ(runLengthView(run.collected->waitForEnd()), runLengthView(all));
}

TEST(StdoutBridge, LinesFromManyThreadsArriveWhole)
{
    PipedChild run("threads");
    ASSERT_TRUE(run.child->started()) << run.child->startError();
    constexpr int THREADS = 8;
    constexpr int LINES = 100;
    const std::string text = run.collected->waitFor(
        [](const std::string &soFar) { return std::count(soFar.begin(), soFar.end(), '\n') >= THREADS * LINES; });
    EXPECT_EQ(run.child->finish(), 0);

    std::map<int, int> nextLine; // per thread: the line number expected next
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int thread = -1;
        int number = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &thread, &number), 2) << line;
        // Whole, and the Chinese in code page 1252.
        ASSERT_EQ(line, "thread " + std::to_string(thread) + " line " + std::to_string(number) + " ??");
        EXPECT_EQ(number, nextLine[thread]++) << "thread " << thread << " out of order";
        ++count;
    }
    EXPECT_EQ(count, THREADS * LINES);
    EXPECT_EQ(nextLine.size(), static_cast<size_t>(THREADS));
}

struct RedirectCase
{
    unsigned int codePage;
    std::string output;
    std::string error; // standard error stays in text mode: the runtime ends its lines with CR LF
};

void expectRedirectedToFiles(const RedirectCase &expected)
{
    ASSERT_EQ(GetACP(), expected.codePage) << "the test runs under the wrong locale";
    TempFile output(true);
    TempFile errors(true);
    Child child("code-page", output.handle(), errors.handle());
    ASSERT_TRUE(child.started()) << child.startError();
    EXPECT_EQ(waitForContents(output, expected.output), expected.output);
    EXPECT_EQ(waitForContents(errors, expected.error), expected.error);
    EXPECT_EQ(child.finish(), 0);
}

TEST(StdoutBridge, RedirectedToFilesWritesTheChineseAnsiCodePage)
{
    expectRedirectedToFiles({936, "\xB1\xEA\xD7\xBC\xCA\xE4\xB3\xF6 \xA8\xA6 \xA1\xDE\n", "\xC8\xD5\xD6\xBE \xA8\xA6 \xA1\xDE\r\n"});
}

TEST(StdoutBridge, RedirectedToFilesWritesTheWesternAnsiCodePage)
{
    expectRedirectedToFiles({1252, "???? \xE9 ?\n", "?? \xE9 ?\r\n"});
}

} // namespace
