/*
 * Exercises MeasurementStore against a real SQLite file, covering run rows, spectra,
 * per-acquisition records and the failures that can strike while writing them. A test stores data
 * through the fixture helpers or the static save functions, then reads the tables back through a
 * separate inspecting connection, so it sees what was really committed. Failed writes are judged
 * by three things together: the returned false, the untouched output id, and the reason in the
 * error text or log. Faults come from triggers, permissions, locks and a replaced folder. The last
 * test forks two processes that compete for run ids, steered through pipes.
 */
#include "measurementstore.h"
#include "sqliteutil.h"
#include "storage_fixture.h"
#include "unreadable_run_ids.h"

#include <QFileDevice>
#include <QFileInfo>
#include <QSqlDriver>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace oradel::storage;

namespace {

using MeasurementStoreTest = StorageTest;

// Tests address the result by column position: 0 is the row id, 1 the run id, 2 the acquisition
// number, 3 and 4 the two BLOBs. Reordering the columns here breaks those indexes.
const QString SPECTRUM_ROWS = QStringLiteral(
    "SELECT spectrometer_id, measure_id, measure_index, wavelength, intensity FROM spectrometer "
    "ORDER BY spectrometer_id");

TEST_F(MeasurementStoreTest, FirstRunOnEmptyTablesGetsIdOne)
{
    EXPECT_TRUE(startRun(3, 0, 53, 1.0, 0.0));
    EXPECT_TRUE(store(1, {200.0, 200.5}, {10.0, 11.0}));

    const QVector<QVariantList> runs = inspectRows(QStringLiteral("SELECT * FROM measure"));
    ASSERT_EQ(runs.size(), 1);
    // The stored order is run id, then the startRun arguments as given: 3 acquisitions, delay 0,
    // integration time 53, and the angles 1.0 and 0.0 as integers.
    EXPECT_EQ(runs[0], (QVariantList{1, 3, 0, 53, 1, 0}));

    const QVector<QVariantList> spectra = inspectRows(SPECTRUM_ROWS);
    ASSERT_EQ(spectra.size(), 1);
    EXPECT_EQ(spectra[0][0].toInt(), 1);
    EXPECT_EQ(spectra[0][1].toInt(), 1);
    EXPECT_EQ(spectra[0][2].toInt(), 1);
    // The bytes are checked raw, so a change of byte order shows even if encoder and decoder
    // change together. 200.0 is 40 69 followed by zeros, and 200.5 differs from it in the third
    // byte, 10.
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
    ASSERT_TRUE(startRun(3, 0, 53, 1.0, 0.0));
    // The acquisition number restarts at 1 for the second angle, as the caller passes it, while
    // the row ids run on. Row 4 is therefore run 1 with index 1 again, and the pair of run id and
    // index does not identify a row.
    for (int angle = 0; angle < 2; ++angle)
        for (int k = 1; k <= 3; ++k)
            ASSERT_TRUE(store(k, {300.0 + angle}, {double(k)}));
    ASSERT_TRUE(startRun(1, 0, 10, 0.0, 0.0));
    ASSERT_TRUE(store(1, {400.0}, {1.0}));

    EXPECT_EQ(inspectRows(QStringLiteral("SELECT measure_id FROM measure ORDER BY measure_id")),
              (QVector<QVariantList>{{1}, {2}}));
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT spectrometer_id, measure_id, measure_index FROM spectrometer "
                                         "ORDER BY spectrometer_id")),
              (QVector<QVariantList>{{1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {4, 1, 1}, {5, 1, 2}, {6, 1, 3}, {7, 2, 1}}));
}

// The angle columns are integers, so fractions are dropped toward zero: -1.7 becomes -1, not -2,
// and -0.4 becomes 0. NaN is stored as 0 and 1e12 is held at the largest int, 2147483647. A bare
// cast to int would be undefined behaviour for those last two values.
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
        ASSERT_TRUE(startRun(1, 0, 53, c.angle, c.angle));
        // Each pass adds another run, so the row with the highest id is the one just written.
        const QVector<QVariantList> row = inspectRows(QStringLiteral(
            "SELECT rotation_angle, current_angle FROM measure WHERE measure_id = (SELECT MAX(measure_id) FROM measure)"));
        ASSERT_EQ(row.size(), 1);
        EXPECT_EQ(row[0], (QVariantList{c.stored, c.stored}));
    }
}

