// A run that cannot be spoiled: controls locked while it goes, a stop at any moment (inside
// the angle-end export too), a partial angle's file, storage that refuses writes, closing the
// window mid-run. Each scenario on the emulated rig with the drive stand-in.
#include "test_mainwindow_stop_fixture.h"

#include "clickablelineedit.h"
#include "runcontroller.h"
#include "unreadable_run_ids.h"

#include <QAbstractButton>
#include <QFile>
#include <QMetaEnum>
#include <QSqlError>
#include <QTextStream>

#include <algorithm>

using namespace oradel::run;
using namespace oradel::window;

namespace {

using namespace runtest;

const QString kStopped = QString::fromUtf8("测量已停止");
const QString kMoveCommand = QString::fromUtf8("发送设置目标位置指令：");

// The data lines of a CSV file split into fields (byte order mark and header left out).
QVector<QStringList> csvData(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    in.setCodec("UTF-8");
    in.readLine();
    QVector<QStringList> rows;
    while (!in.atEnd())
        rows << in.readLine().split(',');
    return rows;
}

class RunIntegrity : public RunFixture
{
protected:
    QString csvPath(const QString &name) const { return workdir.path() + "/csv/" + name; }
    int movesAfter(const QString &line) const
    {
        const QStringList lines = log.lines();
        const int at = lines.indexOf(line);
        int moves = 0;
        for (int i = at + 1; at >= 0 && i < lines.size(); ++i)
            moves += lines[i].startsWith(kMoveCommand) ? 1 : 0;
        return moves;
    }
};

TEST_F(RunIntegrity, ControlsThatChangeTheRunOrTheDriveAreLockedUntilItEnds)
{
    addDevices(1);
    openHomedWindow();
    setRunParameters(*window, 500, "2", "1", "-1", "1");
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kRowStored) >= 1; }, 20000)) << logText().toStdString();

    const char *locked[] = {"sb_duration_integral", "le_collections_number", "but_collections_number_add",
                            "but_collections_number_sub", "le_rotation_angle", "le_max_elevation",
                            "le_max_angle_depression", "but_angle_sub_1", "but_angle_add_1", "but_angle_sub_2",
                            "but_angle_add_2", "but_angle_restoration", "but_dark_background", "but_export_data",
                            "but_start_measurement", "but_history"};
    for (const char *name : locked)
        EXPECT_FALSE(child<QWidget>(*window, name)->isEnabled()) << name;
    for (const char *name : {"but_stop_measurement", "but_spectral_amplification", "but_spectral_reduction",
                             "but_spectral_reset"})
        EXPECT_TRUE(child<QWidget>(*window, name)->isEnabled()) << name;

    // Even reached without the mouse, neither the step nor the lens zeroing touch the run.
    emit child<ClickableLineEdit>(*window, "le_rotation_angle")->clicked();
    window->on_but_angle_add_2_clicked();
    window->on_but_angle_restoration_clicked();

    ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
    EXPECT_EQ(answerer->boxes().first().text.section(QLatin1Char('\n'), 0, 0), kAllDone);
    EXPECT_EQ(drive->state().moves, std::vector<int32_t>({140, 150, 160}));
    EXPECT_EQ(log.count(kRowStored), 6);
    EXPECT_EQ(csvFiles().size(), 3);
    EXPECT_EQ(log.count(QString::fromUtf8("测量进行中，忽略镜头置零按钮")), 1);
    for (const char *name : locked)
        EXPECT_TRUE(child<QWidget>(*window, name)->isEnabled()) << name;
}

