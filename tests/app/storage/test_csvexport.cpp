#include "csvexport.h"
#include "measurementstore.h"
#include "messagebox_answerer.h"
#include "storage_fixture.h"

#include <QFileInfo>

#include <vector>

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

class CsvContentTest : public StorageTest, public ::testing::WithParamInterface<CsvCase>
{
};

TEST_P(CsvContentTest, LatestRunIsWrittenAsItWasStored)
{
    const CsvCase &c = GetParam();
    // An older run whose rows must not leak into the file.
    ASSERT_TRUE(MeasurementStore::saveBasicData(9, 8, 7, 6.0, 5.0));
    ASSERT_TRUE(MeasurementStore::saveSpectra(1, {100.0, 101.0, 102.0}, {-1.0, -1.0, -1.0}));

    ASSERT_TRUE(MeasurementStore::saveBasicData(c.collections, 0, 53, 1.0, 0.0));
    for (const StoredSpectrum &row : c.rows)
        ASSERT_TRUE(MeasurementStore::saveSpectra(row.measureIndex, row.wavelengths, row.intensities));
    LogCapture::lines().clear();

    EXPECT_EQ(CsvExport::saveLocalStorage(WRITTEN_AT), workPath(FIRST_FILE));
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
    ASSERT_TRUE(MeasurementStore::saveBasicData(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(MeasurementStore::saveSpectra(1, {200.5}, {10}));
    const QByteArray firstAngle = BOM + HEADER + "intensity_1,\n1,0,53,1,0,200.5,10\n";

    EXPECT_EQ(CsvExport::saveLocalStorage(WRITTEN_AT), workPath(FIRST_FILE));
    ASSERT_TRUE(MeasurementStore::saveSpectra(1, {200.5}, {20}));
    EXPECT_EQ(CsvExport::saveLocalStorage(WRITTEN_AT), workPath(QStringLiteral("csv/20240315_142530_2.csv")));
    EXPECT_EQ(CsvExport::saveLocalStorage(WRITTEN_AT), workPath(QStringLiteral("csv/20240315_142530_3.csv")));

    EXPECT_EQ(readAll(FIRST_FILE), firstAngle);
    EXPECT_EQ(readAll(QStringLiteral("csv/20240315_142530_2.csv")), BOM + HEADER + "intensity_1,\n1,0,53,1,0,200.5,20\n");
    EXPECT_EQ(QDir(QStringLiteral("csv")).entryList(QDir::Files).size(), 3);
}

void expectNoRunToExport()
{
    LogCapture::lines().clear();
    EXPECT_TRUE(CsvExport::saveLocalStorage(WRITTEN_AT).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("csv")));
    EXPECT_TRUE(logHasInOrder(LogCapture::lines(), {literal(QStringLiteral("保存数据到本地功能触发")),
                                                    literal(QStringLiteral("获取当前测量的基本数据失败"))}));
    EXPECT_TRUE(LogCapture::lines().filter(QStringLiteral("获取当前测量的光谱数据成功")).isEmpty());
}

TEST_F(CsvExportTest, SpectraWithoutARunWriteNoFile)
{
    ASSERT_TRUE(MeasurementStore::saveSpectra(1, {200.0}, {1.0}));
    expectNoRunToExport();
}

TEST_F(CsvExportTest, UnreadableDatabaseWritesNoFile)
{
    ASSERT_TRUE(writeFile(QStringLiteral("SQL"), "a file where the folder belongs"));
    expectNoRunToExport();
}

TEST_F(CsvExportTest, UnwritableCsvFolderIsLogged)
{
    ASSERT_TRUE(MeasurementStore::saveBasicData(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(writeFile(QStringLiteral("csv"), "a file where the folder belongs"));
    LogCapture::lines().clear();

    EXPECT_TRUE(CsvExport::saveLocalStorage(WRITTEN_AT).isEmpty());
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("无法打开CSV文件进行写入"))}));
    EXPECT_EQ(readAll(QStringLiteral("csv")), QByteArray("a file where the folder belongs"));
}

TEST_F(CsvExportTest, CancelledExportKeepsTheLinesWrittenSoFar)
{
    const int points = 10;
    std::vector<double> wavelengths;
    for (int i = 0; i < points; ++i)
        wavelengths.push_back(200 + i);
    ASSERT_TRUE(MeasurementStore::saveBasicData(1, 0, 53, 1.0, 0.0));
    ASSERT_TRUE(MeasurementStore::saveSpectra(1, wavelengths, std::vector<double>(points, 7.0)));

    MessageBoxAnswerer answerer;
    answerer.setProgressCancelAt(30); // the operator presses cancel at 30 %
    EXPECT_EQ(CsvExport::saveLocalStorage(WRITTEN_AT), workPath(FIRST_FILE));

    EXPECT_EQ(answerer.cancelledProgressDialogs(), 1);
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("取消导出数据"))}));
    const QList<QByteArray> lines = readAll(FIRST_FILE).split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_TRUE(lines.last().isEmpty()) << "the last line written is complete";
    const int dataLines = lines.size() - 2;
    EXPECT_GE(dataLines, 3);
    EXPECT_LT(dataLines, points);
    for (int i = 0; i < dataLines; ++i)
        EXPECT_EQ(lines[i + 1], QByteArray("1,0,53,1,0,") + QByteArray::number(200 + i) + ",7");
}

} // namespace