TEST_F(MeasurementStoreTest, SpectrumColumnsHoldEightBytesPerPoint)
{
    ASSERT_TRUE(startRun(1, 0, 53, 0.0, 0.0));
    // 2048 points must give 16384 bytes in each column, one point 8 bytes, and no points a
    // zero-length BLOB.
    for (const int points : {2048, 1, 0}) {
        SCOPED_TRACE(points);
        std::vector<double> wavelengths(static_cast<std::size_t>(points));
        for (int i = 0; i < points; ++i)
            wavelengths[static_cast<std::size_t>(i)] = 200.0 + 0.1 * i;
        // The same intensity at each point is enough, because the wavelengths are the values
        // compared after decoding and the intensities are checked by type and length.
        const std::vector<double> intensities(static_cast<std::size_t>(points), 65535.0);
        ASSERT_TRUE(store(1, wavelengths, intensities));

        const QVector<QVariantList> row = inspectRows(QStringLiteral(
            "SELECT typeof(wavelength), length(wavelength), typeof(intensity), length(intensity), wavelength "
            "FROM spectrometer WHERE spectrometer_id = (SELECT MAX(spectrometer_id) FROM spectrometer)"));
        ASSERT_EQ(row.size(), 1);
        // An empty spectrum is an empty BLOB, not NULL.
        EXPECT_EQ(row[0].mid(0, 4), (QVariantList{"blob", 8 * points, "blob", 8 * points}));
        EXPECT_EQ(MeasurementStore::decodeDoubles(row[0][4].toByteArray()), wavelengths);
    }
}

// Fixes the byte layout itself, with no header or count in front: five values make exactly 40
// bytes. Databases already written depend on it, so a failure here means that stored spectra would
// no longer be readable.
TEST_F(MeasurementStoreTest, ByteArrayFormatIsBigEndianDoublesBackToBack)
{
    const double inf = std::numeric_limits<double>::infinity();
    // The values cover a sign bit, an all-zero pattern, a number whose eight bytes nearly all
    // differ, and infinity, which must survive the round trip like any finite value.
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
    // The tables have to exist before the file turns read-only. Otherwise creating them would be
    // what fails, and the INSERT statements expected in the log below would not be reached.
    ASSERT_NO_FATAL_FAILURE(markDatabaseReadOnly());

    EXPECT_FALSE(startRun(1, 0, 53, 0.0, 0.0));
    EXPECT_FALSE(store(1, {200.0}, {1.0}));
    // Entries wrapped in literal() match as plain text. The others are regular expressions, so the
    // text around SQLite's own wording may vary.
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("保存基本数据到数据库")),
                                           QStringLiteral("查询执行失败！ \".*readonly.*\" SQL： \"INSERT INTO measure .*"),
                                           literal(QStringLiteral("measure表数据保存失败")),
                                           literal(QStringLiteral("保存光谱数据到数据库")),
                                           QStringLiteral("查询执行失败！ \".*readonly.*\" SQL： \"INSERT INTO spectrometer .*"),
                                           literal(QStringLiteral("spectrometer表数据保存失败"))}));
}

// After the helper, measure is a view over the table measure_rows, and asking it for the highest
// id fails with an overflow error. The store must refuse the run then: falling back to a first id
// would give two runs the same number.
TEST_F(MeasurementStoreTest, ARunWhoseIdCannotBeReadIsRefusedAndNoIdIsHandedOutTwice)
{
    ASSERT_TRUE(makeRunIdsUnreadable(inspectDb()));
    closeInspectDb();
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // An id the store would not assign, so a write to the output on the failure path would
        // show.
        qint64 measureId = -7;
        QString error;
        EXPECT_FALSE(MeasurementStore::saveBasicData(1, 0, 53, 0.0, 0.0, &measureId, &error));
        EXPECT_EQ(measureId, -7);
        EXPECT_TRUE(error.startsWith(QStringLiteral("无法读取已有测量的最大编号（"))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("overflow"))) << error.toStdString();
    }
    // The one row present beforehand is still alone, so neither refused attempt left a run behind.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT measure_id FROM measure_rows")), (QVector<QVariantList>{{4}}));
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("保存基本数据到数据库")),
                                           QStringLiteral("查询执行失败！ \".*overflow.*\" SQL： \"SELECT MAX\\(measure_id\\) FROM measure\""),
                                           literal(QStringLiteral("measure表数据保存失败"))}));

    // Once the ids can be read again, the next run takes the next one.
    inspectExec(QStringLiteral("DROP VIEW measure"));
    // Puts the real table back under the name the store uses. Its highest id is 4, so the next run
    // gets 5, with no number lost to the two refused attempts.
    inspectExec(QStringLiteral("ALTER TABLE measure_rows RENAME TO measure"));
    closeInspectDb();
    qint64 measureId = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(1, 0, 53, 0.0, 0.0, &measureId));
    EXPECT_EQ(measureId, 5);
}

