#include "csvexport.h"
#include "measurementstore.h"
#include "recording_progress.h"
#include "storage_fixture.h"

#include <QFileInfo>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <optional>
#include <vector>

using namespace oradel::storage;

namespace {

const QByteArray BOM("\xEF\xBB\xBF");
const QByteArray HEADER("collections,delayTime,integrationTime,steppingAngle,currentAngle,wavelength,");
const QDateTime WRITTEN_AT(QDate(2024, 3, 15), QTime(14, 25, 30));
const QString FIRST_FILE = QStringLiteral("csv/20240315_142530.csv");

struct StoredSpectrum
{
    int measureIndex;
    std::vector<double> wavelengths;
    std::vector<double> intensities;
};

struct CsvCase
{
    const char *name;
    int collections;
    std::vector<StoredSpectrum> rows; // in the order they are stored
    QByteArray body;                  // the file after its byte order mark
    int wavelengthCount;              // as reported in the read-back log line
    int acquisitionCount;
};

void PrintTo(const CsvCase &c, std::ostream *os) { *os << c.name; }

// The file of every spectrum row of the run, per acquisition number the one stored last.
QString exportWholeRun(qint64 runId)
{
    QString error;
    bool complete = false;
    return CsvExport::saveLocalStorage(runId, 0, WRITTEN_AT, &error, &complete);
}

class CsvContentTest : public StorageTest, public ::testing::WithParamInterface<CsvCase>
{
};

TEST_P(CsvContentTest, RunIsWrittenAsItWasStored)
{
    const CsvCase &c = GetParam();
    // An older run whose rows must not leak into the file.
    ASSERT_TRUE(startRun(9, 8, 7, 6.0, 5.0));
    ASSERT_TRUE(store(1, {100.0, 101.0, 102.0}, {-1.0, -1.0, -1.0}));

    ASSERT_TRUE(startRun(c.collections, 0, 53, 1.0, 0.0));
    for (const StoredSpectrum &row : c.rows)
        ASSERT_TRUE(store(row.measureIndex, row.wavelengths, row.intensities));
    LogCapture::lines().clear();

    EXPECT_EQ(exportWholeRun(m_runId), workPath(FIRST_FILE));
    EXPECT_EQ(readAll(FIRST_FILE), BOM + c.body);
    EXPECT_TRUE(logHasInOrder(
        logLines(),
        {literal(QStringLiteral("保存数据到本地功能触发")),
         literal(QStringLiteral("获取当前测量的光谱数据成功,采集总次数： %1 延时时间： 0 积分时间： 53 转动角度： 1 "
                                "当前角度： 0 vecSpectrum_wavelength.size(): %2 mapSpectrum_intensity.size(): %3")
                     .arg(c.collections)
                     .arg(c.wavelengthCount)
                     .arg(c.acquisitionCount))}));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CsvContentTest,
    ::testing::Values(
        // A missing acquisition and a short intensity array read as 0.
        CsvCase{"TwoOfThreeAcquisitions", 3,
                {{1, {200.5, 201}, {10, 11}}, {2, {200.5, 201}, {20}}},
                HEADER + "intensity_1,intensity_2,intensity_3,\n"
                         "3,0,53,1,0,200.5,10,20,0\n"
                         "3,0,53,1,0,201,11,0,0\n",
                2, 2},
        CsvCase{"NoAcquisitionsPerAngle", 0,
                {{1, {200.5, 201}, {10, 11}}},
                HEADER + "\n"
                         "0,0,53,1,0,200.5\n"
                         "0,0,53,1,0,201\n",
                2, 1},
        CsvCase{"EmptyWavelengthArray", 2,
                {{1, {}, {}}, {2, {}, {}}},
                HEADER + "intensity_1,intensity_2,\n", 0, 2},
        // Per acquisition the arrays stored last (the later angle), with their own wavelengths.
        CsvCase{"SecondAngleReplacesFirst", 2,
                {{1, {300, 301}, {1, 2}}, {2, {300, 301}, {3, 4}}, {1, {310, 311}, {5, 6}}, {2, {310, 311}, {7, 8}}},
                HEADER + "intensity_1,intensity_2,\n"
                         "2,0,53,1,0,310,5,7\n"
                         "2,0,53,1,0,311,6,8\n",
                2, 2},
        // Stitching kept other points in the second acquisition: its values stay at their wavelengths.
        CsvCase{"AcquisitionsStitchedOnDifferentGrids", 2,
                {{1, {200.5, 201, 202}, {10, 11, 12}}, {2, {200, 200.5, 202}, {19, 20, 22}}},
                HEADER + "intensity_1,intensity_2,\n"
                         "2,0,53,1,0,200.5,10,20\n"
                         "2,0,53,1,0,201,11,0\n"
                         "2,0,53,1,0,202,12,22\n",
                3, 2},
        CsvCase{"NumberFormats", 1,
                {{1,
                  {65535, 1234567, 0.00001, 0.0001, 123456, 999999.5, -2.5, 1e21},
                  {1e-300, 0.1 + 0.2, 100000, 1000000, 3, 0, -0.000123456789, 1.5e-5}}},
                HEADER + "intensity_1,\n"
                         "1,0,53,1,0,65535,1e-300\n"
                         "1,0,53,1,0,1.23457e+06,0.3\n"
                         "1,0,53,1,0,1e-05,100000\n"
                         "1,0,53,1,0,0.0001,1e+06\n"
                         "1,0,53,1,0,123456,3\n"
                         "1,0,53,1,0,1e+06,0\n"
                         "1,0,53,1,0,-2.5,-0.000123457\n"
                         "1,0,53,1,0,1e+21,1.5e-05\n",
                8, 1}),
    [](const auto &info) { return std::string(info.param.name); });

using CsvExportTest = StorageTest;

TEST_F(CsvExportTest, FilesWrittenWithinOneSecondAllStay)
{
    ASSERT_TRUE(startRun(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(store(1, {200.5}, {10}));
    const QByteArray firstAngle = BOM + HEADER + "intensity_1,\n1,0,53,1,0,200.5,10\n";

    EXPECT_EQ(exportWholeRun(m_runId), workPath(FIRST_FILE));
    ASSERT_TRUE(store(1, {200.5}, {20}));
    EXPECT_EQ(exportWholeRun(m_runId), workPath(QStringLiteral("csv/20240315_142530_2.csv")));
    EXPECT_EQ(exportWholeRun(m_runId), workPath(QStringLiteral("csv/20240315_142530_3.csv")));

    EXPECT_EQ(readAll(FIRST_FILE), firstAngle);
    EXPECT_EQ(readAll(QStringLiteral("csv/20240315_142530_2.csv")), BOM + HEADER + "intensity_1,\n1,0,53,1,0,200.5,20\n");
    EXPECT_EQ(QDir(QStringLiteral("csv")).entryList(QDir::Files).size(), 3);
}

void expectNoRunToExport(qint64 runId)
{
    LogCapture::lines().clear();
    EXPECT_TRUE(exportWholeRun(runId).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("csv")));
    EXPECT_TRUE(logHasInOrder(LogCapture::lines(), {literal(QStringLiteral("保存数据到本地功能触发")),
                                                    literal(QStringLiteral("获取当前测量的基本数据失败"))}));
    EXPECT_TRUE(LogCapture::lines().filter(QStringLiteral("获取当前测量的光谱数据成功")).isEmpty());
}

TEST_F(CsvExportTest, SpectraWithoutARunWriteNoFile)
{
    ASSERT_TRUE(store(1, {200.0}, {1.0}));
    expectNoRunToExport(m_runId);
}

TEST_F(CsvExportTest, UnreadableDatabaseWritesNoFile)
{
    ASSERT_TRUE(writeFile(QStringLiteral("SQL"), "a file where the folder belongs"));
    expectNoRunToExport(m_runId);
}

TEST_F(CsvExportTest, UnwritableCsvFolderIsLogged)
{
    ASSERT_TRUE(startRun(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(writeFile(QStringLiteral("csv"), "a file where the folder belongs"));
    LogCapture::lines().clear();

    EXPECT_TRUE(exportWholeRun(m_runId).isEmpty());
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("无法打开CSV文件进行写入"))}));
    EXPECT_EQ(readAll(QStringLiteral("csv")), QByteArray("a file where the folder belongs"));
}

