// Whole runs through the window: emulated spectrometers behind real libusb, the drive
// stand-in on a pseudo-terminal, SQLite and CSV files in a temporary working directory, and
// every box answered by the helper.
#include "drive_standin.h"
#include "mainwindow.h"
#include "runarchive.h"
#include "runexport.h"
#include "messagebox_answerer.h"
#include "test_mainwindow_support.h"
#include "usb_rig.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <QTextStream>

#include <qwt_plot.h>
#include <qwt_scale_div.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <ostream>
#include <string>
#include <memory>

using namespace oradel::run;
using namespace oradel::window;

using namespace std::chrono_literals;
using oradel::sim::DeviceConfig;
using windowtest::child;
using windowtest::setRunParameters;

namespace {

// Ends with a space, so cutting the prefix off a log line leaves only the number, which tests
// compare as text or pass to toInt.
const QString kProcessedPrefix = QString::fromUtf8("接收到处理后的数据，数据长度： ");

// Matched against only the first line of each box, because the real text goes on with lines naming
// the result folder and the database.
const AnsweredBox kRunOver{QMessageBox::Information, QString::fromUtf8("提示"), QString::fromUtf8("所有转动测量完成")};

struct SpectrumRow
{
    int measureId = 0;
    int measureIndex = 0;
    // Both sizes come from SQL length(), so they count bytes, not points. At the expected 8 bytes
    // a point, a spectrum of 1988 points gives 15904.
    int wavelengthBytes = 0;
    int intensityBytes = 0;
};

// Reads the database the window wrote, on a connection of its own.
class DatabaseReader
{
public:
    explicit DatabaseReader(const QString &path)
    {
        // The local handle ends with the constructor, but the connection stays registered under
        // kName and the query methods fetch it again by that name. A failed open is only recorded,
        // so tests assert isOpen() before reading.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", kName);
        db.setDatabaseName(path);
        m_open = db.open();
    }
    // Qt wants no QSqlDatabase or QSqlQuery still using a connection when it is removed. The
    // methods keep theirs in locals and return plain copies, so none outlives the call.
    ~DatabaseReader() { QSqlDatabase::removeDatabase(kName); }

    bool isOpen() const { return m_open; }

    QVector<QVector<int>> measureRows() const
    {
        QVector<QVector<int>> rows;
        QSqlQuery q(QSqlDatabase::database(kName));
        q.exec("SELECT measure_id, collections_count, delay_time, integration_time, rotation_angle, current_angle "
               "FROM measure ORDER BY measure_id");
        // next() returns false after a failed query as well as after the last row, so an SQL error
        // shows up in the tests as an empty result.
        while (q.next()) {
            QVector<int> row;
            for (int i = 0; i < 6; ++i)
                row << q.value(i).toInt();
            rows << row;
        }
        return rows;
    }

    // Ordered by spectrometer_id so that row i can be paired with the i-th processed length in the
    // log.
    QVector<SpectrumRow> spectrumRows() const
    {
        QVector<SpectrumRow> rows;
        QSqlQuery q(QSqlDatabase::database(kName));
        q.exec("SELECT measure_id, measure_index, length(wavelength), length(intensity) FROM spectrometer "
               "ORDER BY spectrometer_id");
        while (q.next())
            rows.push_back({q.value(0).toInt(), q.value(1).toInt(), q.value(2).toInt(), q.value(3).toInt()});
        return rows;
    }

    // Each acquisition's stored angle and drive position in a run, in the order taken.
    std::vector<std::pair<double, int>> acquisitionPlaces(int measureId) const
    {
        std::vector<std::pair<double, int>> places;
        QSqlQuery q(QSqlDatabase::database(kName));
        // Prepared with a placeholder so one run can be picked out of a database holding several;
        // the run's measure_id is bound on the next line.
        q.prepare("SELECT angle, position FROM acquisition WHERE measure_id = ? ORDER BY spectrometer_id");
        q.addBindValue(measureId);
        q.exec();
        while (q.next())
            places.emplace_back(q.value(0).toDouble(), q.value(1).toInt());
        return places;
    }

private:
    // A single fixed name allows one reader at a time. A test that reads in a loop must let each
    // reader go out of scope before making the next.
    static constexpr const char *kName = "window-test-reader";
    bool m_open = false;
};

// User plus system CPU time of the calling thread alone, so work done by other threads does not
// count. Only the difference between two calls on the same thread means anything. RUSAGE_THREAD is
// specific to Linux.
double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    // Dividing by the floating-point 1e6 keeps the microseconds: 1 s and 250000 µs give 1.25.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Tests add their devices first, then open the homed window, set the parameters and start. The
// models stay in the fixture so that the commands each device received can be checked after the
// run.
class WindowRun : public windowtest::RigWindowTest
{
protected:
    void addDevices(const std::vector<DeviceConfig> &configs)
    {
        // Each device gets an address of its own, counted up from 2: three configurations take 2,
        // 3 and 4.
        uint8_t address = 2;
        for (const DeviceConfig &config : configs)
            models.push_back(usb->addDevice(config, 1, address++));
    }