// One acquisition as a run records it: three spectrometers, each with its own raw spectrum.
AcquisitionRecord threeSpectrometerRecord()
{
    AcquisitionRecord record;
    record.angle = 12.5;
    record.position = 125;
    // 14:25:30.125 at UTC+1 is 13:25:30.125 UTC.
    record.startedAt = QDateTime(QDate(2024, 3, 15), QTime(14, 25, 30, 125), Qt::OffsetFromUTC, 3600);
    // Given in UTC with 7 ms, so the stored text must both keep UTC unchanged and pad the
    // milliseconds to .007.
    record.finishedAt = QDateTime(QDate(2024, 3, 15), QTime(13, 25, 31, 7), Qt::UTC);
    record.integrationTime = 53;
    record.serials = QStringList{QStringLiteral("2411001"), QStringLiteral("SN-B2"), QStringLiteral("2411003")};
    // The spectra differ per spectrometer, so a mix-up shows. For i = 2, serial 2411003 gets
    // wavelengths 202 and 203 and intensities 2 and -2.5.
    for (int i = 0; i < record.serials.size(); ++i)
        record.rawSpectra.push_back({record.serials.at(i), {200.0 + i, 201.0 + i}, {1.0 * i, -2.5}});
    return record;
}

// Returns one row of three counts. A whole acquisition from threeSpectrometerRecord adds 1, 1 and
// 3, so any other step between two readings means that part of an acquisition was kept.
const QString ROW_COUNTS = QStringLiteral("SELECT (SELECT COUNT(*) FROM spectrometer), (SELECT COUNT(*) FROM "
                                          "acquisition), (SELECT COUNT(*) FROM raw_spectrum)");

TEST_F(MeasurementStoreTest, AcquisitionIsStoredWithItsRecordAndRawSpectraUnderTheRunsOwnId)
{
    qint64 firstRun = 0;
    qint64 secondRun = 0;
    // Filled beforehand to show that a successful save leaves the caller's error text alone
    // instead of clearing it.
    QString error = QStringLiteral("untouched");
    ASSERT_TRUE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, 0.0, &firstRun, &error));
    ASSERT_TRUE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, 0.0, &secondRun));
    EXPECT_EQ(firstRun, 1);
    EXPECT_EQ(secondRun, 2);
    EXPECT_EQ(error, QStringLiteral("untouched")) << "no reason given when it succeeded";

    // The first run goes on after a second run row was written: its rows keep its own id.
    AcquisitionRecord record = threeSpectrometerRecord();
    record.saturatedSerials = QStringList{QStringLiteral("SN-B2"), QStringLiteral("2411003")};
    record.darkSubtracted = true;
    qint64 spectrumId = 0;
    ASSERT_TRUE(MeasurementStore::saveSpectra(firstRun, 2, {300.0, 301.0}, {5.0, 6.0}, &spectrumId, &error, &record))
        << error.toStdString();
    EXPECT_EQ(spectrumId, 1);
    AcquisitionRecord withoutRaw = threeSpectrometerRecord();
    // The record still carries its raw spectra; this flag alone keeps them out of raw_spectrum.
    // The acquisition row itself is written all the same.
    withoutRaw.storeRawSpectra = false;
    ASSERT_TRUE(MeasurementStore::saveSpectra(firstRun, 3, {300.0}, {7.0}, &spectrumId, &error, &withoutRaw));
    EXPECT_EQ(spectrumId, 2);
    // Without a record the measurement row is stored alone, which is why acquisition has two rows
    // below although three spectra were saved.
    ASSERT_TRUE(MeasurementStore::saveSpectra(secondRun, 1, {300.0}, {8.0}, &spectrumId, nullptr));
    EXPECT_EQ(spectrumId, 3);

    // The measurement rows are the ones the old statements write.
    const QVector<QVariantList> spectra = inspectRows(SPECTRUM_ROWS);
    ASSERT_EQ(spectra.size(), 3);
    EXPECT_EQ(spectra[0], (QVariantList{1, 1, 2, MeasurementStore::encodeDoubles({300.0, 301.0}),
                                        MeasurementStore::encodeDoubles({5.0, 6.0})}));
    EXPECT_EQ(spectra[1].mid(0, 3), (QVariantList{2, 1, 3}));
    EXPECT_EQ(spectra[2].mid(0, 3), (QVariantList{3, 2, 1}));

    // Both times must come out in UTC whatever offset they were given in, so 14:25:30.125 at +1 h
    // reads 13:25:30.125Z. The type of angle is checked because here, unlike in measure, the
    // fraction must be kept.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT spectrometer_id, measure_id, angle, position, started_at, "
                                         "finished_at, integration_time, serials, typeof(angle) FROM acquisition "
                                         "ORDER BY spectrometer_id")),
              (QVector<QVariantList>{{1, 1, 12.5, 125, "2024-03-15T13:25:30.125Z", "2024-03-15T13:25:31.007Z", 53,
                                      "2411001,SN-B2,2411003", "real"},
                                     {2, 1, 12.5, 125, "2024-03-15T13:25:30.125Z", "2024-03-15T13:25:31.007Z", 53,
                                      "2411001,SN-B2,2411003", "real"}}));
    // Saturation and the dark state: none saturated is empty text, not NULL (which stands for
    // an acquisition stored before either was recorded).
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT saturated_serials, typeof(saturated_serials), dark_subtracted "
                                         "FROM acquisition ORDER BY spectrometer_id")),
              (QVector<QVariantList>{{"SN-B2,2411003", "text", 1}, {"", "text", 0}}));

    // Ordering by rowid gives the order of insertion, which must follow the order of the record's
    // raw spectra.
    const QVector<QVariantList> raw = inspectRows(
        QStringLiteral("SELECT spectrometer_id, serial, wavelength, intensity FROM raw_spectrum ORDER BY rowid"));
    ASSERT_EQ(raw.size(), 3) << "the acquisition stored without raw spectra has none";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(raw[i], (QVariantList{1, record.serials.at(i), MeasurementStore::encodeDoubles({200.0 + i, 201.0 + i}),
                                        MeasurementStore::encodeDoubles({1.0 * i, -2.5})}));
    }
}