TEST_F(RunIntegrity, AStopAfterTheFourthOfThreePerAngleWritesOnlyThatAcquisitionToThePartialFile)
{
    addDevices(1);
    openHomedWindow();
    setRunParameters(*window, 500, "3", "1", "-1", "1");
    // The stop is pressed as soon as the fourth row is stored: the fifth acquisition may have
    // begun already, and must leave nothing behind.
    bool stopped = false;
    log.postAfter(kRowStored, 4, window.get(), [&] {
        click("but_stop_measurement");
        stopped = true;
    });
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return stopped; }, 30000)) << logText().toStdString();
    ASSERT_TRUE(idle());
    ASSERT_EQ(spectrumRows(), 4);
    const QStringList files = csvFiles();
    ASSERT_EQ(files.size(), 2);
    const QVector<QStringList> partial = csvData(csvPath(files.last()));
    ASSERT_FALSE(partial.isEmpty());
    int takenNonZero = 0;
    for (const QStringList &fields : partial) {
        ASSERT_EQ(fields.size(), 9) << fields.join(',').toStdString(); // 6 values, 3 intensities
        takenNonZero += fields[6].toDouble() != 0.0 ? 1 : 0;
        // Acquisitions 2 and 3 were not taken at this angle: nothing of the previous one may show.
        EXPECT_EQ(fields[7], "0");
        EXPECT_EQ(fields[8], "0");
    }
    EXPECT_GT(takenNonZero, 0);
    EXPECT_EQ(movesAfter(kStopped), 0);
}

TEST_F(RunIntegrity, AStopAfterThreeOfTheMostAcquisitionsPerAngleWritesTheirColumnsAndZerosForTheRest)
{
    addDevices(1);
    openHomedWindow();
    setRunParameters(*window, 500, "10000", "0", "0", "0");
    bool stopped = false;
    log.postAfter(kRowStored, 3, window.get(), [&] {
        click("but_stop_measurement");
        stopped = true;
    });
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return stopped; }, 30000)) << logText().toStdString();
    ASSERT_TRUE(idle());
    ASSERT_EQ(spectrumRows(), 3);
    const QStringList files = csvFiles();
    ASSERT_EQ(files.size(), 1);
    QFile file(csvPath(files.first()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> header = file.readLine().trimmed().split(',');
    ASSERT_EQ(header.size(), 6 + 10000 + 1); // the header ends with a separator
    EXPECT_EQ(header[6 + 9999], "intensity_10000");
    int lines = 0;
    int takenNonZero = 0;
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().trimmed().split(',');
        ASSERT_EQ(fields.size(), 6 + 10000) << lines;
        for (int j = 6; j < 9; ++j)
            takenNonZero += fields[j].toDouble() != 0.0 ? 1 : 0;
        // The columns of acquisitions not taken hold 0 and nothing else.
        ASSERT_EQ(std::count(fields.begin() + 9, fields.end(), QByteArray("0")), 10000 - 3) << lines;
        ++lines;
    }
    EXPECT_GT(lines, 0);
    EXPECT_GT(takenNonZero, 0);
    EXPECT_EQ(movesAfter(kStopped), 0);
}

TEST_F(RunIntegrity, AStopInsideTheAngleEndExportTakesEffectWhenTheFileIsWritten)
{
    addDevices(1);
    openHomedWindow();
    setRunParameters(*window, 500, "1", "1", "-1", "1");
    // The export processes events after every line: the click lands inside it.
    bool clicked = false;
    QObject::connect(window->runController(), &RunController::stateChanged, window.get(),
                     [&](RunController::State state) {
                         if (state == RunController::State::Exporting && !clicked) {
                             clicked = true;
                             QTimer::singleShot(0, window.get(), [&] { click("but_stop_measurement"); });
                         }
                     });
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kStopped) == 1; }, 30000)) << logText().toStdString();
    ASSERT_TRUE(responsive());
    EXPECT_TRUE(idle());
    EXPECT_EQ(csvFiles().size(), 1);
    EXPECT_EQ(movesAfter(kStopped), 0);
    EXPECT_EQ(drive->state().moves, std::vector<int32_t>({140}));
    EXPECT_TRUE(answerer->boxes().isEmpty());
}