TEST_F(CsvExportTest, CancelledExportKeepsTheLinesWrittenSoFar)
{
    const int points = 10;
    std::vector<double> wavelengths;
    for (int i = 0; i < points; ++i)
        wavelengths.push_back(200 + i);
    ASSERT_TRUE(startRun(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(store(1, wavelengths, std::vector<double>(points, 7.0)));

    RecordingProgress progress(30); // the operator presses cancel at 30 %
    QString error;
    bool complete = true;
    EXPECT_EQ(CsvExport::saveLocalStorage(m_runId, 0, WRITTEN_AT, &error, &complete, &progress),
              workPath(FIRST_FILE));
    EXPECT_FALSE(complete);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(progress.ranges, (std::vector<std::pair<int, int>>{{0, 100}}));
    EXPECT_EQ(progress.values, (std::vector<int>{0, 10, 20, 30}));

    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("取消导出数据"))}));
    EXPECT_EQ(readAll(FIRST_FILE), BOM + HEADER + "intensity_1,\n1,0,53,1,0,200,7\n1,0,53,1,0,201,7\n1,0,53,1,0,202,7\n");
    EXPECT_EQ(QDir(QStringLiteral("csv")).entryList(QDir::Files | QDir::Hidden), QStringList{QFileInfo(FIRST_FILE).fileName()});
}