// A run row, its note row and its spectrometer rows form one unit. The first half checks which of
// them are written for a full, a plain and a note-only record; the second makes the spectrometer
// insert fail and checks that nothing else of that run remains.
TEST_F(MeasurementStoreTest, ARunIsStoredWithItsSampleNoteAndCalibrationStatesOrNotAtAll)
{
    RunRecord record;
    // Bound, never spliced into the statement: quotes and semicolons are text like any other.
    record.sample = QStringLiteral("铝合金 7075'; DROP TABLE measure; --");
    record.note = QStringLiteral("第二次，\"抛光后\"");
    record.spectrometers = {{QStringLiteral("2411001"), QStringLiteral("已校准")},
                            {QStringLiteral("SN-B2"), QStringLiteral("未校准（校准文件缺失）")}};
    qint64 first = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(2, 0, 53, 1.0, 0.0, &first, nullptr, &record));
    // Without a sample or a note the run has no note row; its spectrometers are still recorded.
    RunRecord plain;
    plain.spectrometers = {{QStringLiteral("2411001"), QStringLiteral("已校准")}};
    qint64 second = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(2, 0, 53, 1.0, 0.0, &second, nullptr, &plain));
    // A note alone is kept too.
    RunRecord noteOnly;
    noteOnly.note = QStringLiteral("只有备注");
    qint64 third = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(2, 0, 53, 1.0, 0.0, &third, nullptr, &noteOnly));

    // The second run is absent because it had neither sample nor note. The third has a row with an
    // empty sample, since one of the two is enough.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT measure_id, sample, note FROM run_note ORDER BY measure_id")),
              (QVector<QVariantList>{{first, record.sample, record.note}, {third, QString(), noteOnly.note}}));
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT measure_id, serial, calibration FROM run_spectrometer ORDER BY rowid")),
              (QVector<QVariantList>{{first, "2411001", QString::fromUtf8("已校准")},
                                     {first, "SN-B2", QString::fromUtf8("未校准（校准文件缺失）")},
                                     {second, "2411001", QString::fromUtf8("已校准")}}));

    // A record that cannot be stored takes the run row with it: the run is refused whole.
    inspectExec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON run_spectrometer "
                               "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
    closeInspectDb();
    qint64 refused = -7;
    QString error;
    EXPECT_FALSE(MeasurementStore::saveBasicData(2, 0, 53, 1.0, 0.0, &refused, &error, &record));
    EXPECT_EQ(refused, -7);
    EXPECT_TRUE(error.contains(QStringLiteral("refused by the test"))) << error.toStdString();
    // Three runs were accepted, so the count stays at 3 and the highest id is still the third one.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*), MAX(measure_id) FROM measure")),
              (QVector<QVariantList>{{3, third}}));
    // The refused run carried both a sample and a note, so a count of 3 would mean that its note
    // row had outlived the rollback.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM run_note")), (QVector<QVariantList>{{2}}));
}

// A database another program (or a failing disk) will not let the store write.
struct StorageFault
{
    const char *name;
    std::function<void(StorageTest &)> prepare; // after one run row was stored
    const char *reason;                          // in the error text, case-insensitive
};

// GoogleTest finds this overload through the parameter's namespace and prints the fault's name;
// without it a failure message would show the struct as raw bytes.
void PrintTo(const StorageFault &f, std::ostream *os) { *os << f.name; }

