#include "runlog.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QString>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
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

} // namespace