// Stored spectra of one angle: per acquisition number its wavelengths and intensities.
using Angle = std::vector<StoredSpectrum>;

std::vector<Angle> threeAnglesOfThree()
{
    std::vector<Angle> angles;
    for (int a = 0; a < 3; ++a) {
        Angle angle;
        for (int k = 1; k <= 3; ++k) {
            // Stitching keeps a point more at some acquisitions: the grids differ within an angle too.
            std::vector<double> wavelengths;
            std::vector<double> intensities;
            for (int i = 0; i < 40 + (k == 2 ? 1 : 0); ++i) {
                wavelengths.push_back(180.0 + 0.37 * i + a * 0.001);
                intensities.push_back(1000.0 * a + 100.0 * k + i / 7.0);
            }
            angle.push_back({k, wavelengths, intensities});
        }
        angles.push_back(angle);
    }
    return angles;
}

// Starts over in an empty working directory: no database, no CSV folder.
void forgetStoredFiles()
{
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    ASSERT_TRUE(QDir(QStringLiteral("SQL")).removeRecursively());
    ASSERT_TRUE(QDir(QStringLiteral("csv")).removeRecursively());
}

TEST_F(CsvExportTest, EachAnglesFileIsTheOneTheWholeRunExportWritesAndReadsOnlyThatAngle)
{
    const std::vector<Angle> angles = threeAnglesOfThree();

    // The files the export of a whole run writes when the database holds only that angle.
    std::vector<QByteArray> expected;
    for (const Angle &angle : angles) {
        ASSERT_NO_FATAL_FAILURE(forgetStoredFiles());
        ASSERT_TRUE(startRun(3, 0, 53, 1.0, -2.0));
        for (const StoredSpectrum &row : angle)
            ASSERT_TRUE(store(row.measureIndex, row.wavelengths, row.intensities));
        const QString path = exportWholeRun(m_runId);
        ASSERT_FALSE(path.isEmpty());
        expected.push_back(readAll(path));
    }
    ASSERT_NO_FATAL_FAILURE(forgetStoredFiles());

    // One run over all angles, after an earlier run, each angle exported as it finishes.
    ASSERT_TRUE(startRun(2, 0, 10, 0.0, 0.0));
    ASSERT_TRUE(store(1, {180.0}, {-1.0}));
    qint64 measureId = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, -2.0, &measureId));
    for (std::size_t a = 0; a < angles.size(); ++a) {
        SCOPED_TRACE(a);
        qint64 firstSpectrumId = -1;
        for (const StoredSpectrum &row : angles[a]) {
            qint64 spectrumId = 0;
            ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, row.measureIndex, row.wavelengths, row.intensities,
                                                      &spectrumId, nullptr));
            if (firstSpectrumId < 0)
                firstSpectrumId = spectrumId;
        }
        QString error;
        bool complete = false;
        const QString path = CsvExport::saveLocalStorage(measureId, firstSpectrumId, WRITTEN_AT, &error, &complete);
        ASSERT_FALSE(path.isEmpty()) << error.toStdString();
        EXPECT_TRUE(complete);
        EXPECT_EQ(readAll(path), expected[a]);
        EXPECT_EQ(CsvExport::lastDecodedRowCount(), 3);
    }
    // What the export of the whole run writes after the last angle, reading every row.
    const QString whole = exportWholeRun(measureId);
    EXPECT_EQ(readAll(whole), expected.back());
    EXPECT_EQ(CsvExport::lastDecodedRowCount(), 9);
}

