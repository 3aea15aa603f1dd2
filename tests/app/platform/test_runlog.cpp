#include "runlog.h"

#include "consolebridge.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QString>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

Q_LOGGING_CATEGORY(lcProbe, "oradel.probe")

namespace {

// Installs the handler and points descriptor 2 at a temporary file for the life of the object.
class CapturedStandardError
{
public:
    CapturedStandardError()
        : m_file(tmpfile())
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(fileno(m_file), STDERR_FILENO);
        m_previousHandler = qInstallMessageHandler(oradelMessageHandler);
    }
    ~CapturedStandardError()
    {
        qInstallMessageHandler(m_previousHandler);
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        fclose(m_file);
    }
    std::string bytes()
    {
        std::fflush(stderr);
        std::string out;
        lseek(fileno(m_file), 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(fileno(m_file), buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

private:
    FILE *m_file;
    int m_saved = -1;
    QtMessageHandler m_previousHandler = nullptr;
};

struct MessageCase
{
    const char *name;
    std::function<void()> log;
    std::string expected;
};

TEST(OradelMessageHandler, WritesEachMessageAsOneBareLineOnStandardError)
{
    const std::vector<MessageCase> cases = {
        {"Chinese debug text", [] { qDebug() << "开始运行"; }, "开始运行\n"},
        {"streamed items: blanks between, strings quoted",
         [] { qDebug() << "创建设备：" << QString("SN-0001") << "，句柄：" << 0; },
         "创建设备： \"SN-0001\" ，句柄： 0\n"},
        {"warning gets no level", [] { qWarning("警告 %d", 7); }, "警告 7\n"},
        {"critical gets no level", [] { qCritical() << "critical"; }, "critical\n"},
        {"info gets no level", [] { qInfo() << "info"; }, "info\n"},
        {"a named category is shown", [] { qCDebug(lcProbe) << "probe"; }, "oradel.probe: probe\n"},
        {"an empty message is an empty line", [] { qDebug(); }, "\n"},
        {"an unpaired surrogate does not break the line",
         [] { qDebug().noquote() << (QString("a") + QChar(0xD800) + QString("b")); }, "a\xef\xbf\xbd" "b\n"},
        {"a message from another thread is one line",
         [] { std::thread([] { qDebug() << "光谱仪出错了" << "deviceIndex=" << 3; }).join(); },
         "光谱仪出错了 deviceIndex= 3\n"},
    };
    for (const MessageCase &c : cases) {
        CapturedStandardError captured;
        c.log();
        EXPECT_EQ(captured.bytes(), c.expected) << c.name;
    }
}

// The program's run log as an operator keeps it: standard output and standard error sent to one
// file (as "2>&1" does), driver lines reaching the file through the stdout bridge while the
// application logs through the message handler from its own thread.
TEST(RunLogLines, DriverLinesAndApplicationLinesNeverShareALineUnderLoad)
{
    constexpr int DRIVER_THREADS = 4;
    constexpr int DRIVER_LINES = 3000;
    constexpr int APPLICATION_LINES = 6000;

    FILE *logFile = tmpfile();
    ASSERT_NE(logFile, nullptr);
    std::cout.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // As the start-up sets it up: descriptor 1 is the pipe, the bridge writes to where it pointed.
    const int bridgeTarget = dup(fileno(logFile));
    ASSERT_EQ(dup2(pipeFds[1], STDOUT_FILENO), STDOUT_FILENO);
    close(pipeFds[1]);
    ASSERT_EQ(dup2(fileno(logFile), STDERR_FILENO), STDERR_FILENO);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::thread bridge(runStdoutBridgeLoop, pipeFds[0], bridgeTarget);
    const QtMessageHandler previousHandler = qInstallMessageHandler(oradelMessageHandler);

    std::vector<std::thread> drivers;
    for (int t = 0; t < DRIVER_THREADS; ++t) {
        drivers.emplace_back([t] {
            for (int i = 0; i < DRIVER_LINES; ++i) {
                const std::string line = "[STP] device " + std::to_string(t) + " reply " + std::to_string(i)
                                         + " 状态=0x0001";
                std::cout << (line + '\n') << std::flush; // as the driver writes its lines
            }
        });
    }
    for (int i = 0; i < APPLICATION_LINES; ++i)
        qDebug().noquote() << QStringLiteral("spectrometer表数据保存成功 %1").arg(i);
    for (std::thread &driver : drivers)
        driver.join();

    qInstallMessageHandler(previousHandler);
    std::fflush(stderr);
    dup2(savedOut, STDOUT_FILENO); // the last write end of the pipe: the bridge reads to its end
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    bridge.join();
    close(bridgeTarget);

    std::string bytes;
    lseek(fileno(logFile), 0, SEEK_SET);
    char buffer[65536];
    ssize_t n;
    while ((n = read(fileno(logFile), buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<size_t>(n));
    fclose(logFile);

    // A line counts only when it is exactly one line as its writer wrote it.
    const auto driverText = [](int t, int i) {
        return "[STP] device " + std::to_string(t) + " reply " + std::to_string(i) + " 状态=0x0001";
    };
    const auto applicationText = [](int i) { return "spectrometer表数据保存成功 " + std::to_string(i); };
    std::set<std::string> driverSeen;
    std::set<std::string> applicationSeen;
    std::vector<std::string> merged;
    size_t start = 0;
    size_t lineFeed;
    while ((lineFeed = bytes.find('\n', start)) != std::string::npos) {
        const std::string line = bytes.substr(start, lineFeed - start);
        start = lineFeed + 1;
        int t = -1;
        int i = -1;
        if (std::sscanf(line.c_str(), "[STP] device %d reply %d", &t, &i) == 2 && line == driverText(t, i))
            driverSeen.insert(std::to_string(t) + "/" + std::to_string(i));
        else if (std::sscanf(line.c_str(), "spectrometer表数据保存成功 %d", &i) == 1 && line == applicationText(i))
            applicationSeen.insert(std::to_string(i));
        else if (merged.size() < 5)
            merged.push_back(line);
    }
    EXPECT_EQ(start, bytes.size()) << "the log ends with a whole line";
    EXPECT_TRUE(merged.empty()) << "a line that is not one log line: " << (merged.empty() ? "" : merged.front());
    EXPECT_EQ(driverSeen.size(), size_t(DRIVER_THREADS * DRIVER_LINES));
    EXPECT_EQ(applicationSeen.size(), size_t(APPLICATION_LINES));
}

} // namespace