// Adds the fault parameter to the storage fixture, so the one test body below runs once for each
// fault listed in the suite's instantiation.
class StorageFaultTest : public StorageTest, public ::testing::WithParamInterface<StorageFault>
{
};

TEST_P(StorageFaultTest, EveryWriteFailsWithTheReason)
{
    // Creates the database, its tables and run 1 while writing still works, so the fault is the
    // only cause of the failures that follow. The checkpoint after it moves everything from the
    // write-ahead log into the main file and empties the log.
    ASSERT_TRUE(startRun(3, 0, 53, 1.0, 0.0));
    SqliteUtil::ExecuteInt(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    ASSERT_NO_FATAL_FAILURE(GetParam().prepare(*this));
    // A skip raised inside prepare returns from that function alone, so the test has to ask for it
    // and leave by itself. The wrapper on the call before does the same for fatal assertions.
    if (IsSkipped())
        return;
    // Drops the lines of the successful run, leaving the log check below with the failing writes
    // alone.
    LogCapture::lines().clear();

    const QString reason = QString::fromUtf8(GetParam().reason);
    qint64 measureId = -7;
    QString error;
    EXPECT_FALSE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, 0.0, &measureId, &error));
    EXPECT_EQ(measureId, -7);
    EXPECT_TRUE(error.contains(reason, Qt::CaseInsensitive)) << error.toStdString();

    const AcquisitionRecord record = threeSpectrometerRecord();
    qint64 spectrumId = -7;
    error.clear();
    // Run 1 was stored before the fault, so the failure comes from the database and not from an
    // unknown run id. The error text was cleared first, so the reason must have been set by this
    // call.
    EXPECT_FALSE(MeasurementStore::saveSpectra(1, 1, {300.0}, {1.0}, &spectrumId, &error, &record));
    EXPECT_EQ(spectrumId, -7);
    EXPECT_TRUE(error.contains(reason, Qt::CaseInsensitive)) << error.toStdString();
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("measure表数据保存失败")),
                                           literal(QStringLiteral("spectrometer表数据保存失败"))}));
    // Lets the temporary folder go away again.
    QFile::setPermissions(QStringLiteral("SQL"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Holds the write lock of the database from a second connection until the test ends.
void lockFromAnotherConnection(StorageTest &)
{
    // Takes the write lock at once, whereas a plain BEGIN would wait for its first write. Nothing
    // commits it here, so the store's own attempt has to run into its busy timeout.
    StorageTest::inspectExec(QStringLiteral("BEGIN IMMEDIATE"));
}

void makeReadOnly(StorageTest &)
{
    // The application's connection opens the file anew after this.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    // The permission change has to come after the close: a connection that is already open keeps
    // the access it was opened with.
    StorageTest::markDatabaseReadOnly();
}

// SQLite keeps its -wal and -shm files beside the database, so a folder that accepts no new files
// stops the writes even though the database file itself is still writable.
void makeFolderReadOnly(StorageTest &)
{
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    // The execute bit stays, so the folder can still be entered and the file found. The fault is
    // then a refused write and not a failed open.
    ASSERT_TRUE(QFile::setPermissions(QStringLiteral("SQL"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Folder modes do not stop root: nothing to test then.
    QFile probe(QStringLiteral("SQL/probe"));
    // If the probe file can be created, the permissions have no effect for this user. The folder's
    // mode is restored here because the skipped test returns before it reaches its own restoring
    // line.
    if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        QFile::setPermissions(QStringLiteral("SQL"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        GTEST_SKIP() << "folder permissions do not apply to this user";
    }
}

void replaceFolderByFile(StorageTest &)
{
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    ASSERT_TRUE(QDir(QStringLiteral("SQL")).removeRecursively());
    // A plain file now has the folder's name, so a path that leads through it cannot be opened and
    // the folder cannot simply be created anew.
    ASSERT_TRUE(StorageTest::writeFile(QStringLiteral("SQL"), "not a folder"));
}

// The last string of each entry must occur in SQLite's message for that fault, compared without
// regard to case. The names become part of the test names, so they may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, StorageFaultTest,
                         ::testing::Values(StorageFault{"BusyPastTheTimeout", lockFromAnotherConnection, "locked"},
                                           StorageFault{"ReadOnlyDatabase", makeReadOnly, "readonly"},
                                           StorageFault{"ReadOnlyFolder", makeFolderReadOnly, "readonly"},
                                           StorageFault{"CannotOpen", replaceFolderByFile, "unable to open"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MeasurementStoreTest, AnAcquisitionIsStoredWholeOrNotAtAll)
{
    qint64 measureId = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(3, 0, 53, 1.0, 0.0, &measureId));
    const AcquisitionRecord record = threeSpectrometerRecord();
    ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, 1, {300.0}, {1.0}, nullptr, nullptr, &record));

    // The third raw spectrum of the next acquisition cannot be written.
    inspectExec(QStringLiteral("CREATE TRIGGER refuse_third BEFORE INSERT ON raw_spectrum "
                               "WHEN NEW.serial = '2411003' AND NEW.spectrometer_id = 2 "
                               "BEGIN SELECT RAISE(ABORT, 'disk gave up'); END"));
    // The trigger lets the first two raw spectra in and aborts on the third, so there is already
    // something to undo. It names row id 2 because the acquisition stored above took 1.
    QString error;
    qint64 spectrumId = -1;
    EXPECT_FALSE(MeasurementStore::saveSpectra(measureId, 2, {300.0}, {2.0}, &spectrumId, &error, &record));
    EXPECT_TRUE(error.contains(QStringLiteral("disk gave up"))) << error.toStdString();
    EXPECT_EQ(spectrumId, -1);
    EXPECT_EQ(inspectRows(ROW_COUNTS), (QVector<QVariantList>{{1, 1, 3}}));

    // Rows that ride along with the acquisition are undone with it, and undo it when they fail.
    inspectExec(QStringLiteral("DROP TRIGGER refuse_third"));
    // Created through SqliteUtil, the same access the callbacks use to fill it.
    ASSERT_TRUE(SqliteUtil::Execute(QStringLiteral("CREATE TABLE IF NOT EXISTS side (spectrometer_id INTEGER)"), {}));
    AcquisitionRecord withSideRow = record;
    withSideRow.alsoStore = [](qint64 id) {
        // The insert itself succeeds and the callback then reports failure for id 2. An empty side
        // table afterwards proves that the rollback also covers rows written by the callback.
        return SqliteUtil::Execute(QStringLiteral("INSERT INTO side VALUES (?)"), {id}) && id != 2;
    };
    error.clear();
    EXPECT_FALSE(MeasurementStore::saveSpectra(measureId, 2, {300.0}, {2.0}, &spectrumId, &error, &withSideRow));
    EXPECT_FALSE(error.isEmpty());
    // Still the counts of the first acquisition, so a callback returning false undid the
    // measurement, the record and its three raw spectra.
    EXPECT_EQ(inspectRows(ROW_COUNTS), (QVector<QVariantList>{{1, 1, 3}}));
    EXPECT_TRUE(inspectRows(QStringLiteral("SELECT * FROM side")).isEmpty());

    // Nothing of the failed acquisitions stays behind to block or pollute the next one.
    withSideRow.alsoStore = [](qint64 id) {
        // Stores 1 for acquisition 2, so the row found at the end cannot be a leftover of the
        // failed attempt, which wrote 2.
        return SqliteUtil::Execute(QStringLiteral("INSERT INTO side VALUES (?)"), {id - 1});
    };
    ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, 2, {300.0}, {2.0}, &spectrumId, &error, &withSideRow));
    // The two failed attempts used up no number: the id is again the highest committed one plus
    // one.
    EXPECT_EQ(spectrumId, 2);
    EXPECT_EQ(inspectRows(ROW_COUNTS), (QVector<QVariantList>{{2, 2, 6}}));
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT * FROM side")), (QVector<QVariantList>{{1}}));
}

TEST_F(MeasurementStoreTest, DatabaseWritesAheadAndSyncsEveryCommit)
{
    ASSERT_TRUE(startRun(3, 0, 53, 1.0, 0.0));
    // The log file exists while a connection is open and is normally removed when the last one
    // closes, so this has to be checked before anything is closed.
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("SQL/1208_02_duvadar.db-wal")));
    // The journal mode is recorded in the database file, so the inspecting connection sees it too.
    EXPECT_EQ(inspectRows(QStringLiteral("PRAGMA journal_mode")), (QVector<QVariantList>{{"wal"}}));
    // This setting and the busy timeout belong to a single connection. They must be asked for
    // through SqliteUtil; the inspecting connection would answer with its own values.
    EXPECT_EQ(SqliteUtil::ExecuteInt(QStringLiteral("PRAGMA synchronous")), 2) << "FULL";
    // Another program's brief write is waited for, a held lock refuses the run after at most 2 s.
    const int busyTimeoutMs = SqliteUtil::ExecuteInt(QStringLiteral("PRAGMA busy_timeout"));
    EXPECT_GT(busyTimeoutMs, 0);
    EXPECT_LE(busyTimeoutMs, 2000);
}

