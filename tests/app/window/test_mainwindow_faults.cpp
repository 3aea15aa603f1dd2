// Fault scenarios through the window on the emulated rig: spectrometers that vanish, hang or
// refuse, a drive that is silent, garbled, slow to answer in pieces or gone, and storage that
// cannot be written. Each one either ends the run with a box or lets it finish, and in both
// cases the window stays responsive, every stored row stays, and the log says what happened.
#include "test_mainwindow_stop_fixture.h"

#include <QDateTime>
#include <QFile>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace {

using namespace runtest;
using oradel::sim::FirmwareModel;
using oradel::sim::ReplyFault;
namespace cmd = oradel::sim::cmd;
using Models = std::vector<std::shared_ptr<FirmwareModel>>;

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What a run left behind is consistent: every row the log reported stored is in the database,
// and every angle that holds acquisitions has its CSV file.
void expectNothingLost(const QStringList &files, int rows, const windowtest::LogCapture &log)
{
    EXPECT_EQ(rows, log.count(kRowStored));
    const int exported = log.count(QString::fromUtf8("单次转动测量完成，导出数据")) +
                         log.countStartingWith(QString::fromUtf8("导出当前角度已完成的采集"));
    EXPECT_EQ(files.size(), exported);
}

struct SpectrometerFault
{
    const char *name;
    std::function<void(oradel::sim::EmulatedUsbRig &, const Models &)> inject;
    const char *failedSerial;
};

void PrintTo(const SpectrometerFault &f, std::ostream *os)
{
    *os << f.name;
}

// Devices that stay attached but fail. One that is unplugged ends the run at once instead
// (test_mainwindow_devices).
class SpectrometerFaults : public RunFixture, public ::testing::WithParamInterface<SpectrometerFault>
{
};

TEST_P(SpectrometerFaults, TheAcquisitionIsRetriedThenTheRunEndsWithABoxNamingTheDevice)
{
    const Models models = addDevices(2);
    openHomedWindow();
    setRunParameters(*window, 500, "3", "1", "-1", "1");
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kRowStored) >= 2; }, 20000)) << logText().toStdString();
    GetParam().inject(*usb, models);

    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    const QString expected = QString::fromUtf8("光谱仪%1采集失败，测量已停止").arg(GetParam().failedSerial);
    EXPECT_EQ(answerer->boxes(),
              QVector<AnsweredBox>({{QMessageBox::Warning, QString::fromUtf8("警告"), expected}}));
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("重新开始本次采集，重试次数：")), 2);
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("光谱仪采集失败：") + GetParam().failedSerial), 3);
    EXPECT_EQ(log.count(expected), 1);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(responsive());
    expectNothingLost(csvFiles(), spectrumRows(), log);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SpectrometerFaults,
    ::testing::Values(
        SpectrometerFault{"NeverLeavesTakingSpectrum",
                          [](oradel::sim::EmulatedUsbRig &, const Models &m) { m[0]->setStuckBusy(0); }, "2411001"},
        SpectrometerFault{"EverySpectrumReadRefused",
                          [](oradel::sim::EmulatedUsbRig &, const Models &m) {
                              m[1]->setReturnCode(cmd::GET_SPECTRUM, oradel::sim::RC_NO_SPECTRUM);
                          },
                          "2411002"}),
    [](const ::testing::TestParamInfo<SpectrometerFault> &info) { return std::string(info.param.name); });

struct DriveFault
{
    const char *name;
    ReplyFault fault;
    bool completes; // false: the run ends with the drive's box
    int resends;
};

void PrintTo(const DriveFault &f, std::ostream *os)
{
    *os << f.name;
}

class DriveFaults : public RunFixture, public ::testing::WithParamInterface<DriveFault>
{
};

TEST_P(DriveFaults, APositioningChainIsResentOnceThenTheRunEndsWithABoxNamingTheDrive)
{
    addDevices(1);
    openHomedWindow();
    drive->addFault(GetParam().fault);
    setRunParameters(*window, 500, "1", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 30000)) << logText().toStdString();

    const AnsweredBox expected =
        GetParam().completes
            ? AnsweredBox{QMessageBox::Information, QString::fromUtf8("提示"), kAllDone}
            : AnsweredBox{QMessageBox::Warning, QString::fromUtf8("警告"),
                          QString::fromUtf8("探针管%1无响应，测量已停止").arg(portPath)};
    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>({expected}));
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("重新发送定位指令，目标位置：")), GetParam().resends);
    int positionWrites = 0;
    for (const auto &request : drive->requests())
        positionWrites += request.address == 0x2320 ? 1 : 0;
    EXPECT_EQ(positionWrites, 1 + GetParam().resends);
    EXPECT_EQ(log.count(kRowStored), GetParam().completes ? 1 : 0);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(responsive());
    expectNothingLost(csvFiles(), std::max(spectrumRows(), 0), log);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DriveFaults,
    ::testing::Values(DriveFault{"NoReply", ReplyFault::noReply(), false, 1},
                      DriveFault{"BadCrc", ReplyFault::corruptCrc(), false, 1},
                      DriveFault{"BadCrcOnceOnAMoveEcho", ReplyFault::corruptCrc().onRegister(0x2316, 0).times(1), true, 1},
                      DriveFault{"RepliesInPieces", ReplyFault::split({3, 2, 3}, std::chrono::milliseconds(30)), true, 0}),
    [](const ::testing::TestParamInfo<DriveFault> &info) { return std::string(info.param.name); });