TEST_F(CsvExportTest, PartialAngleHoldsOnlyItsOwnAcquisitions)
{
    qint64 measureId = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, 0.0, &measureId));
    for (int k = 1; k <= 3; ++k)
        ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, k, {200.5, 201}, {10.0 * k, 11.0 * k}, nullptr, nullptr));
    // Stopped after the first acquisition of the second angle.
    qint64 firstSpectrumId = 0;
    ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, 1, {200.5, 201}, {70, 71}, &firstSpectrumId, nullptr));

    bool complete = false;
    const QString path = CsvExport::saveLocalStorage(measureId, firstSpectrumId, WRITTEN_AT, nullptr, &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(readAll(path), BOM + HEADER + "intensity_1,intensity_2,intensity_3,\n"
                                            "3,0,53,1,0,200.5,70,0,0\n"
                                            "3,0,53,1,0,201,71,0,0\n");
    EXPECT_EQ(CsvExport::lastDecodedRowCount(), 1);
}

TEST_F(CsvExportTest, EachAnglesFileNamesItsOwnAngleTruncatedAsTheRunRowIsAndNothingElseChanges)
{
    // The run row holds the angle before the run (5°); the acquisitions hold where the tube was
    // sent. Rows stored without a record keep the run row's angle.
    qint64 measureId = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(2, 0, 53, 1.0, 5.0, &measureId));
    const struct {
        std::optional<double> angle; // nullopt: stored without a record
        const char *prefix;
    } angles[] = {{-1.7, "2,0,53,1,-1,"}, {-0.5, "2,0,53,1,0,"}, {0.5, "2,0,53,1,0,"},
                  {2.0, "2,0,53,1,2,"},  {std::nullopt, "2,0,53,1,5,"}};
    int second = 0;
    for (const auto &a : angles) {
        SCOPED_TRACE(a.prefix);
        qint64 firstSpectrumId = -1;
        for (int index = 1; index <= 2; ++index) {
            AcquisitionRecord record;
            record.angle = a.angle.value_or(0.0);
            qint64 spectrumId = 0;
            ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, index, {200.5, 201}, {1.0 * index, 2.0}, &spectrumId,
                                                      nullptr, a.angle ? &record : nullptr));
            if (firstSpectrumId < 0)
                firstSpectrumId = spectrumId;
        }
        bool complete = false;
        const QString path = CsvExport::saveLocalStorage(measureId, firstSpectrumId, WRITTEN_AT.addSecs(++second),
                                                         nullptr, &complete);
        ASSERT_TRUE(complete);
        const QByteArray prefix(a.prefix);
        EXPECT_EQ(readAll(path), BOM + HEADER + "intensity_1,intensity_2,\n" + prefix + "200.5,1,2\n" + prefix
                                     + "201,2,2\n");
    }
}

// Files may grow to this size only, as on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_previous;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_previousHandler);
    }

private:
    rlimit m_previous{};
    void (*m_previousHandler)(int) = SIG_DFL;
};

TEST_F(CsvExportTest, FileThatCannotBeWrittenIsToldWithItsPathAndReason)
{
    qint64 measureId = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(1, 0, 53, 1.0, 0.0, &measureId));
    std::vector<double> wavelengths;
    for (int i = 0; i < 4000; ++i)
        wavelengths.push_back(200 + 0.01 * i);
    ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, 1, wavelengths, wavelengths, nullptr, nullptr));

    struct Case
    {
        const char *name;
        std::function<QString()> exportRun; // with the fault in place
        bool namesTheFile;                   // else the database
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"a file where the folder belongs",
         [&] {
             writeFile(QStringLiteral("csv"), "a file where the folder belongs");
             QString error;
             bool complete = true;
             EXPECT_TRUE(CsvExport::saveLocalStorage(measureId, 1, WRITTEN_AT, &error, &complete).isEmpty());
             EXPECT_FALSE(complete);
             QFile::remove(QStringLiteral("csv"));
             return error;
         },
         true, "Not a directory"},
        {"a disk that fills up",
         [&] {
             QString error;
             bool complete = true;
             {
                 FileSizeLimit full(4096);
                 EXPECT_TRUE(CsvExport::saveLocalStorage(measureId, 1, WRITTEN_AT, &error, &complete).isEmpty());
             }
             EXPECT_FALSE(complete);
             EXPECT_FALSE(QFileInfo::exists(FIRST_FILE)) << "no file cut short is left";
             return error;
         },
         true, "File too large"},
        {"a run that is not in the database",
         [&] {
             QString error;
             EXPECT_TRUE(CsvExport::saveLocalStorage(measureId + 1, 1, WRITTEN_AT, &error, nullptr).isEmpty());
             return error;
         },
         false, "cannot be read"},
        {"spectra that cannot be read",
         [&] {
             inspectExec(QStringLiteral("ALTER TABLE spectrometer RENAME TO spectrometer_elsewhere"));
             QString error;
             EXPECT_TRUE(CsvExport::saveLocalStorage(measureId, 1, WRITTEN_AT, &error, nullptr).isEmpty());
             EXPECT_FALSE(QFileInfo::exists(FIRST_FILE));
             return error;
         },
         false, "no such table: spectrometer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString error = c.exportRun();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.reason))) << error.toStdString();
        const QString named = c.namesTheFile ? workPath(FIRST_FILE) : QStringLiteral("SQL/1208_02_duvadar.db");
        EXPECT_TRUE(error.startsWith(named + QStringLiteral(": "))) << error.toStdString();
    }
}