    // The exposure and averaging every acquisition set on every device, in order.
    void expectEveryAcquisitionSet(uint32_t exposureUs, uint32_t averaging, size_t acquisitions) const
    {
        using oradel::sim::ReceivedCommand;
        namespace cmd = oradel::sim::cmd;
        // Whole lists are compared, so a missing or extra command fails just as a wrong value
        // does. For (1000, 1, 10) each device must have received ten exposures of 1000 and ten
        // averagings of 1.
        for (const auto &model : models) {
            SCOPED_TRACE(model->config().serial);
            std::vector<uint32_t> exposures, averagings;
            for (const ReceivedCommand &c : model->commandsWithCode(cmd::SET_EXPOSURE))
                exposures.push_back(c.parameter());
            for (const ReceivedCommand &c : model->commandsWithCode(cmd::SET_AVERAGING))
                averagings.push_back(c.parameter());
            // Parentheses are needed here: with braces the vector would hold the two numbers
            // themselves instead of repeating one of them.
            EXPECT_EQ(exposures, std::vector<uint32_t>(acquisitions, exposureUs));
            EXPECT_EQ(averagings, std::vector<uint32_t>(acquisitions, averaging));
        }
    }

    // The end of a run is recognised by its box. Before a second run the answerer must be cleared,
    // or the box of the first would already satisfy the wait. A failed assertion returns only from
    // this helper, and the calling test goes on to its own checks.
    void startAndWaitForTheEnd(int timeoutMs = 90000)
    {
        click("but_start_measurement");
        ASSERT_TRUE(answerer->waitForBoxes(1, timeoutMs)) << log.lines().join('\n').toStdString();
    }

    // Collects from everything logged so far, so after several runs in one test the lengths of the
    // earlier ones are still included.
    QStringList processedLengths() const
    {
        QStringList lengths;
        for (const QString &line : log.lines())
            if (line.startsWith(kProcessedPrefix))
                lengths << line.mid(kProcessedPrefix.size());
        return lengths;
    }

    // Sorted by name, which the tests rely on to give the files in the order the angles were
    // measured. A folder that does not exist yields an empty list.
    QStringList csvFiles() const
    {
        return QDir(workdir.path() + "/csv").entryList({"*.csv"}, QDir::Files, QDir::Name);
    }