TEST_F(RunFixture, ADriveThatDisappearsMidRunEndsItWithABoxAndNoBusyLoop)
{
    addDevices(1);
    openHomedWindow();
    setRunParameters(*window, 500, "2", "1", "-1", "1");
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kRowStored) >= 1; }, 20000)) << logText().toStdString();
    drive.reset(); // the line hangs up, as when the adapter is pulled

    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    ASSERT_TRUE(answerer->waitForBoxes(1, 30000)) << logText().toStdString();
    const double cpu = threadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    ASSERT_EQ(answerer->boxes().size(), 1);
    const AnsweredBox box = answerer->boxes().first();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.text, QString::fromUtf8("探针管%1连接已断开，测量已停止").arg(portPath));
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("探针管串口断开：")), 1);
    // Not a speed measurement: a spinning event loop would use the whole wait.
    EXPECT_LT(cpu, 0.5 * wall + 0.2) << cpu << " s CPU in " << wall << " s";
    EXPECT_TRUE(idle());
    EXPECT_TRUE(responsive());
    expectNothingLost(csvFiles(), spectrumRows(), log);
}

struct StorageFault
{
    const char *name;
    std::function<void(const QDir &)> prepare;
    bool runStarts; // false: the run row cannot be written, so nothing moves
    const char *boxStart;
};

void PrintTo(const StorageFault &f, std::ostream *os)
{
    *os << f.name;
}

class StorageFaults : public RunFixture, public ::testing::WithParamInterface<StorageFault>
{
};

TEST_P(StorageFaults, TheRunEndsOrNeverStartsWithABoxSayingWhatCouldNotBeWritten)
{
    addDevices(1);
    GetParam().prepare(workdir.dir());
    openHomedWindow();
    setRunParameters(*window, 500, "2", "1", "0", "1");
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    ASSERT_EQ(answerer->boxes().size(), 1);
    const AnsweredBox box = answerer->boxes().first();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_TRUE(box.text.startsWith(QString::fromUtf8(GetParam().boxStart))) << box.text.toStdString();
    EXPECT_FALSE(box.text.contains(kAllDone));
    EXPECT_EQ(log.count(QString::fromUtf8("单次转动测量完成，所有转动测量完成")), 0);
    if (GetParam().runStarts) {
        // The first angle's rows stay; the run goes no further than the file that failed.
        EXPECT_EQ(log.count(kRowStored), 2);
        EXPECT_EQ(spectrumRows(), 2);
        EXPECT_EQ(drive->state().moves, std::vector<int32_t>({150}));
    } else {
        EXPECT_TRUE(drive->state().moves.empty());
        EXPECT_EQ(log.count(QString::fromUtf8("保存光谱数据到数据库")), 0);
    }
    EXPECT_TRUE(idle());
    EXPECT_TRUE(responsive());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StorageFaults,
    ::testing::Values(StorageFault{"SqlFolderIsAFile",
                                   [](const QDir &dir) {
                                       QFile file(dir.filePath("SQL"));
                                       ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                                   },
                                   false, "测量数据无法写入数据库"},
                      StorageFault{"DatabaseIsAFolder",
                                   [](const QDir &dir) { ASSERT_TRUE(dir.mkpath("SQL/1208_02_duvadar.db")); }, false,
                                   "测量数据无法写入数据库"},
                      StorageFault{"CsvFolderIsAFile",
                                   [](const QDir &dir) {
                                       QFile file(dir.filePath("csv"));
                                       ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                                   },
                                   true, "CSV文件无法写入："}),
    [](const ::testing::TestParamInfo<StorageFault> &info) { return std::string(info.param.name); });

