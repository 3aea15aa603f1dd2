/*
 * Reads stored runs back through RunArchive and writes them out with RunExport, comparing both
 * with the runs that were put into the database. The fixture supplies the runs, the archive lists
 * them and hands out acquisitions, spectra and raw spectra by key, and the export takes one listed
 * run and makes a folder of CSV files with a run.json. readCsv and readJson turn that folder back
 * into values. Besides the values, the tests hold the reader to leaving the database bytes alone,
 * coping with tables from before later columns existed and not blocking a writer, and the export
 * to leaving nothing behind when it stops early.
 */
#include "runarchive.h"
#include "recording_progress.h"
#include "runarchive_fixture.h"
#include "runexport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <functional>

using namespace oradel::storage;

namespace {

using Values = std::vector<double>;

// Shortest round-trip text back to doubles; an empty field is a missing value.
struct CsvTable
{
    // Kept apart from rows, so rows.size() is the number of data points.
    QStringList header;
    QVector<QStringList> rows;

    // Skips empty fields instead of reading them as 0. A spectrometer's column of 16 pixels
    // therefore gives 16 values even where the merged spectrum beside it has more lines.
    Values column(int c) const
    {
        Values values;
        for (const QStringList &row : rows) {
            if (c < row.size() && !row[c].isEmpty()) {
                bool ok = false;
                values.push_back(row[c].toDouble(&ok));
                EXPECT_TRUE(ok) << row[c].toStdString();
            }
        }
        return values;
    }
};

// Uses EXPECT throughout because the fatal ASSERT macros need a function that returns void. A file
// that cannot be opened gives an empty table, and the caller's comparisons then fail too.
CsvTable readCsv(const QString &path)
{
    CsvTable table;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = file.readAll();
    // Part of the format: UTF-8 without a byte order mark, and lines that end in a bare line feed.
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    EXPECT_FALSE(bytes.contains('\r'));
    // The line feed after the last line leaves an empty string at the end of the list: "a\nb\n"
    // splits into "a", "b" and "". The loop below stops one short of it.
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.last().isEmpty()) << "last line without its end";
    for (int i = 0; i + 1 < lines.size(); ++i) {
        // A plain split at commas is enough because the fields are numbers and fixed column names,
        // with no quoted text among them.
        const QStringList fields = lines[i].split(QLatin1Char(','));
        if (i == 0)
            table.header = fields;
        else
            table.rows.append(fields);
    }
    return table;
}

// On a parse error the document is empty and so is the object returned, which lets the caller's
// checks fail without a crash.
QJsonObject readJson(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    return document.object();
}

// A null or absent value also gives an empty list. Where "not recorded" has to be told from
// "none", the caller must check isArray() first.
QStringList jsonStrings(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray())
        list << item.toString();
    return list;
}

// Adds nothing to HistoryTest. It gives the archive tests a name of their own and
// ReaderAndWriterTest a base.
class RunArchiveTest : public HistoryTest
{
};

