// Decisions that depend on a console: run with a console shared with cmd (see run-on-console.sh).
// Only a handle that a console accepts as one counts as a console: the null device and serial
// ports are character devices too.

#include "consolebridge.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const wchar_t CONSOLE_TITLE[] = L"OradelLIBS 运行日志 - 实时指令/应答";

UniqueHandle openDevice(const wchar_t *name)
{
    return UniqueHandle(CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
}

DWORD attachedProcessCount()
{
    DWORD ids[16];
    return GetConsoleProcessList(ids, 16);
}

std::wstring consoleTitle()
{
    wchar_t title[256] = {};
    GetConsoleTitleW(title, 256);
    return title;
}

// Puts the standard handles back whatever the test did to them.
class SavedStandardHandles
{
public:
    ~SavedStandardHandles()
    {
        SetStdHandle(STD_OUTPUT_HANDLE, m_output);
        SetStdHandle(STD_ERROR_HANDLE, m_error);
    }

private:
    HANDLE m_output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE m_error = GetStdHandle(STD_ERROR_HANDLE);
};

TEST(ConsoleChoice, ErrorTextUsesConsoleCodePageOnlyOnConsoles)
{
    UniqueHandle console = openDevice(L"CONOUT$");
    ASSERT_TRUE(console.valid()) << "needs a console";
    ASSERT_EQ(GetACP(), 1252u);
    const UINT savedCodePage = GetConsoleOutputCP();
    ASSERT_TRUE(SetConsoleOutputCP(850));
    UniqueHandle nullDevice = openDevice(L"NUL");
    ASSERT_EQ(GetFileType(nullDevice.get()), static_cast<DWORD>(FILE_TYPE_CHAR));
    TempFile file;
    Pipe pipe = makePipe();
    SavedStandardHandles saved;

    struct Case
    {
        const char *name;
        HANDLE error;
        std::string expected; // "é" in the chosen code page
    };
    const std::vector<Case> cases = {
        {"a console takes its output code page", console.get(), "\x82"},
        {"the null device takes the ANSI code page", nullDevice.get(), "\xE9"},
        {"a file takes the ANSI code page", file.handle(), "\xE9"},
        {"a pipe takes the ANSI code page", pipe.writeEnd.get(), "\xE9"},
    };
    const std::u16string text = u"é";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetStdHandle(STD_ERROR_HANDLE, c.error);
        EXPECT_EQ(encodeForStandardError(text.data(), text.size()), c.expected);
    }
    SetConsoleOutputCP(savedCodePage);
}

TEST(ConsoleChoice, RedirectedHandlesKeepTheSharedConsole)
{
    ASSERT_GT(attachedProcessCount(), 1u) << "needs a console shared with another process";
    ASSERT_NE(GetConsoleWindow(), nullptr);
    UniqueHandle nullDevice = openDevice(L"NUL");
    TempFile outputFile;
    TempFile errorFile;
    Pipe pipe = makePipe();
    SavedStandardHandles saved;

    struct Case
    {
        const char *name;
        HANDLE output;
        HANDLE error;
    };
    const std::vector<Case> cases = {
        {"both to the null device", nullDevice.get(), nullDevice.get()},
        {"both to files", outputFile.handle(), errorFile.handle()},
        {"output to a pipe, errors to the null device", pipe.writeEnd.get(), nullDevice.get()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetStdHandle(STD_OUTPUT_HANDLE, c.output);
        SetStdHandle(STD_ERROR_HANDLE, c.error);
        SetConsoleTitleW(L"before");
        setUpConsole();
        EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), c.output);
        EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), c.error);
        EXPECT_GT(attachedProcessCount(), 1u) << "left the shared console";
        EXPECT_TRUE(consoleTitle() == CONSOLE_TITLE) << "the console window keeps its title";
    }
}

} // namespace
