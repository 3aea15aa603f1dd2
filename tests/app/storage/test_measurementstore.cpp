#include "measurementstore.h"
#include "storage_fixture.h"

#include <cmath>
#include <limits>

namespace {

using MeasurementStoreTest = StorageTest;

const QString SPECTRUM_ROWS = QStringLiteral(
    "SELECT spectrometer_id, measure_id, measure_index, wavelength, intensity FROM spectrometer "
    "ORDER BY spectrometer_id");

TEST_F(MeasurementStoreTest, FirstRunOnEmptyTablesGetsIdOne)
{
    EXPECT_TRUE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, 0.0));
    EXPECT_TRUE(MeasurementStore::saveSpectra(1, {200.0, 200.5}, {10.0, 11.0}));

    const QVector<QVariantList> runs = inspectRows(QStringLiteral("SELECT * FROM measure"));
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0], (QVariantList{1, 3, 0, 53, 1, 0}));

    const QVector<QVariantList> spectra = inspectRows(SPECTRUM_ROWS);
    ASSERT_EQ(spectra.size(), 1);
    EXPECT_EQ(spectra[0][0].toInt(), 1);
    EXPECT_EQ(spectra[0][1].toInt(), 1);
    EXPECT_EQ(spectra[0][2].toInt(), 1);
    EXPECT_EQ(spectra[0][3].toByteArray().toHex(' '), QByteArray("40 69 00 00 00 00 00 00 40 69 10 00 00 00 00 00"));
    EXPECT_EQ(spectra[0][4].toByteArray().toHex(' '), QByteArray("40 24 00 00 00 00 00 00 40 26 00 00 00 00 00 00"));

    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("保存基本数据到数据库")),
                                           literal(QStringLiteral("measure表数据保存成功")),
                                           literal(QStringLiteral("保存光谱数据到数据库")),
                                           literal(QStringLiteral("spectrometer表数据保存成功"))}));
}

TEST_F(MeasurementStoreTest, RunsOverSeveralAnglesNumberAcquisitionsPerAngle)
{
    // Two runs: three acquisitions at each of two angles, then one acquisition of a second run.
    ASSERT_TRUE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, 0.0));
    for (int angle = 0; angle < 2; ++angle)
        for (int k = 1; k <= 3; ++k)
            ASSERT_TRUE(MeasurementStore::saveSpectra(k, {300.0 + angle}, {double(k)}));
    ASSERT_TRUE(MeasurementStore::saveBasicData(1, 0, 10, 0.0, 0.0));
    ASSERT_TRUE(MeasurementStore::saveSpectra(1, {400.0}, {1.0}));

    EXPECT_EQ(inspectRows(QStringLiteral("SELECT measure_id FROM measure ORDER BY measure_id")),
              (QVector<QVariantList>{{1}, {2}}));
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT spectrometer_id, measure_id, measure_index FROM spectrometer "
                                         "ORDER BY spectrometer_id")),
              (QVector<QVariantList>{{1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {4, 1, 1}, {5, 1, 2}, {6, 1, 3}, {7, 2, 1}}));
}

TEST_F(MeasurementStoreTest, AnglesAreStoredTruncatedTowardZero)
{
    struct Case
    {
        double angle;
        int stored;
    };
    const Case cases[] = {{0.5, 0},   {-1.7, -1}, {2.9, 2}, {-0.4, 0}, {15.0, 15},
                          {-15.0, -15}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1e12, 2147483647}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.angle);
        ASSERT_TRUE(MeasurementStore::saveBasicData(1, 0, 53, c.angle, c.angle));
        const QVector<QVariantList> row = inspectRows(QStringLiteral(
            "SELECT rotation_angle, current_angle FROM measure WHERE measure_id = (SELECT MAX(measure_id) FROM measure)"));
        ASSERT_EQ(row.size(), 1);
        EXPECT_EQ(row[0], (QVariantList{c.stored, c.stored}));
    }
}

TEST_F(MeasurementStoreTest, SpectrumColumnsHoldEightBytesPerPoint)
{
    ASSERT_TRUE(MeasurementStore::saveBasicData(1, 0, 53, 0.0, 0.0));
    for (const int points : {2048, 1, 0}) {
        SCOPED_TRACE(points);
        std::vector<double> wavelengths(static_cast<std::size_t>(points));
        for (int i = 0; i < points; ++i)
            wavelengths[static_cast<std::size_t>(i)] = 200.0 + 0.1 * i;
        const std::vector<double> intensities(static_cast<std::size_t>(points), 65535.0);
        ASSERT_TRUE(MeasurementStore::saveSpectra(1, wavelengths, intensities));

        const QVector<QVariantList> row = inspectRows(QStringLiteral(
            "SELECT typeof(wavelength), length(wavelength), typeof(intensity), length(intensity), wavelength "
            "FROM spectrometer WHERE spectrometer_id = (SELECT MAX(spectrometer_id) FROM spectrometer)"));
        ASSERT_EQ(row.size(), 1);
        // An empty spectrum is an empty BLOB, not NULL.
        EXPECT_EQ(row[0].mid(0, 4), (QVariantList{"blob", 8 * points, "blob", 8 * points}));
        EXPECT_EQ(MeasurementStore::decodeDoubles(row[0][4].toByteArray()), wavelengths);
    }
}

TEST_F(MeasurementStoreTest, ByteArrayFormatIsBigEndianDoublesBackToBack)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {200.0, -1.5, 0.0, 1e-300, inf};
    const QByteArray bytes = MeasurementStore::encodeDoubles(values);
    EXPECT_EQ(bytes.toHex(' '), QByteArray("40 69 00 00 00 00 00 00 bf f8 00 00 00 00 00 00 "
                                           "00 00 00 00 00 00 00 00 01 a5 6e 1f c2 f8 f3 59 "
                                           "7f f0 00 00 00 00 00 00"));
    EXPECT_EQ(MeasurementStore::decodeDoubles(bytes), values);

    // A stored array cut short keeps its whole values only.
    EXPECT_EQ(MeasurementStore::decodeDoubles(bytes.left(13)), (std::vector<double>{200.0}));
    EXPECT_TRUE(MeasurementStore::decodeDoubles(QByteArray()).empty());
}

TEST_F(MeasurementStoreTest, FailedInsertsAreReportedAndTheRunGoesOn)
{
    // The database exists with its tables but SQLite will not write it.
    inspectExec(QStringLiteral("CREATE TABLE measure (measure_id INTEGER, collections_count INTEGER, delay_time "
                               "INTEGER, integration_time INTEGER, rotation_angle INTEGER, current_angle INTEGER)"));
    inspectExec(QStringLiteral("CREATE TABLE spectrometer (spectrometer_id INTEGER, measure_id INTEGER, "
                               "measure_index INTEGER, wavelength BLOB, intensity BLOB)"));
    ASSERT_NO_FATAL_FAILURE(markDatabaseReadOnly());

    EXPECT_FALSE(MeasurementStore::saveBasicData(1, 0, 53, 0.0, 0.0));
    EXPECT_FALSE(MeasurementStore::saveSpectra(1, {200.0}, {1.0}));
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("保存基本数据到数据库")),
                                           QStringLiteral("查询执行失败！ \".*readonly.*\" SQL： \"INSERT INTO measure .*"),
                                           literal(QStringLiteral("measure表数据保存失败")),
                                           literal(QStringLiteral("保存光谱数据到数据库")),
                                           QStringLiteral("查询执行失败！ \".*readonly.*\" SQL： \"INSERT INTO spectrometer .*"),
                                           literal(QStringLiteral("spectrometer表数据保存失败"))}));
}

} // namespace