// A full round trip over two different runs: six acquisitions at three angles with all records,
// and three at one angle without sample, note or calibration states.
TEST_F(RunArchiveTest, ListsRunsAndReadsEveryStoredValueBack)
{
    StoredRun first = threeAngleRun();
    StoredRun second = oneAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(first));
    ASSERT_NO_FATAL_FAILURE(storeRun(second));
    // The test's own connection is closed before the bytes are taken, so the comparison at the end
    // sees only what the archive did to the file.
    closeInspectDb();
    const QByteArray before = readAll(QLatin1String(DATABASE));

    RunArchive archive(databasePath());
    // runs() returns an optional, empty on failure, with the reason in errorText().
    const auto runs = archive.runs();
    ASSERT_TRUE(runs) << archive.errorText().toStdString();
    ASSERT_EQ(runs->size(), 2);
    EXPECT_TRUE(archive.hasAcquisitionRecords());
    EXPECT_TRUE(archive.hasRawSpectra());

    const RunArchive::Run &r1 = runs->at(0);
    EXPECT_EQ(r1.measureId, first.measureId);
    EXPECT_EQ(r1.collectionsCount, 2);
    EXPECT_EQ(r1.integrationTime, 53);
    EXPECT_EQ(r1.rotationAngle, 1);
    EXPECT_EQ(r1.currentAngle, 0);
    // The run's times are those of its acquisitions: the start of the first and the end of the
    // last.
    EXPECT_EQ(r1.startedAt, first.acquisitions.first().startedAt);
    EXPECT_EQ(r1.finishedAt, first.acquisitions.last().finishedAt);
    EXPECT_EQ(r1.angleCount, 3);
    // Six acquisitions at three angles: an angle that was measured twice is listed once.
    EXPECT_EQ(r1.angles, (QVector<double>{-1.0, 0.0, 1.0}));
    EXPECT_EQ(r1.acquisitionCount, 6);
    EXPECT_EQ(r1.sample, first.record.sample);
    EXPECT_EQ(r1.note, first.record.note);
    EXPECT_EQ(r1.calibrations,
              (QVector<QPair<QString, QString>>{{QStringLiteral("2411001"), QStringLiteral("已校准")},
                                                {QStringLiteral("2411002"), QStringLiteral("未校准（波长不递增）")},
                                                {QStringLiteral("2411003"), QStringLiteral("已校准")}}));
    const RunArchive::Run &r2 = runs->at(1);
    EXPECT_EQ(r2.measureId, second.measureId);
    EXPECT_EQ(r2.collectionsCount, 3);
    EXPECT_EQ(r2.currentAngle, 2);
    EXPECT_EQ(r2.angles, QVector<double>{2.5});
    EXPECT_EQ(r2.acquisitionCount, 3);
    // With no sample, note or spectrometer states stored, the fields are empty and reading still
    // succeeds.
    EXPECT_TRUE(r2.sample.isEmpty());
    EXPECT_TRUE(r2.note.isEmpty());
    EXPECT_TRUE(r2.calibrations.isEmpty());

    const auto acquisitions = archive.acquisitions(first.measureId);
    ASSERT_TRUE(acquisitions);
    ASSERT_EQ(acquisitions->size(), first.acquisitions.size());
    for (int i = 0; i < acquisitions->size(); ++i) {
        SCOPED_TRACE(i);
        const RunArchive::Acquisition &read = acquisitions->at(i);
        const StoredAcquisition &stored = first.acquisitions[i];
        EXPECT_EQ(read.spectrometerId, stored.spectrometerId);
        EXPECT_EQ(read.measureIndex, stored.measureIndex);
        // Two acquisitions were made at each angle, so i = 3 is angle number 2 and number 2 at
        // that angle.
        EXPECT_EQ(read.angleNumber, i / 2 + 1);
        EXPECT_EQ(read.numberAtAngle, i % 2 + 1);
        // The expected value is wrapped in an optional, so a missing one makes the comparison fail
        // and is not dereferenced.
        EXPECT_EQ(read.angle, std::optional<double>(stored.angle));
        EXPECT_EQ(read.position, std::optional<qlonglong>(stored.position));
        EXPECT_EQ(read.startedAt, stored.startedAt);
        EXPECT_EQ(read.finishedAt, stored.finishedAt);
        EXPECT_EQ(read.integrationTime, std::optional<int>(53));
        EXPECT_EQ(read.serials, stored.serials);
        EXPECT_EQ(read.saturatedSerials, stored.saturatedSerials);
        EXPECT_EQ(read.darkSubtracted, stored.darkSubtracted);
        EXPECT_EQ(read.points, static_cast<int>(stored.wavelengths.size()));
        // The stored run marks "no analysis" with NaN, the archive with an empty optional.
        EXPECT_EQ(read.temperatureK.has_value(), !std::isnan(stored.temperatureK));

        // The listing gives only the number of points. The arrays are fetched one acquisition at a
        // time, the merged spectrum by rowId and the raw ones by spectrometerId, so the two keys
        // must not be mixed up.
        const auto spectrum = archive.spectrum(read.rowId);
        ASSERT_TRUE(spectrum);
        // Compared exactly, without a tolerance: reading back must not change one bit of a
        // double's value.
        EXPECT_EQ(spectrum->wavelengths, stored.wavelengths);
        EXPECT_EQ(spectrum->intensities, stored.intensities);
        const auto raw = archive.rawSpectra(read.spectrometerId);
        ASSERT_TRUE(raw);
        // The sizes are checked before the loop because at(s) is applied to both lists.
        ASSERT_EQ(raw->size(), stored.raw.size());
        for (int s = 0; s < raw->size(); ++s) {
            EXPECT_EQ(raw->at(s).serial, stored.raw[s].serial);
            EXPECT_EQ(raw->at(s).wavelengths, stored.raw[s].wavelengths);
            EXPECT_EQ(raw->at(s).intensities, stored.raw[s].intensities);
        }
    }
    EXPECT_EQ(acquisitions->at(1).temperatureK, std::optional<double>(12034.5));
    EXPECT_EQ(acquisitions->at(1).electronDensityCm3, std::optional<double>(1.25e17));
    EXPECT_EQ(acquisitions->at(2).saturatedSerials,
              std::optional<QStringList>({QStringLiteral("2411001"), QStringLiteral("2411003")}));
    // The second run's records leave them NULL: not recorded, not "none".
    const auto unrecorded = archive.acquisitions(second.measureId);
    ASSERT_TRUE(unrecorded);
    ASSERT_FALSE(unrecorded->isEmpty());
    EXPECT_FALSE(unrecorded->first().saturatedSerials);
    EXPECT_FALSE(unrecorded->first().darkSubtracted);

    EXPECT_EQ(readAll(QLatin1String(DATABASE)), before) << "reading changed the file";
}