    std::vector<std::shared_ptr<oradel::sim::FirmwareModel>> models;
};

// Five angles from -1° to 1° with two acquisitions at each make ten spectra. The same ten are then
// followed through the log, the devices' commands, the database and the CSV files, with the logged
// lengths as the common reference.
TEST_F(WindowRun, SweepsFromElevationToDepressionStoringEveryAcquisitionAndOneCsvPerAngle)
{
    addDevices(oradel::sim::standardChannelConfigs(3));
    openHomedWindow();
    // The arguments are the exposure in µs, the acquisitions per angle, the step, the first angle
    // and the last.
    setRunParameters(*window, 1000, "2", "0.5°", "-1°", "1°");
    startAndWaitForTheEnd();

    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>({kRunOver}));
    // The box's further lines say where the results went.
    const QStringList endLines = answerer->boxes().first().text.split(QLatin1Char('\n'));
    ASSERT_EQ(endLines.size(), 3);
    EXPECT_TRUE(endLines[1].startsWith(QString::fromUtf8("CSV文件目录：")));
    // section() from field 1 on returns everything after the first full-width colon, so the rest
    // of the path stays whole. The folder named must really hold one file for each of the five
    // angles.
    EXPECT_EQ(QDir(endLines[1].section(QString::fromUtf8("："), 1)).entryList({"*.csv"}, QDir::Files).size(), 5);
    EXPECT_TRUE(endLines[2].startsWith(QString::fromUtf8("数据库：")));
    EXPECT_TRUE(QFileInfo(endLines[2].section(QString::fromUtf8("："), 1)).isFile());
    EXPECT_EQ(child<QLabel>(*window, "la_spectrometer")->text(), QString::fromUtf8("连接成功"));
    // The drive counts ten positions to a degree with 0° at 150, so -1° is 140 and each step of
    // 0.5° adds 5.
    EXPECT_EQ(drive.state().moves, std::vector<int32_t>({140, 145, 150, 155, 160}));
    EXPECT_EQ(child<QLabel>(*window, "la_current_angle")->text(), QString::fromUtf8("1°"));
    EXPECT_EQ(log.count(QString::fromUtf8("单次转动测量完成，所有转动测量完成")), 1);
    // The logged count starts again at 0 for each angle, so 0 and 1 must each appear five times.
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("定时器超时处理函数，当前采集次数： 0 ，总采集次数： 2")), 5);
    EXPECT_EQ(log.countStartingWith(QString::fromUtf8("定时器超时处理函数，当前采集次数： 1 ，总采集次数： 2")), 5);
    // Each acquisition exposes for the integration time, without averaging.
    expectEveryAcquisitionSet(1000, 1, 10);

    // Every acquisition is one spectrum stitched from the three channels; where the channels
    // are joined depends on their noise, so the lengths differ a little.
    const QStringList lengths = processedLengths();
    ASSERT_EQ(lengths.size(), 10);
    // A trimmed channel gives 1988 points, so two of them could not exceed 4096. A greater length
    // shows that all three channels are in the spectrum.
    for (const QString &length : lengths)
        EXPECT_GT(length.toInt(), 2 * 2048);

    DatabaseReader db(workdir.path() + "/SQL/1208_02_duvadar.db");
    ASSERT_TRUE(db.isOpen());
    // The step of 0.5° is expected as 0 in the fifth column, because the run row holds whole
    // degrees.
    EXPECT_EQ(db.measureRows(), QVector<QVector<int>>({{1, 2, 0, 1000, 0, 0}}));
    const QVector<SpectrumRow> rows = db.spectrumRows();
    ASSERT_EQ(rows.size(), 10);
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].measureId, 1) << i;
        // The index starts again at each angle: rows 0 to 3 carry 1, 2, 1, 2.
        EXPECT_EQ(rows[i].measureIndex, i % 2 + 1) << i;
        EXPECT_EQ(rows[i].wavelengthBytes, 8 * lengths[i].toInt()) << i;
        EXPECT_EQ(rows[i].intensityBytes, 8 * lengths[i].toInt()) << i;
    }

    const QStringList files = csvFiles();
    ASSERT_EQ(files.size(), 5);
    // Each file names its own angle (-1°, -0.5°, 0°, 0.5°, 1°), truncated as the run row's is.
    const char *const linePrefixes[] = {"2,0,1000,0,-1,", "2,0,1000,0,0,", "2,0,1000,0,0,", "2,0,1000,0,0,",
                                        "2,0,1000,0,1,"};
    for (int angle = 0; angle < files.size(); ++angle) {
        const QString &name = files[angle];
        SCOPED_TRACE(name.toStdString());
        QFile file(workdir.path() + "/csv/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        // The file opens with the three-byte UTF-8 byte order mark, which is skipped below so that
        // the header compares cleanly.
        EXPECT_TRUE(content.startsWith("\xEF\xBB\xBF"));
        // The line end after the last row makes split() return an empty final element, so 5000
        // points give 5002 elements with the header.
        const QList<QByteArray> lines = content.mid(3).split('\n');
        // Header, one line per wavelength of the angle's first acquisition (stitching may keep
        // another number of points at each acquisition), nothing after the last line end.
        ASSERT_EQ(lines.size(), lengths[2 * angle].toInt() + 2);
        EXPECT_EQ(lines[0], "collections,delayTime,integrationTime,steppingAngle,currentAngle,wavelength,"
                            "intensity_1,intensity_2,");
        // The bounds leave out the header and the empty last element. ASSERT stops at the first
        // bad line instead of reporting thousands.
        for (int i = 1; i + 1 < lines.size(); ++i)
            ASSERT_TRUE(lines[i].startsWith(linePrefixes[angle])) << i << ": " << lines[i].toStdString();
        // A data line has eight values and seven commas, whereas the header also ends in a comma
        // and so has eight.
        EXPECT_EQ(lines[1].count(','), 7);
        EXPECT_TRUE(lines.last().isEmpty());
    }
}