TEST_F(MeasurementStoreTest, DatabaseFromBeforeGainsTheRecordTables)
{
    // Only the two measurement tables, in the rollback journal, with a run in them.
    inspectExec(QStringLiteral("CREATE TABLE measure (measure_id INTEGER, collections_count INTEGER, delay_time "
                               "INTEGER, integration_time INTEGER, rotation_angle INTEGER, current_angle INTEGER)"));
    inspectExec(QStringLiteral("CREATE TABLE spectrometer (spectrometer_id INTEGER, measure_id INTEGER, "
                               "measure_index INTEGER, wavelength BLOB, intensity BLOB)"));
    inspectExec(QStringLiteral("INSERT INTO measure VALUES (4, 1, 0, 53, 1, 0)"));
    // Row 9 is the only one in the table. The next id must be 10, from the highest id; counting
    // the rows would give 2.
    inspectExec(QStringLiteral("INSERT INTO spectrometer VALUES (9, 4, 1, x'', x'')"));
    closeInspectDb();

    const AcquisitionRecord record = threeSpectrometerRecord();
    qint64 spectrumId = 0;
    // No run is started first, so saving a spectrum alone must be enough to create the missing
    // record tables.
    ASSERT_TRUE(MeasurementStore::saveSpectra(4, 1, {300.0}, {1.0}, &spectrumId, nullptr, &record));
    EXPECT_EQ(spectrumId, 10);
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT spectrometer_id, measure_id FROM acquisition")),
              (QVector<QVariantList>{{10, 4}}));
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM spectrometer WHERE spectrometer_id = 9")),
              (QVector<QVariantList>{{1}}));
    // The run's own side tables are there for the next run.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                                         "('run_note', 'run_spectrometer')")),
              (QVector<QVariantList>{{2}}));
}