// Without recorded angles the only hint is measure_index, which starts again at 1 for a new angle.
// The sequence 1, 2, 3, 1, 2, 3, 1 thus makes three groups.
TEST_F(RunArchiveTest, DatabaseFromBeforeGroupsAcquisitionsByTheirRestartingNumber)
{
    // Two angles of three and a third cut short after one; a second run of one angle.
    StoredRun old;
    int seq = 0;
    for (int angle = 0; angle < 3; ++angle) {
        // The bound is 3 for the first two angles and 1 for the last, 7 acquisitions together.
        for (int index = 1; index <= (angle < 2 ? 3 : 1); ++index)
            old.acquisitions.append(makeAcquisition(index, 0.0, seq++, {}, false));
    }
    StoredRun later;
    later.acquisitions.append(makeAcquisition(1, 0.0, 20, {}, false));
    ASSERT_NO_FATAL_FAILURE(storeOldRun(old, 1, 1));
    // The first run takes up the spectrum ids 1 to 7, so the second begins at 8.
    ASSERT_NO_FATAL_FAILURE(storeOldRun(later, 2, 8));
    closeInspectDb();

    RunArchive archive(databasePath());
    const auto runs = archive.runs();
    ASSERT_TRUE(runs) << archive.errorText().toStdString();
    // Tells a database without the record tables from one whose tables merely have no entry for a
    // run.
    EXPECT_FALSE(archive.hasAcquisitionRecords());
    EXPECT_FALSE(archive.hasRawSpectra());
    ASSERT_EQ(runs->size(), 2);
    // The number of angles can be worked out from the grouping, but their values cannot, hence 3
    // angles and an empty list of them.
    EXPECT_EQ(runs->at(0).angleCount, 3);
    EXPECT_TRUE(runs->at(0).angles.isEmpty());
    EXPECT_TRUE(runs->at(0).startedAt.isEmpty());
    EXPECT_EQ(runs->at(0).acquisitionCount, 7);
    EXPECT_EQ(runs->at(1).angleCount, 1);

    const auto acquisitions = archive.acquisitions(1);
    ASSERT_TRUE(acquisitions);
    QVector<QPair<int, int>> grouping;
    for (const RunArchive::Acquisition &acquisition : *acquisitions) {
        grouping.append({acquisition.angleNumber, acquisition.numberAtAngle});
        EXPECT_FALSE(acquisition.angle);
        EXPECT_FALSE(acquisition.position);
        EXPECT_TRUE(acquisition.serials.isEmpty());
    }
    EXPECT_EQ(grouping, (QVector<QPair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}, {3, 1}}));
    // Index 4 is the second acquisition of the second angle. Its spectrum must be the fifth one
    // stored, not another one with measure_index 2.
    const auto spectrum = archive.spectrum(acquisitions->at(4).rowId);
    ASSERT_TRUE(spectrum);
    EXPECT_EQ(spectrum->intensities, old.acquisitions[4].intensities);
    const auto raw = archive.rawSpectra(acquisitions->at(4).spectrometerId);
    // Raw spectra that were not stored give a successful, empty answer. An empty optional is
    // reserved for a read that failed.
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->isEmpty());

    // The old file exports too: unknown values are null.
    QDir().mkpath(QStringLiteral("out"));
    const RunExport::Result result = RunExport::writeRun(archive, runs->at(0), workPath(QStringLiteral("out")));
    ASSERT_EQ(result.outcome, RunExport::Outcome::Done) << result.error.toStdString();
    const QJsonObject json = readJson(result.folder + QStringLiteral("/run.json"));
    const QJsonObject last = json[QStringLiteral("acquisitions")].toArray().last().toObject();
    // The last of the seven is the only one at the third angle, hence 003 and 001. The file name
    // comes from the grouping, as no angle is known.
    EXPECT_EQ(last[QStringLiteral("file")].toString(), QStringLiteral("angle_003_acquisition_001.csv"));
    // isNull() is false for a key that does not exist, so these checks also demand that unknown
    // values are written out as null and not left away.
    EXPECT_TRUE(last[QStringLiteral("angle")].isNull());
    EXPECT_TRUE(last[QStringLiteral("started_at")].isNull());
    EXPECT_TRUE(last[QStringLiteral("saturated_serials")].isNull());
    EXPECT_TRUE(last[QStringLiteral("dark_subtracted")].isNull());
    EXPECT_TRUE(json[QStringLiteral("spectrometers")].toArray().isEmpty());
    EXPECT_TRUE(json[QStringLiteral("run")].toObject()[QStringLiteral("sample")].isNull());
    // With no raw spectra the CSV has just the two columns of the merged spectrum.
    EXPECT_EQ(readCsv(result.folder + QStringLiteral("/angle_003_acquisition_001.csv")).header,
              (QStringList{QStringLiteral("wavelength_nm"), QStringLiteral("intensity_counts")}));
}

