// The OradelLIBS program started as a separate process against emulated spectrometers (its
// USB calls answered by this process through the umockdev testbed) and the drive stand-in.
#include "drive_standin.h"
#include "usb_rig.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class RunningProgram
{
public:
    RunningProgram(const QString &workingDirectory, const std::string &drivePort)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ORADEL_PROBE_TUBE_PORT", QString::fromStdString(drivePort));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(workingDirectory);
        // The run log (standard error) and the driver's lines (standard output) as a console
        // shows them, in one stream.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(ORADEL_APP_BINARY, QStringList());
    }
    ~RunningProgram()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    bool started() { return m_process.waitForStarted(10000); }

    // Reads the program's output until every line wanted has appeared.
    bool waitForLines(const QStringList &wanted, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!containsAll(wanted)) {
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            if (m_process.waitForReadyRead(100))
                readLines();
        }
        return true;
    }

    const QStringList &lines() const { return m_lines; }

private:
    void readLines()
    {
        m_pending += m_process.readAllStandardOutput();
        int end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            m_lines << QString::fromUtf8(m_pending.left(end));
            m_pending.remove(0, end + 1);
        }
    }
    bool containsAll(const QStringList &wanted) const
    {
        for (const QString &line : wanted)
            if (!m_lines.contains(line))
                return false;
        return true;
    }

    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
};

TEST(ProgramStartup, FindsThreeSpectrometersAndHomesTheDrive)
{
    oradel::sim::EmulatedUsbRig usb;
    usb.addStandardChannels(3);
    oradel::sim::DriveStandIn drive;
    drive.start();
    QTemporaryDir workdir;
    ASSERT_TRUE(workdir.isValid());

    RunningProgram program(workdir.path(), drive.portPath());
    ASSERT_TRUE(program.started());
    const QStringList wanted = {
        QString::fromUtf8("开始运行"),
        QString::fromUtf8("打开探测镜筒串口成功"),
        QString::fromUtf8("检测到设备： 3"),
        QString::fromUtf8("配置第一步骤成功，回零相关指令执行完毕"),
        QString::fromUtf8("配置第二步骤成功，目标速度相关指令执行完毕"),
    };
    ASSERT_TRUE(program.waitForLines(wanted, 60000)) << program.lines().join('\n').toStdString();
    EXPECT_FALSE(program.lines().contains(QString::fromUtf8("探针管未连接！")));
    EXPECT_FALSE(program.lines().contains(QString::fromUtf8("光谱仪未连接！")));
    EXPECT_TRUE(drive.state().homed);
    EXPECT_EQ(drive.state().targetSpeed, 20);
}

} // namespace