// Whole degrees are used so that truncation cannot make two angles look alike, as it does for
// -0.5°, 0° and 0.5° in the sweep above.
TEST_F(WindowRun, EachAnglesCsvFileCarriesThatAngle)
{
    addDevices(oradel::sim::standardChannelConfigs(1));
    openHomedWindow();
    setRunParameters(*window, 500, "1", "1°", "0°", "2°");
    startAndWaitForTheEnd();
    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>({kRunOver}));

    QStringList angles;
    for (const QString &name : csvFiles()) {
        QFile file(workdir.path() + "/csv/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().mid(3).split('\n');
        // At least the header, one data line and the empty element after the last line end, so
        // that lines[1] is a real row.
        ASSERT_GT(lines.size(), 2);
        // Every line of a file names the same angle.
        const QByteArray angle = lines[1].split(',').value(4);
        for (int i = 1; i + 1 < lines.size(); ++i)
            ASSERT_EQ(lines[i].split(',').value(4), angle) << name.toStdString() << " line " << i;
        angles << QString::fromLatin1(angle);
    }
    EXPECT_EQ(angles, QStringList({"0", "1", "2"}));
}

TEST_F(WindowRun, TheSampleAndNoteAreLockedDuringTheRunStoredWithItAndShownInTheEndBox)
{
    addDevices(oradel::sim::standardChannelConfigs(2));
    openHomedWindow();
    auto *sample = child<QLineEdit>(*window, "le_sample");
    auto *note = child<QLineEdit>(*window, "le_note");
    // Typed as an input method delivers Chinese text: QTest's key clicks take Latin-1 only.
    sample->insert(QString::fromUtf8(" 铝合金 7075 "));
    note->insert(QString::fromUtf8("抛光后"));
    // Equal limits and a step of 0 keep the run to one angle with two acquisitions.
    setRunParameters(*window, 500, "2", "0", "0°", "0°");
    bool lockedWhileRunning = false;
    // The fields are sampled from inside the run, since by the time the end box has been answered
    // they are enabled again. The second run below fires this too, after the flag has been
    // checked.
    QObject::connect(window->runController(), &RunController::acquisitionStarted, window.get(), [&] {
        lockedWhileRunning = !sample->isEnabled() && !note->isEnabled();
    });
    startAndWaitForTheEnd();
    EXPECT_TRUE(lockedWhileRunning);
    EXPECT_TRUE(sample->isEnabled() && note->isEnabled());

    // The usual three lines, then what the operator gave (trimmed).
    ASSERT_EQ(answerer->boxes().size(), 1);
    const QStringList lines = answerer->boxes().first().text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4) << answerer->boxes().first().text.toStdString();
    EXPECT_EQ(lines[0], QString::fromUtf8("所有转动测量完成"));
    EXPECT_EQ(lines[3], QString::fromUtf8("样品名称：铝合金 7075，备注：抛光后"));

    // Stored with the run, with each spectrometer's calibration state as the status shows it.
    oradel::storage::RunArchive archive(workdir.path() + "/SQL/1208_02_duvadar.db");
    const auto runs = archive.runs();
    // Stops the test before the result is dereferenced if the archive could not be read.
    ASSERT_TRUE(runs) << archive.errorText().toStdString();
    ASSERT_EQ(runs->size(), 1);
    EXPECT_EQ(runs->first().sample, QString::fromUtf8("铝合金 7075"));
    EXPECT_EQ(runs->first().note, QString::fromUtf8("抛光后"));
    QStringList states;
    for (const auto &[serial, calibration] : runs->first().calibrations)
        states << serial + QString::fromUtf8("：") + calibration;
    EXPECT_EQ(states.size(), 2);
    // The stored states are joined in the archive's order, so serials, wording and order must all
    // agree with the tool tip.
    EXPECT_EQ(states.join('\n'), child<QLabel>(*window, "la_spectrometer")->toolTip());

    // And in the run's export.
    const oradel::storage::RunExport::Result exported =
        oradel::storage::RunExport::writeRun(archive, runs->first(), workdir.path());
    ASSERT_EQ(exported.outcome, oradel::storage::RunExport::Outcome::Done) << exported.error.toStdString();
    QFile json(exported.folder + "/run.json");
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    const QJsonObject run = QJsonDocument::fromJson(json.readAll()).object()["run"].toObject();
    EXPECT_EQ(run["sample"].toString(), QString::fromUtf8("铝合金 7075"));
    EXPECT_EQ(run["note"].toString(), QString::fromUtf8("抛光后"));

    // Without them the box keeps its three lines.
    answerer->clear();
    sample->clear();
    note->clear();
    // The answerer was cleared above, so first() below is the box of this second run.
    startAndWaitForTheEnd();
    EXPECT_EQ(answerer->boxes().first().text.split(QLatin1Char('\n')).size(), 3);
}