// Every button the window leaves enabled, pressed at the first moment the run enters each of
// its states: the run ends exactly as an undisturbed one, and the controls say what it does.
TEST_F(RunIntegrity, EveryEnabledButtonPressedAtEveryMomentOfARunLeavesItWhole)
{
    using State = RunController::State;
    addDevices(1);
    openHomedWindow();
    const State moments[] = {State::Positioning, State::Ready, State::Acquiring, State::Exporting};
    int run = 0;
    for (const State moment : moments) {
        SCOPED_TRACE(QMetaEnum::fromType<State>().valueToKey(static_cast<int>(moment)));
        answerer->clear();
        const size_t movesBefore = drive->state().moves.size();
        const int storedBefore = std::max(spectrumRows(), 0); // -1 before the first run made the file
        const int filesBefore = csvFiles().size();
        setRunParameters(*window, 500, "2", "1", "-1", "1");
        QStringList pressed;
        bool done = false;
        const QMetaObject::Connection watch = QObject::connect(
            window->runController(), &RunController::stateChanged, window.get(), [&](State state) {
                if (state != moment || done)
                    return;
                done = true;
                QTimer::singleShot(0, window.get(), [&] {
                    // Everything a user could press now, but the stop button.
                    for (QAbstractButton *b : window->findChildren<QAbstractButton *>()) {
                        if (!b->isEnabled() || !b->isVisibleTo(window.get()) || b == button("but_stop_measurement"))
                            continue;
                        pressed << b->objectName() + '/' + b->text();
                        QTest::mouseClick(b, Qt::LeftButton);
                    }
                    // The start button, which the run disabled, must stay so.
                    EXPECT_FALSE(button("but_start_measurement")->isEnabled());
                    EXPECT_TRUE(button("but_stop_measurement")->isEnabled());
                });
            });
        click("but_start_measurement");
        ASSERT_TRUE(answerer->waitForBoxes(1, 60000)) << logText().toStdString();
        QObject::disconnect(watch);
        ++run;
        EXPECT_TRUE(done);
        EXPECT_FALSE(pressed.isEmpty());
        EXPECT_EQ(answerer->boxes().first().text.section(QLatin1Char('\n'), 0, 0), kAllDone)
            << pressed.join(' ').toStdString();
        const std::vector<int32_t> moves = drive->state().moves;
        EXPECT_EQ(std::vector<int32_t>(moves.begin() + static_cast<std::ptrdiff_t>(movesBefore), moves.end()),
                  std::vector<int32_t>({140, 150, 160}))
            << pressed.join(' ').toStdString();
        EXPECT_EQ(spectrumRows() - storedBefore, 6);
        EXPECT_EQ(csvFiles().size() - filesBefore, 3);
        EXPECT_TRUE(idle());
    }
    EXPECT_EQ(run, 4);
}

// The same while a stop waits for the export under way, and during the live view.
TEST_F(RunIntegrity, EveryEnabledButtonPressedWhileStoppingOrInLiveViewNeitherStoresNorMoves)
{
    using State = RunController::State;
    addDevices(1);
    openHomedWindow();
    QStringList pressed;
    const auto pressEverything = [&](std::initializer_list<const char *> except) {
        for (QAbstractButton *b : window->findChildren<QAbstractButton *>()) {
            bool skip = !b->isEnabled() || !b->isVisibleTo(window.get());
            for (const char *name : except)
                skip = skip || b->objectName() == QLatin1String(name);
            if (skip)
                continue;
            pressed << b->objectName() + '/' + b->text();
            QTest::mouseClick(b, Qt::LeftButton);
        }
    };

    // 正在停止…: the stop pressed inside the angle-end export.
    setRunParameters(*window, 500, "1", "1", "-1", "1");
    bool stopped = false;
    bool pressedWhileStopping = false;
    QMetaObject::Connection watch = QObject::connect(
        window->runController(), &RunController::stateChanged, window.get(), [&](State state) {
            if (state == State::Exporting && !stopped) {
                stopped = true;
                QTimer::singleShot(0, window.get(), [&] { click("but_stop_measurement"); });
            } else if (state == State::Stopping && !pressedWhileStopping) {
                pressedWhileStopping = true;
                EXPECT_FALSE(button("but_start_measurement")->isEnabled());
                EXPECT_FALSE(button("but_stop_measurement")->isEnabled());
                QTimer::singleShot(0, window.get(), [&] { pressEverything({}); });
            }
        });
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kStopped) == 1; }, 30000)) << logText().toStdString();
    QObject::disconnect(watch);
    ASSERT_TRUE(responsive());
    EXPECT_TRUE(pressedWhileStopping);
    EXPECT_TRUE(idle()) << pressed.join(' ').toStdString();
    EXPECT_EQ(csvFiles().size(), 1);
    EXPECT_EQ(spectrumRows(), 1);
    EXPECT_EQ(movesAfter(kStopped), 0);
    EXPECT_EQ(drive->state().moves, std::vector<int32_t>({140}));
    EXPECT_TRUE(answerer->boxes().isEmpty()) << pressed.join(' ').toStdString();

    // Live view: every button but its own and the stop (both end it), at its first acquisition
    // and at the next tick.
    pressed.clear();
    int presses = 0;
    watch = QObject::connect(window->runController(), &RunController::stateChanged, window.get(), [&](State state) {
        if ((state == State::LiveAcquiring || state == State::Live) && presses < 2) {
            ++presses;
            QTimer::singleShot(0, window.get(), [&] { pressEverything({"but_live_view", "but_stop_measurement"}); });
        }
    });
    click("but_live_view");
    ASSERT_TRUE(windowtest::waitUntil([&] { return presses == 2; }, 30000)) << logText().toStdString();
    ASSERT_TRUE(responsive());
    QObject::disconnect(watch);
    EXPECT_TRUE(button("but_live_view")->isChecked());
    EXPECT_FALSE(button("but_start_measurement")->isEnabled());
    click("but_live_view");
    EXPECT_TRUE(idle());
    EXPECT_EQ(spectrumRows(), 1);
    EXPECT_EQ(csvFiles().size(), 1);
    EXPECT_EQ(drive->state().moves, std::vector<int32_t>({140}));
    EXPECT_TRUE(answerer->boxes().isEmpty()) << pressed.join(' ').toStdString();
}

