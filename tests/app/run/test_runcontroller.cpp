// The run controller's transitions, event by event, with real SQLite files and CSV files in a
// temporary working directory; the window's part (drive, devices, timer, boxes) is recorded.
#include "runcontroller.h"

#include "progresssink.h"
#include "recording_progress.h"
#include "runwatchdog.h"
#include "storage_fixture.h"

#include <QDir>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace oradel::run;
using namespace oradel::storage;

namespace {

using State = RunController::State;

class RecordingHost : public RunHost
{
public:
    void sendRunPosition(int position) override { moves.push_back(position); }
    AcquisitionStart startAcquisition(int) override
    {
        ++acquisitions;
        return startResult;
    }
    AcquisitionStart startLiveAcquisition(int integrationTime) override
    {
        liveStarts.push_back(integrationTime);
        return startResult;
    }
    void changeLiveIntegrationTime(int integrationTime) override { liveChanges.push_back(integrationTime); }
    void discardAcquisition() override { ++discards; }
    void setPolling(bool on) override { polling = on; }
    // The window's export with its dialog, less the dialog: what the operator does meanwhile
    // arrives through duringExport.
    CsvExport::Written exportAngle(qint64 measureId, qint64 firstSpectrumId) override
    {
        ++exports;
        if (duringExport)
            duringExport();
        CsvExport::Written written;
        written.file = CsvExport::saveLocalStorage(measureId, firstSpectrumId, QDateTime::currentDateTime(),
                                                   &written.error, &written.complete, exportProgress);
        return written;
    }
    void showRunWarning(const QString &text) override { boxes << QStringLiteral("警告:") + text; }
    // The end box names the result's folder and database on its further lines.
    void showRunInformation(const QString &text) override
    {
        boxes << QStringLiteral("提示:") + text.section(QLatin1Char('\n'), 0, 0);
    }