TEST_F(RunArchiveTest, AnAcquisitionTableWithoutTheLaterColumnsReadsThemAsNotRecorded)
{
    // Written before saturation and the dark state were recorded, and never opened since by a
    // program that would add their columns: the read-only reader must not ask for them.
    StoredRun old;
    old.acquisitions.append(makeAcquisition(1, 1.5, 0, {QStringLiteral("A")}, false));
    ASSERT_NO_FATAL_FAILURE(storeOldRun(old, 1, 1));
    createRecordTables();
    // SQLite rejects a whole query that names a column the table does not have. Asking for one of
    // the later columns would therefore lose the angle and the serials too.
    inspectExec(QStringLiteral("INSERT INTO acquisition (spectrometer_id, measure_id, angle, serials) VALUES (1, 1, 1.5, 'A')"));
    closeInspectDb();

    RunArchive archive(databasePath());
    const auto acquisitions = archive.acquisitions(1);
    ASSERT_TRUE(acquisitions) << archive.errorText().toStdString();
    ASSERT_EQ(acquisitions->size(), 1);
    EXPECT_EQ(acquisitions->first().angle, std::optional<double>(1.5));
    EXPECT_EQ(acquisitions->first().serials, QStringList{QStringLiteral("A")});
    // Empty optionals, not an empty list and false, which would claim that nothing was saturated
    // and no dark was subtracted.
    EXPECT_FALSE(acquisitions->first().saturatedSerials);
    EXPECT_FALSE(acquisitions->first().darkSubtracted);
}

// SQLite creates a missing file when it is opened for writing. Browsing for old runs must not
// leave such an empty database behind.
TEST_F(RunArchiveTest, MissingOrUnreadableDatabaseFailsWithoutCreatingAFile)
{
    struct Case
    {
        const char *name;
        QByteArray contents; // empty: no file at all
    };
    // 4096 times 'x' has no SQLite header. SQLite may open such a file and report it only at the
    // first query, so the failure has to be caught there as well.
    const Case cases[] = {{"missing", {}}, {"not a database", QByteArray(4096, 'x')}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = workPath(QStringLiteral("case.db"));
        // Clears away the file of an earlier case, so that "missing" really finds none.
        QFile::remove(path);
        if (!c.contents.isEmpty()) {
            ASSERT_TRUE(writeFile(path, c.contents));
        }
        RunArchive archive(path);
        EXPECT_FALSE(archive.runs());
        EXPECT_FALSE(archive.errorText().isEmpty());
        // A second call on the same archive has to fail as cleanly as the first.
        EXPECT_FALSE(archive.acquisitions(1));
        // The file exists afterwards only if the case wrote it, and its contents must be as they
        // were.
        EXPECT_EQ(QFileInfo::exists(path), !c.contents.isEmpty());
        if (!c.contents.isEmpty()) {
            EXPECT_EQ(readAll(path), c.contents);
        }
    }
}

// The run goes on writing while the browser reads: a reader must never make a commit wait or
// fail. The writer does not wait at all here (busy time-out 0), so a lock the reader kept after
// any call would fail the commit. In both journal modes: with a rollback journal readers and a
// committing writer exclude each other, with a write-ahead log they do not, but the read-only
// reader must then cope with the log's files.
class ReaderAndWriterTest : public RunArchiveTest, public ::testing::WithParamInterface<const char *>
{
};

INSTANTIATE_TEST_SUITE_P(JournalModes, ReaderAndWriterTest, ::testing::Values("delete", "wal"));

// The writer commits twice, with reads before and during its transactions. The reads have to
// succeed, must not see uncommitted rows and must not be in the way of the commit.
TEST_P(ReaderAndWriterTest, ReadingNeverBlocksAWriterInTheMiddleOfATransaction)
{
    StoredRun run = threeAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(run));
    // Alone on the file, so the journal mode can change; closing the last connection of a
    // write-ahead log also removes its files, which the read-only reader must then do without.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    const QString mode = QString::fromLatin1(GetParam());
    ASSERT_EQ(inspectRows(QStringLiteral("PRAGMA journal_mode=") + mode), QVector<QVariantList>{{mode}});
    closeInspectDb();

    RunArchive archive(databasePath());
    // Reads once before the writer is opened, so a lock kept from this very first call would
    // already disturb the first commit.
    ASSERT_TRUE(archive.runs()) << archive.errorText().toStdString();

    QSqlDatabase writer = openWriter();
    ASSERT_TRUE(writer.isOpen());
    {
        const auto before = archive.acquisitions(run.measureId);
        ASSERT_TRUE(before);

        // The second round begins after the archive has read beside the first one, and it also
        // shows that the row committed in between becomes visible.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(writer.transaction());
            QSqlQuery insert(writer);
            ASSERT_TRUE(insert.prepare(QStringLiteral("INSERT INTO spectrometer (spectrometer_id, measure_id, "
                                                      "measure_index, wavelength, intensity) VALUES (?, ?, 3, ?, ?)")));
            // The ids 100 and 101 stay clear of those of the six stored spectra.
            insert.bindValue(0, 100 + round);
            insert.bindValue(1, run.measureId);
            insert.bindValue(2, MeasurementStore::encodeDoubles({1.0, 2.0}));
            insert.bindValue(3, MeasurementStore::encodeDoubles({3.0, 4.0}));
            // With a rollback journal this insert takes a lock that still lets others read. Only
            // the commit needs the readers gone.
            ASSERT_TRUE(insert.exec()) << insert.lastError().text().toStdString();
            QSqlQuery record(writer);
            // The acquisition goes into the same transaction as its spectrum, so a reader sees
            // both or neither.
            ASSERT_TRUE(record.exec(QStringLiteral("INSERT INTO acquisition (spectrometer_id, measure_id, angle) "
                                                   "VALUES (%1, %2, 1.0)")
                                        .arg(100 + round)
                                        .arg(run.measureId)));

            // Every kind of read while the writer holds its transaction: none sees the new row.
            const auto runs = archive.runs();
            ASSERT_TRUE(runs) << archive.errorText().toStdString();
            // Round 0 sees the six stored acquisitions, round 1 sees seven, which includes the
            // first round's row but not the one still open.
            EXPECT_EQ(runs->first().acquisitionCount, 6 + round);
            const auto during = archive.acquisitions(run.measureId);
            ASSERT_TRUE(during);
            EXPECT_EQ(during->size(), 6 + round);
            EXPECT_TRUE(archive.spectrum(during->first().rowId));
            EXPECT_TRUE(archive.rawSpectra(during->first().spectrometerId));

            // A read lock that one of the calls above had kept would fail this commit at once.
            EXPECT_TRUE(writer.commit()) << writer.lastError().text().toStdString();
        }
        const auto after = archive.acquisitions(run.measureId);
        ASSERT_TRUE(after);
        // Six stored acquisitions and one from each of the two rounds.
        EXPECT_EQ(after->size(), 8);
        EXPECT_EQ(after->last().angle, std::optional<double>(1.0));
    }
}

