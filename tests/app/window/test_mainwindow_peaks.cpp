// The peak search the window runs on the sample spectrum before it builds its form. Built
// twice: once beside a generated sample file (ORADEL_SAMPLE_EXPECTED=1), once without one.
#include "mainwindow.h"
#include "test_mainwindow_support.h"
#include "usb_rig.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

struct LoggedPeak
{
    QString element;
    double wavelength = 0;
    bool matched = false;
};

// The seven lines that follow each "峰值信息:" line.
QVector<LoggedPeak> loggedPeaks(const QStringList &lines)
{
    QVector<LoggedPeak> peaks;
    for (int i = lines.indexOf("峰值信息:"); i >= 0 && i + 6 < lines.size(); i = lines.indexOf("峰值信息:", i + 1)) {
        LoggedPeak peak;
        peak.element = lines[i + 1].mid(QString::fromUtf8("元素名称:  ").size()).remove('"');
        EXPECT_TRUE(lines[i + 2].startsWith(QString::fromUtf8("波长:  "))) << lines[i + 2].toStdString();
        EXPECT_TRUE(lines[i + 2].endsWith("  nm"));
        peak.wavelength = lines[i + 2].mid(QString::fromUtf8("波长:  ").size()).chopped(4).toDouble();
        EXPECT_TRUE(lines[i + 3].startsWith(QString::fromUtf8("强度:  ")));
        EXPECT_TRUE(lines[i + 4].startsWith("FWHM:  "));
        EXPECT_TRUE(lines[i + 5].startsWith(QString::fromUtf8("面积:  ")));
        peak.matched = lines[i + 6] == QString::fromUtf8("匹配:  是");
        EXPECT_TRUE(peak.matched || lines[i + 6] == QString::fromUtf8("匹配:  否")) << lines[i + 6].toStdString();
        peaks << peak;
    }
    return peaks;
}

#if ORADEL_SAMPLE_EXPECTED
#define STARTUP_PEAK_SEARCH StartupPeakSearchBesideASampleFile
#else
#define STARTUP_PEAK_SEARCH StartupPeakSearchWithoutASampleFile
#endif

TEST(STARTUP_PEAK_SEARCH, RunsBeforeTheFormAndLogsEveryPeak)
{
    windowtest::registerSpectrumTypes();
    windowtest::WorkingDirectory workdir;
    windowtest::LogCapture log;
    oradel::sim::EmulatedUsbRig usb;
    qputenv("ORADEL_PROBE_TUBE_PORT", QByteArray("/nonexistent/oradel-drive"));
    const QString samplePath = QCoreApplication::applicationDirPath() + "/../Data/1.csv";

    MainWindow window;
    const QStringList lines = log.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), QString::fromUtf8("寻峰算法开始执行"));
    const int countLine = lines.indexOf(QRegularExpression(QString::fromUtf8("^检测到的峰值数量:  \\d+$")));
    ASSERT_GE(countLine, 0);
    // Everything of the search comes before the form and the devices.
    EXPECT_LT(countLine, lines.indexOf(QString::fromUtf8("检查光谱仪连接状态")));
    const int reported = lines[countLine].section(' ', -1).toInt();
    const QVector<LoggedPeak> peaks = loggedPeaks(lines);
    EXPECT_EQ(peaks.size(), reported);

#if ORADEL_SAMPLE_EXPECTED
    ASSERT_TRUE(QFile::exists(samplePath)) << samplePath.toStdString();
    EXPECT_EQ(lines.filter("Cannot open file:").size(), 0);
    // The targets are Al 394.40 and 396.15 nm; the sample holds both lines.
    for (double target : {394.40, 396.15}) {
        int found = 0;
        for (const LoggedPeak &p : peaks)
            found += p.element == "Al" && p.matched && std::fabs(p.wavelength - target) <= 0.5 ? 1 : 0;
        EXPECT_GE(found, 1) << target;
    }
    for (const LoggedPeak &p : peaks)
        EXPECT_EQ(p.element, "Al");
#else
    ASSERT_FALSE(QFile::exists(samplePath));
    EXPECT_EQ(lines.count(QString::fromUtf8("Cannot open file: \"%1\"").arg(samplePath)), 1);
    EXPECT_EQ(reported, 0);
#endif
}

} // namespace