TEST_F(RunIntegrity, AReadOnlyDatabaseWithAnEarlierRunRefusesTheRunAndNamesTheFile)
{
    addDevices(1);
    {
        // An earlier run of three acquisitions, then the file made read-only for every user
        // (a write version above 2 in its header; file modes do not stop root).
        ASSERT_TRUE(workdir.dir().mkpath("SQL"));
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "earlier-run");
        db.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("CREATE TABLE measure (measure_id INTEGER, collections_count INTEGER, delay_time INTEGER, "
                           "integration_time INTEGER, rotation_angle INTEGER, current_angle INTEGER)"));
        ASSERT_TRUE(q.exec("CREATE TABLE spectrometer (spectrometer_id INTEGER, measure_id INTEGER, measure_index "
                           "INTEGER, wavelength BLOB, intensity BLOB)"));
        ASSERT_TRUE(q.exec("INSERT INTO measure VALUES (1, 8, 0, 53, 1, 0)"));
        ASSERT_TRUE(q.exec("INSERT INTO spectrometer VALUES (1, 1, 1, x'4069000000000000', x'4000000000000000')"));
        db.close();
    }
    QSqlDatabase::removeDatabase("earlier-run");
    {
        QFile file(workdir.path() + "/SQL/1208_02_duvadar.db");
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(18));
        ASSERT_EQ(file.write("\x03", 1), 1);
    }
    openHomedWindow();
    setRunParameters(*window, 500, "3", "1", "-1", "1");
    click("but_start_measurement");
    ASSERT_EQ(answerer->boxes().size(), 1);
    const AnsweredBox box = answerer->boxes().first();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_TRUE(box.text.startsWith(QString::fromUtf8("测量数据无法写入数据库") + workdir.path() +
                                    "/SQL/1208_02_duvadar.db："))
        << box.text.toStdString();
    EXPECT_TRUE(idle());
    EXPECT_TRUE(drive->state().moves.empty());
    EXPECT_TRUE(csvFiles().isEmpty());
}