TEST_F(MeasurementStoreTest, AnAcquisitionTableFromBeforeGainsTheNewColumnsAndKeepsItsRows)
{
    // The record table as it was before saturation and the dark state were recorded.
    inspectExec(QStringLiteral("CREATE TABLE acquisition (spectrometer_id INTEGER, measure_id INTEGER, angle REAL, "
                               "position INTEGER, started_at TEXT, finished_at TEXT, integration_time INTEGER, "
                               "serials TEXT)"));
    // This row has eight values, one for each old column. After the upgrade its two new columns
    // must read NULL, meaning not recorded, and not an empty list or 0.
    inspectExec(QStringLiteral("INSERT INTO acquisition VALUES (9, 4, 1.5, 165, '', '', 53, 'A,B')"));
    closeInspectDb();

    ASSERT_TRUE(startRun(1, 0, 53, 0.0, 0.0));
    AcquisitionRecord record = threeSpectrometerRecord();
    record.saturatedSerials = QStringList{QStringLiteral("2411001")};
    record.darkSubtracted = true;
    ASSERT_TRUE(MeasurementStore::saveSpectra(m_runId, 1, {300.0}, {1.0}, nullptr, nullptr, &record));

    // Turning NULL into the word NULL keeps it distinct from empty text in the comparison. The new
    // row has id 1 because ids come from spectrometer, which was empty; ordering by rowid still
    // puts the older row first.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT spectrometer_id, serials, ifnull(saturated_serials, 'NULL'), "
                                         "ifnull(dark_subtracted, 'NULL') FROM acquisition ORDER BY rowid")),
              (QVector<QVariantList>{{9, "A,B", "NULL", "NULL"}, {1, "2411001,SN-B2,2411003", "2411001", 1}}));
    // Opening it again adds nothing twice and loses nothing.
    closeInspectDb();
    // Forces the next store call to open the database again, which runs the upgrade against a
    // table that already has its new columns.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    ASSERT_TRUE(store(2, {300.0}, {2.0}));
    // Eight old columns plus two new ones. The row count below stays at 2 because the last store
    // call brought no acquisition record.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('acquisition')")),
              (QVector<QVariantList>{{10}}));
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT COUNT(*) FROM acquisition")), (QVector<QVariantList>{{2}}));
}

// A pipe between this test and the programs it starts; reads give up after a deadline, so a
// program that never gets there fails the test instead of hanging it.
class Pipe
{
public:
    Pipe() { EXPECT_EQ(::pipe(m_fds), 0); }
    // The forked programs leave through _Exit and do not come through here; the system closes
    // their copies of both ends.
    ~Pipe()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    // Writes this short go into a pipe in one piece, so what two programs send cannot be
    // interleaved.
    void send(const QByteArray &bytes) const { EXPECT_EQ(::write(m_fds[1], bytes.constData(), bytes.size()), bytes.size()); }
    // Returns what arrived, possibly fewer bytes than asked for, so callers must check the size.
    // The deadline applies to each byte, not to the whole call. It is also what ends the wait when
    // a program dies, because the test holds a write end itself and the pipe does not report its
    // end.
    QByteArray receive(int count, int deadlineMs = 20000) const
    {
        QByteArray got;
        while (got.size() < count) {
            pollfd waiting{m_fds[0], POLLIN, 0};
            if (::poll(&waiting, 1, deadlineMs) != 1)
                break;
            char byte = 0;
            // Reads one byte at a time so that a reader takes no more than its share: both
            // programs wait on the same pipe, and one of them must not swallow both bytes of "gg".
            if (::read(m_fds[0], &byte, 1) != 1)
                break;
            got.append(byte);
        }
        return got;
    }
    int writeEnd() const { return m_fds[1]; }

private:
    int m_fds[2] = {-1, -1};
};