    std::vector<int> moves;
    int acquisitions = 0;
    std::vector<int> liveStarts;  // integration time of each continuous acquisition started
    std::vector<int> liveChanges; // integration times handed to the one under way
    int discards = 0;
    bool polling = false;
    QStringList boxes;
    AcquisitionStart startResult = AcquisitionStart::Started;
    int exports = 0;
    std::function<void()> duringExport;
    ProgressSink *exportProgress = nullptr;
};

RunParameters sweep(int count, double step, double elevation, double depression)
{
    RunParameters p;
    p.integrationTime = 53;
    p.collectionsCount = count;
    p.rotationAngle = step;
    p.maxElevation = elevation;
    p.maxAngleDepression = depression;
    return p;
}

// One event of the table: what happens to the run, in the words of the window.
using Event = std::function<void(RunController &, RecordingHost &)>;

const Event kPositioned = [](RunController &run, RecordingHost &) { run.positioned(); };
const Event kTick = [](RunController &run, RecordingHost &) { run.tick(); };
// The result is stored on the storing thread; its outcome is taken before the next event, as
// the window's event loop takes it between two acquisitions.
const Event kResult = [](RunController &run, RecordingHost &) {
    run.acquisitionProcessed({400.0, 401.0}, {10.0, 20.0}, AcquisitionRecord{});
    run.waitForStored();
};
const Event kAcquisitionFailed = [](RunController &run, RecordingHost &) {
    run.acquisitionFailed(QStringLiteral("采集超时，未得到处理结果"), {QStringLiteral("2411001")});
};
const Event kPositioningExpired = [](RunController &run, RecordingHost &) { run.positioningExpired(); };
const Event kStop = [](RunController &run, RecordingHost &) { run.stop(); };
// The driver refused a start it ran on its own thread, after startAcquisition returned.
const Event kStartRefused = [](RunController &run, RecordingHost &) { run.acquisitionRefused(); };
const Event kStartRefusedAtOnce = [](RunController &, RecordingHost &host) {
    host.startResult = RunHost::AcquisitionStart::Refused;
};
const Event kDriveLost = [](RunController &run, RecordingHost &) { run.fail(QStringLiteral("探针管COM9连接已断开，测量已停止")); };
// One whole acquisition at the angle reached: tick, result, tick back in Ready.
const std::vector<Event> kAcquisition = {kTick, kResult};

struct Case
{
    const char *name;
    RunParameters parameters;
    std::vector<Event> events;
    State state;
    std::vector<int> moves;
    QStringList boxes;
    int rows;
    int csvFiles;
    int discards;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<Event> concat(std::initializer_list<std::vector<Event>> parts)
{
    std::vector<Event> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const QString kAllDone = QStringLiteral("提示:所有转动测量完成");

class RunTransitions : public StorageTest, public ::testing::WithParamInterface<Case>
{
};

TEST_P(RunTransitions, EachEventMovesTheRunToItsStateAndNothingElse)
{
    const Case &c = GetParam();
    RecordingHost host;
    RunController run(host);
    run.setDriveName(QStringLiteral("COM9"));
    ASSERT_TRUE(run.start(c.parameters));
    for (const Event &event : c.events)
        event(run, host);

    EXPECT_EQ(RunController::stateName(run.state()), RunController::stateName(c.state));
    EXPECT_EQ(host.moves, c.moves);
    EXPECT_EQ(host.boxes, c.boxes);
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM spectrometer")).value(0).value(0).toInt(), c.rows);
    EXPECT_EQ(QDir(QStringLiteral("csv")).entryList({QStringLiteral("*.csv")}, QDir::Files).size(), c.csvFiles);
    EXPECT_EQ(host.discards, c.discards);
    if (c.state == State::Idle) {
        EXPECT_FALSE(host.polling);
        EXPECT_FALSE(run.watchdog()->acquisitionArmed());
        EXPECT_FALSE(run.watchdog()->positioningArmed());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunTransitions,
    ::testing::Values(
        Case{"TwoAnglesOfTwoAcquisitionsEndWithTheBox", sweep(2, 1, 0, 1),
             concat({{kPositioned}, kAcquisition, kAcquisition, {kTick, kPositioned}, kAcquisition, kAcquisition, {kTick}}),
             State::Idle, {150, 160}, {kAllDone}, 4, 2, 0},
        Case{"AnUnevenLastStepIsClampedToTheEnd", sweep(1, 0.7, 0, 1),
             concat({{kPositioned}, kAcquisition, {kTick, kPositioned}, kAcquisition, {kTick, kPositioned}, kAcquisition,
                     {kTick}}),
             State::Idle, {150, 157, 160}, {kAllDone}, 3, 3, 0},
        Case{"AZeroStepEndsAfterTheFirstAngle", sweep(1, 0, -1, 1), concat({{kPositioned}, kAcquisition, {kTick}}),
             State::Idle, {140}, {kAllDone}, 1, 1, 0},
        Case{"StopWhilePositioningMovesNothingMore", sweep(1, 1, 0, 2), {kStop, kPositioned, kTick}, State::Idle,
             {150}, {}, 0, 0, 0},
        Case{"StopMidAngleExportsOnlyThatAngle", sweep(3, 1, 0, 2),
             concat({{kPositioned}, kAcquisition, kAcquisition, kAcquisition, {kTick, kPositioned}, kAcquisition,
                     {kTick, kStop}}),
             State::Idle, {150, 160}, {}, 4, 2, 1},
        Case{"ALateResultAfterStopIsRefused", sweep(2, 1, 0, 2), concat({{kPositioned, kTick, kStop, kResult}}),
             State::Idle, {150}, {}, 0, 0, 1},
        Case{"AStartWhileRunningIsRefused", sweep(1, 0, 0, 0),
             {kPositioned, [](RunController &run, RecordingHost &) { EXPECT_FALSE(run.start(sweep(1, 0, 0, 0))); }},
             State::Ready, {150}, {}, 0, 0, 0},
        Case{"AFailedAcquisitionIsTakenTwiceMoreThenTheRunEnds", sweep(1, 0, 0, 0),
             {kPositioned, kTick, kAcquisitionFailed, kTick, kAcquisitionFailed, kTick, kAcquisitionFailed},
             State::Idle, {150}, {QStringLiteral("警告:光谱仪2411001采集失败，测量已停止")}, 0, 0, 3},
        Case{"ARetriedAcquisitionThatSucceedsCarriesOn", sweep(1, 0, 0, 0),
             concat({{kPositioned, kTick, kAcquisitionFailed}, kAcquisition, {kTick}}), State::Idle, {150},
             {kAllDone}, 1, 1, 1},
        Case{"AnUnconfirmedMoveIsResentOnceThenTheRunEnds", sweep(1, 0, 0, 0),
             {kPositioningExpired, kPositioningExpired}, State::Idle, {150, 150},
             {QStringLiteral("警告:探针管COM9无响应，测量已停止")}, 0, 0, 0},
        Case{"ADriveLostMidAcquisitionEndsTheRunAndKeepsTheAngle", sweep(2, 0, 0, 0),
             concat({{kPositioned}, kAcquisition, {kTick, kDriveLost}}), State::Idle, {150},
             {QStringLiteral("警告:探针管COM9连接已断开，测量已停止")}, 1, 1, 1},
        // A start refused when it comes back ends the run as one refused at once; the angle keeps
        // its file.
        Case{"AStartRefusedLaterEndsTheRunWithABox", sweep(2, 0, 0, 0),
             concat({{kPositioned}, kAcquisition, {kTick, kStartRefused}}), State::Idle, {150},
             {QStringLiteral("警告:光谱仪开启测量失败，测量已停止")}, 1, 1, 1},
        Case{"AStartRefusedAtOnceEndsTheRunWithABox", sweep(2, 0, 0, 0),
             concat({{kPositioned}, kAcquisition, {kStartRefusedAtOnce, kTick}}), State::Idle, {150},
             {QStringLiteral("警告:光谱仪开启测量失败，测量已停止")}, 1, 1, 1},
        // The twin of a resent positioning chain confirms again after the angle's first
        // acquisition: the angle goes on with its second one instead of starting over.
        Case{"ALateSecondConfirmationInReadyDoesNotRestartTheAngle", sweep(2, 0, 0, 0),
             concat({{kPositioned}, kAcquisition, {kPositioned}, kAcquisition, {kTick}}), State::Idle, {150},
             {kAllDone}, 2, 1, 0},
        Case{"EventsThatDoNotFitTheStateChangeNothing", sweep(2, 0, 0, 0),
             {kResult, kTick, kAcquisitionFailed, kPositioned, kPositioned, kPositioningExpired, kStartRefused},
             State::Ready, {150}, {}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST_F(StorageTest, TheLiveViewAcquiresContinuouslyTakesNewIntegrationTimesStoresNothingAndEndsOnStop)
{
    RecordingHost host;
    RunController run(host);
    EXPECT_FALSE(run.changeLiveIntegrationTime(20)) << "no live view to change";
    ASSERT_TRUE(run.startLive(1));
    EXPECT_FALSE(run.start(sweep(1, 0, 0, 0)));
    run.tick();
    EXPECT_EQ(run.state(), State::LiveAcquiring);
    // One continuous acquisition delivers frame after frame: nothing is started again per frame.
    for (int frame = 1; frame <= 3; ++frame) {
        EXPECT_FALSE(run.acquisitionProcessed({400.0}, {1.0}, AcquisitionRecord{}));
        EXPECT_EQ(run.state(), State::LiveAcquiring);
        EXPECT_EQ(run.liveFrames(), frame);
        EXPECT_TRUE(run.watchdog()->acquisitionArmed()) << "the next frame is awaited";
        run.tick();
    }
    EXPECT_EQ(host.liveStarts, std::vector<int>{1});
    EXPECT_EQ(host.acquisitions, 0);
    EXPECT_FALSE(host.polling);

    // A new integration time goes to the acquisition under way, once per change.
    EXPECT_TRUE(run.changeLiveIntegrationTime(500));
    EXPECT_TRUE(run.changeLiveIntegrationTime(500));
    EXPECT_EQ(host.liveChanges, std::vector<int>{500});
    EXPECT_EQ(run.parameters().integrationTime, 500);
    EXPECT_FALSE(run.acquisitionProcessed({400.0}, {1.0}, AcquisitionRecord{}));
    EXPECT_EQ(run.liveFrames(), 4);

    // A failed acquisition is started again, at the integration time of the moment.
    run.acquisitionFailed(QStringLiteral("采集超时，未得到处理结果"), {QStringLiteral("2411001")});
    EXPECT_EQ(run.state(), State::Live);
    EXPECT_EQ(host.discards, 1);
    EXPECT_TRUE(host.polling);
    EXPECT_TRUE(run.changeLiveIntegrationTime(700));
    EXPECT_EQ(host.liveChanges, std::vector<int>{500}) << "nothing under way to take it";
    run.tick();
    EXPECT_EQ(host.liveStarts, (std::vector<int>{1, 700}));

    EXPECT_FALSE(run.positioned());
    run.stop();
    EXPECT_EQ(run.state(), State::Idle);
    EXPECT_EQ(host.discards, 2);
    EXPECT_FALSE(run.changeLiveIntegrationTime(20));
    EXPECT_TRUE(host.moves.empty());
    EXPECT_TRUE(host.boxes.isEmpty());
    EXPECT_FALSE(QFile::exists(QStringLiteral("SQL/1208_02_duvadar.db")));
    EXPECT_FALSE(QDir(QStringLiteral("csv")).exists());
}

TEST_F(StorageTest, ARunWhoseRowCannotBeWrittenDoesNotStartAndNamesTheDatabase)
{
    inspectExec(QStringLiteral("CREATE TABLE IF NOT EXISTS measure (measure_id INTEGER)"));
    markDatabaseReadOnly();
    RecordingHost host;
    RunController run(host);
    EXPECT_FALSE(run.start(sweep(1, 0, 0, 0)));
    EXPECT_EQ(run.state(), State::Idle);
    EXPECT_TRUE(host.moves.empty());
    ASSERT_EQ(host.boxes.size(), 1);
    EXPECT_TRUE(host.boxes.first().startsWith(QStringLiteral("警告:测量数据无法写入数据库") +
                                              QDir::current().filePath(QStringLiteral("SQL/1208_02_duvadar.db"))))
        << host.boxes.first().toStdString();
}

TEST_F(StorageTest, AStopDuringTheAngleEndExportTakesEffectWhenTheFileIsWrittenAndMovesNothing)
{
    RecordingHost host;
    RunController run(host);
    ASSERT_TRUE(run.start(sweep(1, 1, 0, 2)));
    run.positioned();
    run.tick();
    run.acquisitionProcessed({400.0}, {1.0}, AcquisitionRecord{});
    // The window's export dialog serves the event loop: a click on stop lands inside the export.
    bool stopped = false;
    host.duringExport = [&] {
        EXPECT_EQ(run.state(), State::Exporting);
        if (stopped)
            return;
        stopped = true;
        run.stop();
        EXPECT_EQ(run.state(), State::Stopping);
    };
    run.tick();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(run.state(), State::Idle);
    EXPECT_EQ(host.moves, std::vector<int>({150}));
    EXPECT_EQ(QDir(QStringLiteral("csv")).entryList({QStringLiteral("*.csv")}, QDir::Files).size(), 1);
    EXPECT_TRUE(host.boxes.isEmpty());
}

// A failure reported while the angle's file is being written (the drive lost, a device gone)
// ends the run once the file is written, with its box: never silently.
TEST_F(StorageTest, AFailureDuringTheAngleEndExportEndsTheRunWithItsBoxOnceTheFileIsWritten)
{
    const QString driveLost = QStringLiteral("探针管COM9连接已断开，测量已停止");
    RecordingHost host;
    RunController run(host);
    ASSERT_TRUE(run.start(sweep(1, 1, 0, 2)));
    run.positioned();
    run.tick();
    run.acquisitionProcessed({400.0}, {1.0}, AcquisitionRecord{});
    bool failed = false;
    host.duringExport = [&] {
        EXPECT_EQ(run.state(), State::Exporting);
        failed = true;
        run.fail(driveLost);
    };
    run.tick();
    EXPECT_TRUE(failed);
    EXPECT_EQ(run.state(), State::Idle);
    EXPECT_EQ(host.moves, std::vector<int>({150}));
    EXPECT_EQ(host.boxes, QStringList{QStringLiteral("警告:") + driveLost});
    EXPECT_EQ(QDir(QStringLiteral("csv")).entryList({QStringLiteral("*.csv")}, QDir::Files).size(), 1);
}

// The operator cancels the angle's export in its progress dialog: the run ends with a box that
// says the file is incomplete, not with the success box and not with a move to the next angle.
TEST_F(StorageTest, ACancelledAngleExportEndsTheRunWithABoxInsteadOfGoingOn)
{
    RecordingProgress operatorCancels(30);
    RecordingHost host;
    host.exportProgress = &operatorCancels;
    RunController run(host);
    ASSERT_TRUE(run.start(sweep(1, 1, 0, 2)));
    run.positioned();
    run.tick();
    std::vector<double> wavelengths;
    for (int i = 0; i < 200; ++i)
        wavelengths.push_back(300.0 + i);
    run.acquisitionProcessed(wavelengths, std::vector<double>(wavelengths.size(), 5.0), AcquisitionRecord{});
    run.tick();
    EXPECT_EQ(operatorCancels.values.back(), 30);
    EXPECT_EQ(run.state(), State::Idle);
    EXPECT_EQ(host.moves, std::vector<int>({150}));
    ASSERT_EQ(host.boxes.size(), 1);
    EXPECT_TRUE(host.boxes.first().startsWith(QStringLiteral("警告:CSV文件"))) << host.boxes.first().toStdString();
    EXPECT_TRUE(host.boxes.first().contains(QStringLiteral("导出已取消"))) << host.boxes.first().toStdString();
}

TEST_F(StorageTest, ACsvFileThatCannotBeWrittenEndsTheRunWithABoxAndKeepsTheRows)
{
    ASSERT_TRUE(writeFile(QStringLiteral("csv"), "not a folder"));
    RecordingHost host;
    RunController run(host);
    ASSERT_TRUE(run.start(sweep(1, 1, 0, 1)));
    run.positioned();
    run.tick();
    run.acquisitionProcessed({400.0}, {1.0}, AcquisitionRecord{});
    run.tick();
    EXPECT_EQ(run.state(), State::Idle);
    EXPECT_EQ(host.moves, std::vector<int>({150}));
    ASSERT_EQ(host.boxes.size(), 1);
    EXPECT_TRUE(host.boxes.first().startsWith(QStringLiteral("警告:CSV文件无法写入："))) << host.boxes.first().toStdString();
    EXPECT_FALSE(host.boxes.contains(kAllDone));
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM spectrometer")).value(0).value(0).toInt(), 1);
}

// What an operator or another program does to the results while the run goes on.
const Event kDatabaseDeleted = [](RunController &, RecordingHost &) {
    ASSERT_TRUE(QDir(QStringLiteral("SQL")).removeRecursively());
};
// Deleted, and an empty database made in its place (as a program that opens the path does).
const Event kDatabaseReplaced = [](RunController &, RecordingHost &) {
    ASSERT_TRUE(QDir(QStringLiteral("SQL")).removeRecursively());
    StorageTest::inspectExec(QStringLiteral("CREATE TABLE measure (measure_id INTEGER)"));
    StorageTest::closeInspectDb();
};
const Event kCsvFolderDeleted = [](RunController &, RecordingHost &) {
    ASSERT_TRUE(QDir(QStringLiteral("csv")).removeRecursively());
};

// Removes the CSV folder while the angle's file is being written.
class RemoveCsvFolderHalfWay : public ProgressSink
{
public:
    void setRange(int, int) override {}
    void setValue(int value) override
    {
        if (value == 50) {
            EXPECT_TRUE(QDir(QStringLiteral("csv")).removeRecursively());
        }
    }
    void setText(const QString &) override {}
    bool cancelled() override { return false; }
};

struct VanishCase
{
    const char *name;
    RunParameters parameters;
    std::vector<Event> events;
    QString box; // with "%db" for the database's path and "%csv" for the first angle's file
    int csvFiles;
};

void PrintTo(const VanishCase &c, std::ostream *os) { *os << c.name; }

class VanishedResults : public StorageTest, public ::testing::WithParamInterface<VanishCase>
{
};

TEST_P(VanishedResults, EndTheRunWithABoxThatSaysWhatDisappeared)
{
    const VanishCase &c = GetParam();
    RecordingHost host;
    RunController run(host);
    ASSERT_TRUE(run.start(c.parameters));
    QString firstFile;
    host.duringExport = [&] {
        if (firstFile.isEmpty())
            firstFile = QDir(QStringLiteral("csv")).absolutePath();
    };
    for (const Event &event : c.events)
        event(run, host);

    const QStringList files = QDir(QStringLiteral("csv")).entryList({QStringLiteral("*.csv")}, QDir::Files);
    QString box = c.box;
    box.replace(QStringLiteral("%db"),
                QDir::toNativeSeparators(QDir::current().filePath(QStringLiteral("SQL/1208_02_duvadar.db"))));
    box.replace(QStringLiteral("%csvdir"), QDir::toNativeSeparators(firstFile));
    EXPECT_EQ(run.state(), State::Idle);
    ASSERT_EQ(host.boxes.size(), 1) << host.boxes.join(QLatin1Char('|')).toStdString();
    if (box.endsWith(QLatin1Char('*'))) {
        EXPECT_TRUE(host.boxes.first().startsWith(box.chopped(1))) << host.boxes.first().toStdString();
    } else {
        EXPECT_EQ(host.boxes.first(), box);
    }
    EXPECT_EQ(files.size(), c.csvFiles);
    EXPECT_FALSE(host.polling);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VanishedResults,
    ::testing::Values(
        // The angle's acquisitions are still in the open file: its CSV file is written from there.
        VanishCase{"TheDatabaseDeletedMidAngle", sweep(3, 0, 0, 0),
                   concat({{kPositioned}, kAcquisition, {kDatabaseDeleted, kTick, kResult}}),
                   QStringLiteral("警告:数据库文件%db已被删除或替换，本次测量已存入的数据不在其中，测量已停止"), 1},
        VanishCase{"TheDatabaseReplacedMidAngle", sweep(3, 0, 0, 0),
                   concat({{kPositioned}, kAcquisition, {kDatabaseReplaced, kTick, kResult}}),
                   QStringLiteral("警告:数据库文件%db已被删除或替换，本次测量已存入的数据不在其中，测量已停止"), 1},
        VanishCase{"TheDatabaseDeletedAfterTheLastAcquisition", sweep(1, 0, 0, 0),
                   concat({{kPositioned}, kAcquisition, {kDatabaseDeleted, kTick}}),
                   QStringLiteral("警告:所有转动测量完成，但以下结果已被删除或替换：\n数据库：%db"), 1},
        VanishCase{"TheCsvFolderDeletedBetweenAngles", sweep(1, 1, 0, 1),
                   concat({{kPositioned}, kAcquisition, {kTick, kCsvFolderDeleted, kPositioned}, kAcquisition, {kTick}}),
                   QStringLiteral("警告:所有转动测量完成，但以下结果已被删除或替换：\nCSV文件：%csvdir/*"), 1},
        // Removed while the angle's file is written: the file cannot take its name.
        VanishCase{"TheCsvFolderDeletedDuringTheExport", sweep(1, 0, 0, 0),
                   concat({{kPositioned}, kAcquisition,
                           {[](RunController &, RecordingHost &host) {
                                static RemoveCsvFolderHalfWay remover;
                                host.exportProgress = &remover;
                            },
                            kTick}}),
                   QStringLiteral("警告:CSV文件无法写入：*"), 0}),
    [](const ::testing::TestParamInfo<VanishCase> &info) { return std::string(info.param.name); });

} // namespace