// A step that does not divide the range: the last move is shortened to stop on the limit.
TEST_F(WindowRun, AStepThatDoesNotDivideTheRangeStopsTheLastMoveOnTheLimit)
{
    addDevices(oradel::sim::standardChannelConfigs(1));
    openHomedWindow();
    setRunParameters(*window, 500, "1", "0.7°", "-1°", "1°");
    startAndWaitForTheEnd();

    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>({kRunOver}));
    // -1°, -0.3°, 0.4°, then 1° instead of 1.1°.
    EXPECT_EQ(drive.state().moves, std::vector<int32_t>({140, 147, 154, 160}));
    EXPECT_EQ(child<QLabel>(*window, "la_current_angle")->text(), QString::fromUtf8("1°"));
    EXPECT_EQ(log.count(QString::fromUtf8("单次转动测量完成，所有转动测量完成")), 1);
    // A single channel has nothing to be stitched to, so its length is exact: 2048 points less 30
    // trimmed at each end.
    EXPECT_EQ(processedLengths(), QStringList({"1988", "1988", "1988", "1988"}));
    EXPECT_EQ(csvFiles().size(), 4);
    expectEveryAcquisitionSet(500, 1, 4);

    DatabaseReader db(workdir.path() + "/SQL/1208_02_duvadar.db");
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(db.measureRows(), QVector<QVector<int>>({{1, 1, 0, 500, 0, 0}}));
    EXPECT_EQ(db.spectrumRows().size(), 4);
}

// Positions are a tenth of a degree apart, so some angles asked for cannot be reached. In these
// cases the fraction of a position is dropped: -0.85° would be 141.5 and goes to 141, and -0.95°
// would be 140.5 and goes to 140. Drive, label and database must all show the angle reached.
TEST_F(WindowRun, AnAngleBetweenTwoDrivePositionsIsStoredAsThePositionTheTubeWasSentTo)
{
    addDevices(oradel::sim::standardChannelConfigs(1));
    openHomedWindow();
    const struct {
        const char *step, *elevation, *depression;
        std::vector<int32_t> moves;
        std::vector<double> angles;
        const char *shownAtTheEnd;
    } cases[] = {
        // -1°, -0.85°, -0.7°: the middle one goes to position 141, which is -0.9°.
        {"0.15°", "-1°", "-0.7°", {140, 141, 143}, {-1, -0.9, -0.7}, "-0.7°"},
        {"0.1°", "-0.95°", "-0.75°", {140, 141, 142}, {-1, -0.9, -0.8}, "-0.8°"},
    };
    // The drive's list of moves keeps growing over both cases, so only the part added by the
    // current run is compared.
    size_t movesBefore = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(testing::Message() << c.elevation << " to " << c.depression << " by " << c.step);
        answerer->clear();
        setRunParameters(*window, 500, "1", c.step, c.elevation, c.depression);
        startAndWaitForTheEnd();
        EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>({kRunOver}));
        const std::vector<int32_t> moves = drive.state().moves;
        // Guards the iterator arithmetic below, which would run past the end if the list had
        // become shorter.
        ASSERT_GE(moves.size(), movesBefore);
        EXPECT_EQ(std::vector<int32_t>(moves.begin() + static_cast<long>(movesBefore), moves.end()), c.moves);
        movesBefore = moves.size();
        EXPECT_EQ(child<QLabel>(*window, "la_current_angle")->text(), QString::fromUtf8(c.shownAtTheEnd));

        DatabaseReader db(workdir.path() + "/SQL/1208_02_duvadar.db");
        ASSERT_TRUE(db.isOpen());
        // Both runs go into the same database and are numbered from 1, so case i is run i + 1.
        const auto places = db.acquisitionPlaces(static_cast<int>(i) + 1);
        ASSERT_EQ(places.size(), c.moves.size());
        for (size_t j = 0; j < places.size(); ++j) {
            EXPECT_EQ(places[j].second, c.moves[j]) << j;
            // Compared without a tolerance: the stored value must be the very double the literal
            // gives, -0.9 and not the requested -0.85.
            EXPECT_EQ(places[j].first, c.angles[j]) << j;
        }
    }
}