// Rows are stored on a thread of their own while the next acquisitions go on. Another program
// takes the database's write lock in the middle of a run: the acquisition that cannot be
// stored ends the run with a box naming the database and the reason, every row the log
// reported stored is in the database, the angle's partial file holds them, and nothing is
// reported stored that is not.
TEST_F(RunFixture, ARowThatCannotBeStoredMidRunEndsItWithItsBoxAndNothingReportedStoredIsMissing)
{
    addDevices(2);
    openHomedWindow();
    ASSERT_TRUE(workdir.dir().mkpath("SQL"));
    QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
    holder.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
    ASSERT_TRUE(holder.open());
    QSqlQuery hold(holder);
    setRunParameters(*window, 1, "1000", "0", "0", "0");
    log.postAfter(kRowStored, 3, window.get(), [&] { ASSERT_TRUE(hold.exec("BEGIN IMMEDIATE")); });
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    const int reportedStored = log.count(kRowStored);
    ASSERT_TRUE(hold.exec("ROLLBACK"));
    hold = QSqlQuery();
    holder.close();
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase("holder");

    ASSERT_EQ(answerer->boxes().size(), 1);
    const AnsweredBox box = answerer->boxes().first();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_TRUE(box.text.startsWith(QString::fromUtf8("光谱数据无法写入数据库"))) << box.text.toStdString();
    EXPECT_TRUE(box.text.contains("locked")) << box.text.toStdString();
    EXPECT_TRUE(box.text.endsWith(QString::fromUtf8("测量已停止"))) << box.text.toStdString();
    EXPECT_GE(reportedStored, 3);
    EXPECT_LT(reportedStored, 1000);
    EXPECT_EQ(log.count(QString::fromUtf8("spectrometer表数据保存失败")), 1) << "the later ones are refused untried";
    EXPECT_EQ(log.count(QString::fromUtf8("单次转动测量完成，所有转动测量完成")), 0);
    EXPECT_TRUE(idle());
    EXPECT_TRUE(responsive());
    expectNothingLost(csvFiles(), spectrumRows(), log);
    // The partial file keeps the run's columns; the stored acquisitions fill the first ones.
    ASSERT_EQ(csvFiles().size(), 1);
    QFile csv(workdir.path() + "/csv/" + csvFiles().first());
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> header = csv.readLine().trimmed().split(',');
    ASSERT_EQ(header.size(), 6 + 1000 + 1); // the header ends with a separator
    std::vector<bool> filled(1000, false);
    while (!csv.atEnd()) {
        const QList<QByteArray> fields = csv.readLine().trimmed().split(',');
        ASSERT_EQ(fields.size(), 6 + 1000);
        for (int c = 0; c < 1000; ++c)
            if (fields[6 + c].toDouble() != 0.0)
                filled[static_cast<size_t>(c)] = true;
    }
    for (int c = 0; c < 1000; ++c)
        EXPECT_EQ(filled[static_cast<size_t>(c)], c < reportedStored) << "acquisition " << c + 1;
}

TEST_F(RunFixture, AnExistingCsvFileIsNeverOverwritten)
{
    addDevices(1);
    // Files under every name the next two minutes could give an export.
    ASSERT_TRUE(workdir.dir().mkpath("csv"));
    const QDateTime now = QDateTime::currentDateTime();
    QStringList existing;
    for (int s = -2; s < 120; ++s) {
        const QString name = now.addSecs(s).toString("yyyyMMdd_hhmmss") + ".csv";
        QFile file(workdir.path() + "/csv/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("kept\n");
        existing << name;
    }
    openHomedWindow();
    setRunParameters(*window, 500, "1", "1", "0", "1");
    click("but_start_measurement");
    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    EXPECT_EQ(answerer->boxes().first().text.section(QLatin1Char('\n'), 0, 0), kAllDone);
    for (const QString &name : existing) {
        QFile file(workdir.path() + "/csv/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), "kept\n") << name.toStdString();
    }
    EXPECT_EQ(csvFiles().size(), existing.size() + 2);
    EXPECT_EQ(spectrumRows(), 2);
}

} // namespace

namespace {

using namespace runtest;

TEST_F(RunFixture, AnAcquisitionThatFailsOnceIsTakenAgainAndTheRunFinishes)
{
    const auto models = addDevices(2);
    openHomedWindow();
    setRunParameters(*window, 500, "3", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kRowStored) >= 1; }, 20000)) << logText().toStdString();
    models[1]->setSilent(2); // a passing fault: two commands without reply

    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>({{QMessageBox::Information, QString::fromUtf8("提示"), kAllDone}}));
    EXPECT_GE(log.countStartingWith(QString::fromUtf8("重新开始本次采集，重试次数：")), 1);
    EXPECT_EQ(log.count(kRowStored), 3);
    EXPECT_EQ(spectrumRows(), 3);
    EXPECT_EQ(csvFiles().size(), 1);
    EXPECT_TRUE(idle());
}

} // namespace