// Ends the process from inside the export, as a crash or a power cut would, once the export
// tells this value.
class KillAt : public ProgressSink
{
public:
    explicit KillAt(int percent) : m_percent(percent) {}
    void setRange(int, int) override {}
    void setValue(int value) override
    {
        if (value >= m_percent)
            ::raise(SIGKILL);
    }
    void setText(const QString &) override {}
    bool cancelled() override { return false; }

private:
    int m_percent;
};

TEST_F(CsvExportTest, AnExportKilledAtAnyMomentLeavesNoFileUnderACsvName)
{
    std::vector<double> wavelengths;
    for (int i = 0; i < 2000; ++i)
        wavelengths.push_back(200 + 0.1 * i);
    ASSERT_TRUE(startRun(2, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(store(1, wavelengths, wavelengths));
    ASSERT_TRUE(store(2, wavelengths, wavelengths));
    // The export in the killed child opens the file by itself, not through a connection of ours.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();

    const struct
    {
        const char *name;
        int percent;
    } cases[] = {{"as the file is created", 0}, {"half-way", 50}, {"with every line written", 100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                KillAt kill(c.percent);
                CsvExport::saveLocalStorage(m_runId, 0, WRITTEN_AT, nullptr, nullptr, &kill);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_TRUE(QDir(QStringLiteral("csv")).entryList({QStringLiteral("*.csv")}, QDir::Files).isEmpty());
    }

    // What the killed exports left behind takes no name from the next one, which is whole.
    QString error;
    bool complete = false;
    EXPECT_EQ(CsvExport::saveLocalStorage(m_runId, 0, WRITTEN_AT, &error, &complete), workPath(FIRST_FILE));
    EXPECT_TRUE(complete) << error.toStdString();
    EXPECT_EQ(readAll(FIRST_FILE).count('\n'), 2001);
}

// Takes the export's file name while the export writes, as another program would.
class TakeTheNameAt : public ProgressSink
{
public:
    explicit TakeTheNameAt(QString path) : m_path(std::move(path)) {}
    void setRange(int, int) override {}
    void setValue(int value) override
    {
        if (value == 50) {
            EXPECT_TRUE(StorageTest::writeFile(m_path, "another program's file"));
        }
    }
    void setText(const QString &) override {}
    bool cancelled() override { return false; }

private:
    QString m_path;
};

TEST_F(CsvExportTest, AFileThatTakesTheNameMeanwhileIsKeptAndTheExportTakesTheNext)
{
    std::vector<double> wavelengths;
    for (int i = 0; i < 100; ++i)
        wavelengths.push_back(200 + i);
    ASSERT_TRUE(startRun(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(store(1, wavelengths, wavelengths));

    TakeTheNameAt other(FIRST_FILE);
    QString error;
    bool complete = false;
    EXPECT_EQ(CsvExport::saveLocalStorage(m_runId, 0, WRITTEN_AT, &error, &complete, &other),
              workPath(QStringLiteral("csv/20240315_142530_2.csv")));
    EXPECT_TRUE(complete) << error.toStdString();
    EXPECT_EQ(readAll(FIRST_FILE), QByteArray("another program's file"));
    EXPECT_EQ(readAll(QStringLiteral("csv/20240315_142530_2.csv")).count('\n'), 101);
    EXPECT_EQ(QDir(QStringLiteral("csv")).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

} // namespace