// The first angle of -2.5° is position 125. Without a step the drive makes that one move, and the
// limit of 1° is never approached.
TEST_F(WindowRun, AStepOfZeroEndsTheRunAfterTheFirstAngle)
{
    addDevices(oradel::sim::standardChannelConfigs(1));
    openHomedWindow();
    setRunParameters(*window, 500, "1", "0", "-2.5°", "1°");
    startAndWaitForTheEnd();

    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>({kRunOver}));
    // The log tells the two endings apart, while the box shown to the operator is the same for
    // both.
    EXPECT_EQ(log.count(QString::fromUtf8("单次转动测量完成，步进角度为0，镜筒不再转动测量完成")), 1);
    EXPECT_EQ(log.count(QString::fromUtf8("单次转动测量完成，所有转动测量完成")), 0);
    EXPECT_EQ(drive.state().moves, std::vector<int32_t>({125}));
    EXPECT_EQ(csvFiles().size(), 1);
    EXPECT_EQ(processedLengths(), QStringList({"1988"}));
}

// The ranges overlap between 400 and 420 nm, where the channels can be joined.
TEST_F(WindowRun, TwoDevicesWithNonNumericSerialsAreKeptApartAndStitchedTogether)
{
    addDevices({oradel::sim::makeDeviceConfig("ABC-1", 180, 420), oradel::sim::makeDeviceConfig("XYZ-2", 400, 650)});
    openHomedWindow();
    EXPECT_EQ(log.count(QString::fromUtf8("检测到设备： 2")), 1);
    setRunParameters(*window, 500, "1", "0", "0", "0");
    startAndWaitForTheEnd();

    const QStringList lengths = processedLengths();
    ASSERT_EQ(lengths.size(), 1);
    EXPECT_GT(lengths.first().toInt(), 2048); // both channels stitched
    auto *plot = window->findChild<QwtPlot *>();
    ASSERT_NE(plot, nullptr);
    const QwtScaleDiv &x = plot->axisScaleDiv(QwtPlot::xBottom);
    // Below 400 nm only the first device has data and above 420 nm only the second, so an axis
    // reaching past both values shows that neither was dropped.
    EXPECT_LT(x.lowerBound(), 400);
    EXPECT_GT(x.upperBound(), 420);
}

// With two devices a set needs a spectrum from each, so the lone one produces no processed line.
// The run that follows must still give exactly one stitched spectrum.
TEST_F(WindowRun, ASpectrumLeftOverFromAFailedAcquisitionDoesNotShiftTheNextSet)
{
    addDevices(oradel::sim::standardChannelConfigs(2));
    openHomedWindow();
    // One device's spectrum of an acquisition whose other spectrum never came.
    QVector<float> wavelengths;
    QVector<float> intensities;
    for (int i = 0; i < 300; ++i) {
        wavelengths << 200.0f + i;
        intensities << 100.0f;
    }
    window->onReceiveSpecData("2411001", wavelengths, intensities);
    EXPECT_TRUE(processedLengths().isEmpty());

    setRunParameters(*window, 500, "1", "0", "0", "0");
    startAndWaitForTheEnd();
    EXPECT_EQ(windowtest::firstLines(answerer->boxes()), QVector<AnsweredBox>({kRunOver}));
    const QStringList lengths = processedLengths();
    ASSERT_EQ(lengths.size(), 1);
    EXPECT_GT(lengths.first().toInt(), 2048); // both channels stitched
}

struct ListLengths
{
    int wavelengths, intensities;
};

// GoogleTest finds this overload through the argument's namespace and uses it to print the
// parameter in failure messages.
void PrintTo(const ListLengths &lengths, std::ostream *os)
{
    *os << lengths.wavelengths << " wavelengths and " << lengths.intensities << " intensities";
}