// Gives each export test a target folder of its own, empty at the start, so the tests can judge an
// export by listing all that the folder holds.
class RunExportTest : public HistoryTest
{
public:
    void SetUp() override
    {
        // The base class has to prepare the work folder first, because the relative path in the
        // next line is resolved against the current directory.
        HistoryTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("out")));
    }
    // An absolute path to the folder that SetUp created by its relative name.
    QString out() const { return workPath(QStringLiteral("out")); }
};

// Exports a run with all its records and compares each file with what was stored. Afterwards a
// second export shows that an existing folder is not overwritten.
TEST_F(RunExportTest, ExportReadsBackToTheStoredValues)
{
    StoredRun run = threeAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(run));
    // What a later analysis stores beside the plasma values of the second acquisition: the
    // density's uncertainty, the flags of both values, McWhirter's check and the composition.
    for (const char *column : {"electron_density_error REAL", "temperature_elements TEXT", "temperature_flags INTEGER",
                               "density_flags INTEGER", "mcwhirter_met INTEGER"})
        inspectExec(QStringLiteral("ALTER TABLE plasma ADD COLUMN %1").arg(QLatin1String(column)));
    // Only the second acquisition gets these values. The others keep NULL in the new columns and
    // serve as the counterpart without an analysis.
    inspectExec(QStringLiteral("UPDATE plasma SET temperature_error = 130.5, electron_density_error = 2.5e15, "
                               "temperature_elements = 'Fe, Al', temperature_flags = 10, density_flags = 0, "
                               "mcwhirter_met = 1 WHERE spectrometer_id = ?"),
                {run.acquisitions[1].spectrometerId});
    // Mg's lines were found but it could not be quantified: stored without a fraction.
    inspectExec(QStringLiteral("CREATE TABLE composition (spectrometer_id INTEGER, measure_id INTEGER, "
                               "measure_index INTEGER, element TEXT, mass_fraction REAL, line_count INTEGER, "
                               "uncertainty REAL, flags INTEGER)"));
    // The rows go in as Al, Fe, Mg, not by size, so the order expected from the export, Fe first,
    // cannot come from the order of storing. The six placeholders take the spectrum id and the run
    // id three times over.
    inspectExec(QStringLiteral("INSERT INTO composition VALUES (?, ?, 2, 'Al', 0.25, 2, 0.04, 1), "
                               "(?, ?, 2, 'Fe', 0.75, 5, 0.03, 0), (?, ?, 2, 'Mg', NULL, 1, NULL, 9)"),
                {run.acquisitions[1].spectrometerId, run.measureId, run.acquisitions[1].spectrometerId, run.measureId,
                 run.acquisitions[1].spectrometerId, run.measureId});
    closeInspectDb();
    RunArchive archive(databasePath());
    const auto runs = archive.runs();
    ASSERT_TRUE(runs);

    RecordingProgress progress;
    const RunExport::Result result = RunExport::writeRun(archive, runs->first(), out(), &progress);
    ASSERT_EQ(result.outcome, RunExport::Outcome::Done) << result.error.toStdString();
    EXPECT_EQ(result.folder, out() + QStringLiteral("/run_%1").arg(run.measureId));
    // One CSV file for each of the six acquisitions and run.json.
    EXPECT_EQ(result.files, 7);
    EXPECT_EQ(progress.ranges, (std::vector<std::pair<int, int>>{{0, 6}}));
    EXPECT_EQ(progress.values, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    // One question more than there are acquisitions: cancelling is still possible after the last
    // CSV file has been written.
    EXPECT_EQ(progress.cancelQuestions, 7);
    // Nothing but the run's folder: the folder the files went to first took its name.
    EXPECT_EQ(QDir(out()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("run_%1").arg(run.measureId)});

    const QJsonObject json = readJson(result.folder + QStringLiteral("/run.json"));
    EXPECT_EQ(json[QStringLiteral("software_version")].toString(), QStringLiteral(ORADEL_TEST_VERSION));
    const QJsonObject params = json[QStringLiteral("run")].toObject();
    // The expected values come from the stored run or from its fixed parameters, not from the
    // archive, so an error in reading cannot hide behind the same error in writing.
    EXPECT_EQ(params[QStringLiteral("measure_id")].toInt(), run.measureId);
    EXPECT_EQ(params[QStringLiteral("collections_count")].toInt(), 2);
    EXPECT_EQ(params[QStringLiteral("delay_time")].toInt(), 0);
    EXPECT_EQ(params[QStringLiteral("integration_time")].toInt(), 53);
    EXPECT_EQ(params[QStringLiteral("rotation_angle")].toInt(), 1);
    EXPECT_EQ(params[QStringLiteral("current_angle")].toInt(), 0);
    EXPECT_EQ(params[QStringLiteral("started_at")].toString(), run.acquisitions.first().startedAt);
    EXPECT_EQ(params[QStringLiteral("finished_at")].toString(), run.acquisitions.last().finishedAt);
    EXPECT_EQ(params[QStringLiteral("angles")].toArray(), (QJsonArray{-1.0, 0.0, 1.0}));
    EXPECT_EQ(params[QStringLiteral("acquisition_count")].toInt(), 6);
    EXPECT_EQ(params[QStringLiteral("sample")].toString(), run.record.sample);
    EXPECT_EQ(params[QStringLiteral("note")].toString(), run.record.note);

    const QJsonArray spectrometers = json[QStringLiteral("spectrometers")].toArray();
    ASSERT_EQ(spectrometers.size(), 3);
    for (int s = 0; s < 3; ++s) {
        const QJsonObject device = spectrometers[s].toObject();
        // The devices are listed in the order of the serials in the acquisitions, which is also
        // the order of the raw columns in the CSV files.
        EXPECT_EQ(device[QStringLiteral("serial")].toString(), run.acquisitions[0].serials[s]);
        EXPECT_EQ(device[QStringLiteral("pixels")].toInt(), 16);
        // As the run began with it.
        EXPECT_EQ(device[QStringLiteral("calibrated")], QJsonValue(s != 1));
        // The second device is the uncalibrated one. Its state text, with the reason in brackets,
        // is kept beside the plain yes or no.
        EXPECT_EQ(device[QStringLiteral("calibration_state")].toString(), run.record.spectrometers[s].calibration);
    }

    const QJsonArray acquisitions = json[QStringLiteral("acquisitions")].toArray();
    ASSERT_EQ(acquisitions.size(), run.acquisitions.size());
    QStringList files;
    for (int i = 0; i < acquisitions.size(); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject entry = acquisitions[i].toObject();
        const StoredAcquisition &stored = run.acquisitions[i];
        const QString file = entry[QStringLiteral("file")].toString();
        files << file;
        // Both numbers start at 1 and are padded to three digits: i = 3 gives
        // angle_002_acquisition_002.csv.
        EXPECT_EQ(file, QStringLiteral("angle_%1_acquisition_%2.csv")
                            .arg(i / 2 + 1, 3, 10, QLatin1Char('0'))
                            .arg(i % 2 + 1, 3, 10, QLatin1Char('0')));
        EXPECT_EQ(entry[QStringLiteral("angle")].toDouble(), stored.angle);
        EXPECT_EQ(entry[QStringLiteral("position")].toInt(), stored.position);
        EXPECT_EQ(entry[QStringLiteral("started_at")].toString(), stored.startedAt);
        EXPECT_EQ(entry[QStringLiteral("finished_at")].toString(), stored.finishedAt);
        EXPECT_EQ(entry[QStringLiteral("integration_time")].toInt(), 53);
        EXPECT_EQ(jsonStrings(entry[QStringLiteral("serials")]), stored.serials);
        // Needed before jsonStrings, which would turn a null into the same empty list as "no
        // spectrometer saturated".
        ASSERT_TRUE(entry[QStringLiteral("saturated_serials")].isArray());
        EXPECT_EQ(jsonStrings(entry[QStringLiteral("saturated_serials")]), *stored.saturatedSerials);
        // Compared as a JSON value, so a number 1 in place of true would not pass.
        EXPECT_EQ(entry[QStringLiteral("dark_subtracted")], QJsonValue(*stored.darkSubtracted));
        EXPECT_EQ(entry[QStringLiteral("measure_index")].toInt(), stored.measureIndex);
        EXPECT_EQ(entry[QStringLiteral("electron_temperature_k")].isNull(), std::isnan(stored.temperatureK));

        const CsvTable csv = readCsv(result.folder + QLatin1Char('/') + file);
        QStringList header{QStringLiteral("wavelength_nm"), QStringLiteral("intensity_counts")};
        // Two columns for each spectrometer follow the two of the merged spectrum, eight in all.
        // The spectrometers are numbered from 1.
        for (int s = 1; s <= 3; ++s)
            header << QStringLiteral("spectrometer_%1_wavelength_nm").arg(s)
                   << QStringLiteral("spectrometer_%1_intensity_counts").arg(s);
        EXPECT_EQ(csv.header, header);
        // The merged spectrum decides the number of lines. Where a raw spectrum has ended, its
        // fields are empty, and column() leaves them out.
        EXPECT_EQ(csv.rows.size(), static_cast<int>(stored.wavelengths.size()));
        // Exact equality is possible because the shortest text that reads back to the same double
        // is written, not a rounded one.
        EXPECT_EQ(csv.column(0), stored.wavelengths);
        EXPECT_EQ(csv.column(1), stored.intensities);
        const QJsonArray raw = entry[QStringLiteral("raw_spectra")].toArray();
        ASSERT_EQ(raw.size(), 3);
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(raw[s].toObject()[QStringLiteral("serial")].toString(), stored.raw[s].serial);
            // The columns come in pairs after the first two: for s = 2 the wavelengths are in
            // column 6 and the intensities in column 7.
            EXPECT_EQ(csv.column(2 + 2 * s), stored.raw[s].wavelengths);
            EXPECT_EQ(csv.column(3 + 2 * s), stored.raw[s].intensities);
        }
    }
    EXPECT_EQ(acquisitions[1].toObject()[QStringLiteral("electron_temperature_k")].toDouble(), 12034.5);
    const QJsonObject analysed = acquisitions[1].toObject();
    // From here on the values set by the UPDATE above are expected, together with those the
    // fixture had stored for this acquisition.
    EXPECT_EQ(analysed[QStringLiteral("electron_temperature_error_k")].toDouble(), 130.5);
    EXPECT_EQ(analysed[QStringLiteral("electron_density_cm3")].toDouble(), 1.25e17);
    EXPECT_EQ(analysed[QStringLiteral("electron_density_error_cm3")].toDouble(), 2.5e15);
    EXPECT_EQ(analysed[QStringLiteral("temperature_line_count")].toInt(), 3);
    EXPECT_EQ(analysed[QStringLiteral("temperature_elements")].toString(), QStringLiteral("Fe, Al"));
    // The mask is exported as a number and as names as well. 10 is 8 + 2, two bits set, so there
    // are two names.
    EXPECT_EQ(analysed[QStringLiteral("temperature_flags")].toInt(), 10);
    EXPECT_EQ(jsonStrings(analysed[QStringLiteral("temperature_flag_names")]),
              (QStringList{QStringLiteral("large_uncertainty"), QStringLiteral("small_energy_span")}));
    // An empty array says that the density was judged and nothing was flagged. An acquisition
    // without an analysis has null for its names instead, as checked further down.
    EXPECT_EQ(analysed[QStringLiteral("density_flag_names")].toArray(), QJsonArray());
    // The table holds the integer 1, the export has to turn it into a JSON true.
    EXPECT_EQ(analysed[QStringLiteral("mcwhirter_met")], QJsonValue(true));
    // The angle and the integration time appear a second time under keys that carry their unit,
    // with the same values.
    EXPECT_EQ(analysed[QStringLiteral("angle_deg")].toDouble(), run.acquisitions[1].angle);
    EXPECT_EQ(analysed[QStringLiteral("integration_time_us")].toInt(), 53);
    // Largest first, each with the lines behind it, its uncertainty and its flags; an element
    // that was not quantified has no fraction rather than 0.
    EXPECT_EQ(analysed[QStringLiteral("composition")].toArray(),
              (QJsonArray{QJsonObject{{QStringLiteral("element"), QStringLiteral("Fe")},
                                      {QStringLiteral("mass_fraction"), 0.75},
                                      {QStringLiteral("mass_fraction_uncertainty"), 0.03},
                                      {QStringLiteral("line_count"), 5},
                                      {QStringLiteral("flags"), 0}},
                          QJsonObject{{QStringLiteral("element"), QStringLiteral("Al")},
                                      {QStringLiteral("mass_fraction"), 0.25},
                                      {QStringLiteral("mass_fraction_uncertainty"), 0.04},
                                      {QStringLiteral("line_count"), 2},
                                      {QStringLiteral("flags"), 1}},
                          QJsonObject{{QStringLiteral("element"), QStringLiteral("Mg")},
                                      {QStringLiteral("mass_fraction"), QJsonValue()},
                                      {QStringLiteral("mass_fraction_uncertainty"), QJsonValue()},
                                      {QStringLiteral("line_count"), 1},
                                      {QStringLiteral("flags"), 9}}}));
    // The angle profile's means see only the quantified elements.
    const auto records = archive.plasmaRecords(run.measureId);
    ASSERT_TRUE(records);
    // The records are keyed by spectrum id and measure index together, so both have to match for
    // the entry to be found.
    const auto analysedRecord = records->find({run.acquisitions[1].spectrometerId, run.acquisitions[1].measureIndex});
    ASSERT_NE(analysedRecord, records->end());
    // Mg has a NULL fraction and is left out altogether. As 0 it would pull a mean down.
    EXPECT_EQ(analysedRecord->massFractions,
              (std::map<QString, double>{{QStringLiteral("Al"), 0.25}, {QStringLiteral("Fe"), 0.75}}));
    // An acquisition without an analysis claims nothing.
    const QJsonObject unanalysed = acquisitions[0].toObject();
    for (const char *key : {"electron_temperature_error_k", "temperature_flags", "temperature_flag_names", "mcwhirter_met"})
        EXPECT_TRUE(unanalysed[QLatin1String(key)].isNull()) << key;
    EXPECT_TRUE(unanalysed[QStringLiteral("composition")].toArray().isEmpty());
    // Every number's key has its unit.
    const QJsonObject units = json[QStringLiteral("units")].toObject();
    // A std::function, because a plain lambda has no name by which it could call itself for nested
    // objects.
    const std::function<void(const QJsonObject &)> everyNumberHasAUnit = [&](const QJsonObject &object) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            // The table of units describes the other keys and needs no units of its own.
            if (it.key() == QStringLiteral("units"))
                continue;
            // An array counts as numeric when its first element is a number, as with the run's
            // list of angles. An empty array says nothing about its type and passes.
            const bool number = it.value().isDouble() || (it.value().isArray() && !it.value().toArray().isEmpty()
                                                          && it.value().toArray().first().isDouble());
            if (number) {
                EXPECT_TRUE(units.contains(it.key())) << it.key().toStdString();
            }
            if (it.value().isObject())
                everyNumberHasAUnit(it.value().toObject());
            if (it.value().isArray()) {
                for (const QJsonValue &item : it.value().toArray()) {
                    // Goes on into arrays of objects, which is how the acquisitions and their
                    // compositions are reached.
                    if (item.isObject())
                        everyNumberHasAUnit(item.toObject());
                }
            }
        }
    };
    everyNumberHasAUnit(json);
    EXPECT_EQ(units[QStringLiteral("electron_temperature_k")].toString(), QStringLiteral("K"));
    EXPECT_EQ(units[QStringLiteral("integration_time")].toString(), QString::fromUtf8("µs"));
    // run.json joins the CSV names before sorting, so the comparison asks for exactly these seven
    // files and no other.
    files << QStringLiteral("run.json");
    files.sort();
    EXPECT_EQ(QDir(result.folder).entryList(QDir::Files, QDir::Name), files);

    // A second export of the same run goes beside the first, which stays as it was.
    const RunExport::Result again = RunExport::writeRun(archive, runs->first(), out());
    ASSERT_EQ(again.outcome, RunExport::Outcome::Done);
    // The name of the first folder is taken, so the next one gets the suffix _2.
    EXPECT_EQ(again.folder, out() + QStringLiteral("/run_%1_2").arg(run.measureId));
    // After sorting, the first name is the CSV of the first acquisition. Equal bytes show that
    // exporting the same run twice gives the same file.
    EXPECT_EQ(readAll(again.folder + QLatin1Char('/') + files.first()),
              readAll(result.folder + QLatin1Char('/') + files.first()));
}