TEST_F(RunIntegrity, ADatabaseHeldByAnotherWriterRefusesTheRunWithinSecondsAndNamesTheReason)
{
    addDevices(1);
    ASSERT_TRUE(workdir.dir().mkpath("SQL"));
    QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
    holder.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
    ASSERT_TRUE(holder.open());
    QSqlQuery hold(holder);
    ASSERT_TRUE(hold.exec("BEGIN EXCLUSIVE")) << hold.lastError().text().toStdString();
    openHomedWindow();
    setRunParameters(*window, 500, "1", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_EQ(answerer->boxes().size(), 1);
    EXPECT_TRUE(answerer->boxes().first().text.contains("locked")) << answerer->boxes().first().text.toStdString();
    EXPECT_TRUE(drive->state().moves.empty());
    EXPECT_TRUE(idle());
    ASSERT_TRUE(hold.exec("ROLLBACK"));
    holder.close();
    hold = QSqlQuery();
    holder = QSqlDatabase();
    QSqlDatabase::removeDatabase("holder");
}

TEST_F(RunIntegrity, ARunWhoseIdCannotBeReadIsRefusedRatherThanSharingAnEarlierRunsId)
{
    addDevices(1);
    ASSERT_TRUE(workdir.dir().mkpath("SQL"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "unreadable-ids");
        db.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(makeRunIdsUnreadable(db));
        db.close();
    }
    QSqlDatabase::removeDatabase("unreadable-ids");
    openHomedWindow();
    setRunParameters(*window, 500, "1", "0", "0", "0");
    // Twice: an id guessed after a failed read would be the same both times.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        click("but_start_measurement");
        ASSERT_EQ(answerer->boxes().size(), attempt);
        const AnsweredBox box = answerer->boxes().last();
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_TRUE(box.text.startsWith(QString::fromUtf8("测量数据无法写入数据库") + workdir.path() +
                                        QString::fromUtf8("/SQL/1208_02_duvadar.db：无法读取已有测量的最大编号（")))
            << box.text.toStdString();
        EXPECT_TRUE(box.text.endsWith(QString::fromUtf8("，测量未开始"))) << box.text.toStdString();
        EXPECT_TRUE(idle());
    }
    EXPECT_TRUE(drive->state().moves.empty());
    EXPECT_TRUE(csvFiles().isEmpty());
    EXPECT_EQ(spectrumRows(), 0);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "unreadable-ids");
    {
        db.setDatabaseName(workdir.path() + "/SQL/1208_02_duvadar.db");
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("SELECT group_concat(measure_id) FROM measure_rows") && q.next());
        EXPECT_EQ(q.value(0).toString(), "4"); // the earlier run alone
        db.close();
    }
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("unreadable-ids");
}

TEST_F(RunIntegrity, ClosingTheWindowMidRunAsksFirstAndStopsTheRunWhenConfirmed)
{
    addDevices(1);
    openHomedWindow();
    setRunParameters(*window, 500, "100", "0", "0", "0");
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kRowStored) >= 1; }, 20000)) << logText().toStdString();

    window->close(); // answered with the box's default: no
    ASSERT_EQ(answerer->boxes().size(), 1);
    EXPECT_EQ(answerer->boxes().first().icon, QMessageBox::Question);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(idle());

    answerer->setPreferredButton(QMessageBox::Yes);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(log.count(kStopped), 1);
    EXPECT_EQ(csvFiles().size(), 1);
    const int stored = log.count(kRowStored);
    ASSERT_TRUE(responsive());
    EXPECT_EQ(spectrumRows(), stored);
}

TEST_F(RunIntegrity, ClosingTheWindowInsideTheAngleEndExportStopsOnceTheFileIsWritten)
{
    addDevices(1);
    openHomedWindow();
    setRunParameters(*window, 500, "1", "1", "-1", "1");
    answerer->setPreferredButton(QMessageBox::Yes);
    bool closed = false;
    QObject::connect(window->runController(), &RunController::stateChanged, window.get(),
                     [&](RunController::State state) {
                         if (state == RunController::State::Exporting && !closed) {
                             closed = true;
                             QTimer::singleShot(0, window.get(), [&] { window->close(); });
                         }
                     });
    click("but_start_measurement");
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(kStopped) == 1; }, 30000)) << logText().toStdString();
    ASSERT_TRUE(responsive());
    EXPECT_FALSE(window->isVisible());
    ASSERT_EQ(answerer->boxes().size(), 1);
    EXPECT_EQ(answerer->boxes().first().icon, QMessageBox::Question);
    EXPECT_TRUE(idle());
    EXPECT_EQ(csvFiles().size(), 1);
    EXPECT_EQ(spectrumRows(), 1);
    EXPECT_EQ(movesAfter(kStopped), 0);
    EXPECT_EQ(drive->state().moves, std::vector<int32_t>({140}));
}

} // namespace