// One case per process: the window keeps every set of an acquisition until the next one starts.
class IntensityListCut : public WindowRun, public ::testing::WithParamInterface<ListLengths>
{
};

// With one device the injected lists complete the set by themselves. Lists of 400 and 300 points
// are cut to 300, and trimming leaves 240.
TEST_P(IntensityListCut, ASpectrumIsProcessedOverTheShorterOfItsTwoLists)
{
    addDevices(oradel::sim::standardChannelConfigs(1));
    openHomedWindow();
    // An acquisition of 0.1 s: the list arrives while the run waits for the device's own spectrum.
    setRunParameters(*window, 99999, "1", "0", "0", "0");
    // Started directly rather than through startAndWaitForTheEnd(), because the spectrum has to be
    // injected while the run is still under way.
    click("but_start_measurement");
    // The lists must not be sent earlier, since a starting run discards spectra left over from
    // before it.
    ASSERT_TRUE(windowtest::waitUntil(
        [&] { return window->runController()->state() == RunController::State::Acquiring; }, 20000));
    QVector<float> wavelengths;
    QVector<float> intensities;
    for (int i = 0; i < GetParam().wavelengths; ++i)
        wavelengths << 300.0f + 0.5f * i;
    for (int i = 0; i < GetParam().intensities; ++i)
        intensities << 50.0f + (i % 7);
    window->onReceiveSpecData("2411001", wavelengths, intensities);
    const int common = std::min(GetParam().wavelengths, GetParam().intensities);
    // 30 points are trimmed from each end of a channel.
    EXPECT_EQ(processedLengths(), QStringList({QString::number(common - 60)}));
}

// Each list is the shorter one once, and the third case has them equal, where nothing is cut
// before the trimming.
INSTANTIATE_TEST_SUITE_P(Lengths, IntensityListCut,
                         ::testing::Values(ListLengths{400, 300}, ListLengths{300, 400}, ListLengths{400, 400}),
                         [](const ::testing::TestParamInfo<ListLengths> &info) {
                             // Gives names such as 400Wavelengths300Intensities; GoogleTest
                             // accepts only letters, digits and underscores here.
                             return std::to_string(info.param.wavelengths) + "Wavelengths" +
                                    std::to_string(info.param.intensities) + "Intensities";
                         });

// Waiting for the spectra of an acquisition must leave the GUI thread idle; a timer polling
// at full speed would use it all. Not a speed measurement: the bound is a quarter of the time.
TEST_F(WindowRun, TheGuiThreadIdlesWhileAnAcquisitionIsUnderWay)
{
    addDevices(oradel::sim::standardChannelConfigs(3));
    openHomedWindow();
    // One second of exposure: beyond what the form offers, so the test widens the spin box.
    child<QSpinBox>(*window, "sb_duration_integral")->setMaximum(2000000);
    // Set after the maximum was raised, because QSpinBox clamps a value to its range.
    setRunParameters(*window, 1000000, "1", "0", "0", "0");
    click("but_start_measurement");
    const QString started = QString::fromUtf8("初始化测量数据成功，开启测量");
    // Measuring begins only once the run has reported its start, so the cost of setting it up is
    // left out.
    ASSERT_TRUE(windowtest::waitUntil([&] { return log.count(started) == 1; }, 10000));
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuSeconds();
    ASSERT_TRUE(
        windowtest::waitUntil([&] { return log.count(QString::fromUtf8("光谱仪数据接收")) >= 1; }, 15000));
    // The test body runs on the GUI thread, so the polling done by waitUntil() is included in this
    // figure.
    const double cpu = threadCpuSeconds() - cpuStart;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    RecordProperty("gui_thread_cpu_ms", static_cast<int>(cpu * 1000));
    RecordProperty("wall_ms", static_cast<int>(wall * 1000));
    std::printf("GUI thread while waiting for spectra: %.1f ms CPU in %.1f ms\n", cpu * 1000, wall * 1000);
    // Shows that the interval really covered a good part of the exposure; over a very short wait
    // the ratio below would say little. With 1.2 s of waiting, the bound is 0.3 s of CPU time.
    EXPECT_GT(wall, 0.5);
    EXPECT_LT(cpu, 0.25 * wall);
    // Lets the run finish and its box be answered before the fixture is torn down.
    ASSERT_TRUE(answerer->waitForBoxes(1, 15000));
}

} // namespace