// Whatever ends an export early, the target folder must look as it did before, and no file may be
// reported as written.
TEST_F(RunExportTest, CancelledOrFailedExportLeavesNothingBehind)
{
    StoredRun run = oneAngleRun();
    ASSERT_NO_FATAL_FAILURE(storeRun(run));
    closeInspectDb();
    RunArchive archive(databasePath());
    const auto runs = archive.runs();
    ASSERT_TRUE(runs);
    // Serves twice: as a target that cannot be a folder, and as the one entry each case must find
    // untouched.
    ASSERT_TRUE(writeFile(QStringLiteral("out/a file"), "not a folder"));

    struct Case
    {
        const char *name;
        QString parent;
        int cancelAt; // progress count that answers "cancel"; -1 never
        RunExport::Outcome outcome;
    };
    // The run has three acquisitions, so 0, 2 and 3 mean before the first file, midway, and with
    // all CSV files written but the export not yet finished.
    const Case cases[] = {
        {"cancel before the first file", out(), 0, RunExport::Outcome::Cancelled},
        {"cancel after the second file", out(), 2, RunExport::Outcome::Cancelled},
        {"cancel after the last file", out(), 3, RunExport::Outcome::Cancelled},
        {"target is a file", out() + QStringLiteral("/a file"), -1, RunExport::Outcome::Failed},
        {"target is missing", out() + QStringLiteral("/missing"), -1, RunExport::Outcome::Failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, since the count at which it cancels differs.
        RecordingProgress progress(c.cancelAt);
        const RunExport::Result result = RunExport::writeRun(archive, runs->first(), c.parent, &progress);
        EXPECT_EQ(result.outcome, c.outcome);
        // 0 even for the cases in which CSV files had already been written when the cancel came.
        EXPECT_EQ(result.files, 0);
        // Hidden entries are listed too, so a working folder left behind under a hidden name would
        // be found. As the cases share the folder, a left-over would also fail the cases after it.
        EXPECT_EQ(QDir(out()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("a file")});
        // Only a failure has to explain itself with a text. For a cancelled export the outcome is
        // enough.
        if (c.outcome == RunExport::Outcome::Failed) {
            EXPECT_FALSE(result.error.isEmpty());
        }
    }
}

} // namespace