// Tells the test, once, that a statement of this program waits for the write lock; then waits
// as the busy timeout would.
int tellWhenBlocked(void *pipeWriteEnd, int attempt)
{
    // SQLite counts the attempts from 0 for each wait on a lock, so one byte is sent per wait
    // however often the handler is called.
    if (attempt == 0)
        (void)::write(*static_cast<int *>(pipeWriteEnd), "b", 1);
    sqlite3_sleep(5);
    // Nonzero asks SQLite to try again. After 4000 sleeps of 5 ms, about 20 s, the result is 0 and
    // the statement fails as busy, so a lost lock holder cannot stall the program forever.
    return attempt < 4000;
}

// Checks that the highest run id is read under the write lock. Both programs report ready, the
// test takes the lock, lets them go and waits until both are blocked before releasing it. An id
// read before the lock was obtained would be 2 in both programs.
TEST_F(MeasurementStoreTest, TwoProgramsStartingRunsWhileAThirdHoldsTheWriteLockGetTwoIds)
{
    ASSERT_TRUE(startRun(1, 0, 53, 0.0, 0.0)); // run 1, and the tables
    // Each program opens the file itself, not through a connection of this process.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();

    // The pipes must exist before the fork so that both programs inherit them. The programs write
    // to ready, blocked and ids; the test writes to go.
    Pipe ready;
    Pipe go;
    Pipe blocked;
    Pipe ids;
    std::vector<pid_t> programs;
    for (int k = 0; k < 2; ++k) {
        const pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            // The program: its own connection, which reports when it has to wait for the lock.
            SqliteUtil::ExecuteInt(QStringLiteral("SELECT 1"));
            // Qt wraps the native handle in a QVariant, so data() points at the stored sqlite3
            // pointer and has to be dereferenced once. The query before it makes sure that the
            // connection is open.
            const QVariant handle = QSqlDatabase::database().driver()->handle();
            sqlite3 *db = *static_cast<sqlite3 *const *>(handle.data());
            // The handler receives the address of this variable, so it must live as long as the
            // connection may wait; the block is left only through _Exit.
            int blockedFd = blocked.writeEnd();
            // A connection has a single busy handler, so this one replaces the busy timeout, and
            // the program can wait longer than the usual limit while the test holds the lock.
            sqlite3_busy_handler(db, tellWhenBlocked, &blockedFd);
            ready.send("r");
            // The exit code is how a program reports failure, since assertions in a forked process
            // do not reach the test: 2 means that no start signal came, 3 that the run was not
            // stored. _Exit also skips the fixture's cleanup, which belongs to the parent.
            if (go.receive(1).size() != 1)
                std::_Exit(2);
            qint64 id = -1;
            if (!MeasurementStore::saveBasicData(1, 0, 53, 0.0, 0.0, &id))
                std::_Exit(3);
            // The trailing space separates the two answers, so ids 2 and 3 arrive as four bytes in
            // all.
            ids.send(QByteArray::number(id) + ' ');
            std::_Exit(0);
        }
        programs.push_back(pid);
    }

    // Both connections must be open with their handlers installed before the lock is taken, or a
    // wait could go unreported.
    ASSERT_EQ(ready.receive(2).size(), 2);
    inspectExec(QStringLiteral("BEGIN IMMEDIATE")); // the third program holds the write lock
    go.send("gg");
    // Both programs wait for the lock now; whatever they read of the table before is what they
    // would use.
    EXPECT_EQ(blocked.receive(2), QByteArray("bb"));
    // Released only after both programs have reported waiting; earlier, one could finish before
    // the other had started and the race would not take place.
    inspectExec(QStringLiteral("COMMIT"));

    for (const pid_t pid : programs) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Trimming removes the last separator, which would otherwise yield an empty third entry. The
    // answers outlive the programs because the pipe buffers them.
    QList<QByteArray> told = ids.receive(4).trimmed().split(' ');
    // Which program gets the lock first is left to chance, so the ids are compared as a sorted
    // pair.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (QList<QByteArray>{"2", "3"}));
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT measure_id FROM measure ORDER BY measure_id")),
              (QVector<QVariantList>{{1}, {2}, {3}}));
}

} // namespace
