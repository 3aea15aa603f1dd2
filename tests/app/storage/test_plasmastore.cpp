/*
 * Stores plasma analyses beside the spectra they belong to and reads them back, both through
 * PlasmaStore and with plain SQL on the same file. The usual path is startRun, then store for a
 * spectrum, then saveForLastSpectrum, which attaches the result to the newest spectrum row, so the
 * order of these calls matters. Other cases save a complete Row, or hand rows to an acquisition so
 * that they share its transaction. Throughout, a value that was not determined must come back as
 * missing, and tables of an older shape must gain columns without losing rows.
 */
#include "plasmastore.h"

#include "measurementstore.h"
#include "sqliteutil.h"
#include "storage_fixture.h"

#include <optional>

using namespace oradel::analysis;
using namespace oradel::storage;

namespace {

using PlasmaStoreTest = StorageTest;

// The error and the line count exist only together with a temperature: 11000 gives an error of 220
// and 12 lines, an absent temperature leaves both at their defaults.
PlasmaAnalysis::Result resultWith(std::optional<double> temperatureK, std::optional<double> densityCm3)
{
    PlasmaAnalysis::Result result;
    result.temperatureK = temperatureK;
    if (temperatureK) {
        result.temperatureErrorK = 0.02 * *temperatureK;
        result.temperatureLineCount = 12;
    }
    result.electronDensityCm3 = densityCm3;
    return result;
}

TEST_F(PlasmaStoreTest, EveryAcquisitionKeepsItsOwnValuesAcrossAngles)
{
    // Two angles with two acquisitions each: measure_index repeats, the spectrum rows do not.
    struct Acquisition
    {
        int measureIndex;
        std::optional<double> temperatureK;
        std::optional<double> densityCm3;
    };
    // The four entries go through each combination of present and missing temperature and density.
    const Acquisition run[] = {
        {1, 11000.0, 1.1e17}, {2, std::nullopt, 9e16}, {1, 12500.0, std::nullopt}, {2, std::nullopt, std::nullopt}};
    ASSERT_TRUE(startRun(2, 0, 50, 1.0, 0.0));
    for (const Acquisition &a : run) {
        // The result carries no index or id of its own, so the spectrum has to be stored first for
        // saveForLastSpectrum to have the right row to attach to.
        ASSERT_TRUE(store(a.measureIndex, {400.0, 401.0}, {1.0, 2.0}));
        ASSERT_TRUE(PlasmaStore::saveForLastSpectrum(resultWith(a.temperatureK, a.densityCm3)));
    }

    const QVector<PlasmaStore::Row> rows = PlasmaStore::rowsOfRun(1);
    ASSERT_EQ(rows.size(), 4);
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // In an empty database the spectrum ids run 1 to 4 while measureIndex goes 1, 2, 1, 2.
        // Only the id tells the rows of the two angles apart.
        EXPECT_EQ(rows[i].spectrometerId, i + 1);
        EXPECT_EQ(rows[i].measureId, 1);
        EXPECT_EQ(rows[i].measureIndex, run[i].measureIndex);
        // Both sides are optionals, and an empty one equals only another empty one, so this also
        // covers the missing values.
        EXPECT_EQ(rows[i].temperatureK, run[i].temperatureK);
        EXPECT_EQ(rows[i].temperatureErrorK.has_value(), run[i].temperatureK.has_value());
        // The line count is a plain number with no missing state, so 0 stands beside an absent
        // temperature.
        EXPECT_EQ(rows[i].temperatureLines, run[i].temperatureK ? 12 : 0);
        EXPECT_EQ(rows[i].electronDensityCm3, run[i].densityCm3);
    }
    // A missing value is SQL NULL, not zero.
    const QVector<QVariantList> stored = inspectRows(QStringLiteral(
        "SELECT electron_temperature, electron_density FROM plasma ORDER BY spectrometer_id"));
    ASSERT_EQ(stored.size(), 4);
    // Row 1 was saved with a density but no temperature, row 3 with neither.
    EXPECT_TRUE(stored[1][0].isNull());
    EXPECT_FALSE(stored[1][1].isNull());
    EXPECT_TRUE(stored[3][0].isNull());
    EXPECT_TRUE(stored[3][1].isNull());

    // The measurement tables keep their columns.
    QStringList columns;
    for (const QVariantList &row : inspectRows(QStringLiteral("PRAGMA table_info(spectrometer)")))
        columns.append(row[1].toString());
    EXPECT_EQ(columns, (QStringList{QStringLiteral("spectrometer_id"), QStringLiteral("measure_id"),
                                    QStringLiteral("measure_index"), QStringLiteral("wavelength"),
                                    QStringLiteral("intensity")}));
    // The spectrum's log line has to come before the plasma line, as the plasma row refers to the
    // spectrum.
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("spectrometer表数据保存成功")),
                                           literal(QStringLiteral("plasma表数据保存成功"))}));
}

TEST_F(PlasmaStoreTest, SavingAgainReplacesAndRunsStayApart)
{
    ASSERT_TRUE(startRun(1, 0, 50, 1.0, 0.0));
    ASSERT_TRUE(store(1, {400.0}, {1.0}));
    ASSERT_TRUE(PlasmaStore::saveForLastSpectrum(resultWith(9000.0, 2e16)));
    // The second save has no density. It must clear the 2e16 of the first one rather than keep it
    // as a left-over.
    ASSERT_TRUE(PlasmaStore::saveForLastSpectrum(resultWith(9100.0, std::nullopt)));
    ASSERT_TRUE(startRun(1, 0, 50, 1.0, 0.0));
    ASSERT_TRUE(store(1, {400.0}, {1.0}));
    ASSERT_TRUE(PlasmaStore::saveForLastSpectrum(resultWith(15000.0, 3e17)));

    const QVector<PlasmaStore::Row> first = PlasmaStore::rowsOfRun(1);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].temperatureK, 9100.0);
    EXPECT_FALSE(first[0].electronDensityCm3.has_value());
    const QVector<PlasmaStore::Row> second = PlasmaStore::rowsOfRun(2);
    ASSERT_EQ(second.size(), 1);
    // Spectrum ids go on counting across runs, so the first spectrum of the second run has id 2.
    EXPECT_EQ(second[0].spectrometerId, 2);
    EXPECT_EQ(second[0].electronDensityCm3, 3e17);
    // A run that does not exist gives an empty list.
    EXPECT_TRUE(PlasmaStore::rowsOfRun(3).isEmpty());
}

// Temperature and density have flag masks of their own, and the verdict has three states: met, not
// met and not judged. All of them must survive the way through the table.
TEST_F(PlasmaStoreTest, FlagsUncertaintyAndCompositionAreKeptPerAcquisition)
{
    PlasmaAnalysis::Result result = resultWith(11000.0, 1.1e17);
    result.temperatureElement = QStringLiteral("Fe, Ca");
    result.electronDensityErrorCm3 = 6e15;
    result.temperatureFlags = PlasmaAnalysis::McWhirterNotMet | PlasmaAnalysis::LargeUncertainty;
    result.densityFlags = PlasmaAnalysis::McWhirterNotMet;
    // false is a verdict in its own right and has to come back as false, not as missing.
    result.mcWhirterMet = false;
    result.composition = {{QStringLiteral("Fe"), 0.6, 14}, {QStringLiteral("Ca"), 0.4, 9}};
    ASSERT_TRUE(startRun(1, 0, 50, 1.0, 0.0));
    ASSERT_TRUE(store(1, {400.0}, {1.0}));
    ASSERT_TRUE(PlasmaStore::saveForLastSpectrum(result));
    // A second acquisition without a temperature has neither composition nor McWhirter verdict.
    ASSERT_TRUE(store(2, {400.0}, {1.0}));
    // An empty result is still saved as a row, so the run has two rows, the second without
    // verdict, density error or composition.
    ASSERT_TRUE(PlasmaStore::saveForLastSpectrum(resultWith(std::nullopt, std::nullopt)));

    QVector<PlasmaStore::Row> rows = PlasmaStore::rowsOfRun(1);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].temperatureElements, QStringLiteral("Fe, Ca"));
    EXPECT_EQ(rows[0].electronDensityErrorCm3, 6e15);
    EXPECT_EQ(rows[0].temperatureFlags, unsigned(PlasmaAnalysis::McWhirterNotMet | PlasmaAnalysis::LargeUncertainty));
    EXPECT_EQ(rows[0].densityFlags, unsigned(PlasmaAnalysis::McWhirterNotMet));
    // An empty optional does not equal false, so this passes only if the verdict was really
    // stored.
    EXPECT_EQ(rows[0].mcWhirterMet, false);
    ASSERT_EQ(rows[0].composition.size(), 2);
    EXPECT_EQ(rows[0].composition[0].element, QStringLiteral("Fe"));
    EXPECT_DOUBLE_EQ(rows[0].composition[0].massFraction, 0.6);
    EXPECT_EQ(rows[0].composition[1].lineCount, 9);
    EXPECT_FALSE(rows[1].mcWhirterMet.has_value());
    EXPECT_FALSE(rows[1].electronDensityErrorCm3.has_value());
    EXPECT_TRUE(rows[1].composition.isEmpty());

    // Saving again for the first acquisition's row replaces its composition, not adds to it.
    PlasmaStore::Row again = rows[0];
    // The copy keeps the ids of the first acquisition, so save addresses the same row. Just the
    // composition differs, shrinking from Fe and Ca to Al.
    again.composition = {{QStringLiteral("Al"), 1.0, 3}};
    ASSERT_TRUE(PlasmaStore::save(again));
    rows = PlasmaStore::rowsOfRun(1);
    ASSERT_EQ(rows[0].composition.size(), 1);
    EXPECT_EQ(rows[0].composition[0].element, QStringLiteral("Al"));
    // Counted over the whole table: Al alone, with no Fe or Ca left behind.
    EXPECT_EQ(inspectRows(QStringLiteral("SELECT * FROM composition")).size(), 1);
}

TEST_F(PlasmaStoreTest, AnOlderPlasmaTableGainsTheNewColumnsAndKeepsItsRows)
{
    // The table as the first version created it, with one row of its own.
    ASSERT_TRUE(startRun(1, 0, 50, 1.0, 0.0));
    // The old table has to be made by hand before the first PlasmaStore call of this test, since a
    // CREATE TABLE fails when the table already exists.
    ASSERT_TRUE(SqliteUtil::Execute(
        QStringLiteral("CREATE TABLE plasma (spectrometer_id INTEGER, measure_id INTEGER, measure_index INTEGER, "
                       "electron_temperature REAL, temperature_error REAL, temperature_lines INTEGER, "
                       "electron_density REAL, UNIQUE (spectrometer_id, measure_id, measure_index))"),
        {}));
    // Id 7 stays clear of the spectrum stored next, which gets id 1 as the first one in the file.
    ASSERT_TRUE(SqliteUtil::Execute(QStringLiteral("INSERT INTO plasma VALUES (7, 1, 1, 9500, 200, 8, 5e16)"), {}));

    ASSERT_TRUE(store(2, {400.0}, {1.0}));
    PlasmaAnalysis::Result result = resultWith(10000.0, 1e17);
    result.densityFlags = PlasmaAnalysis::McWhirterNotMet;
    // This save meets the old table, so it has to add the columns before it can write the density
    // flags.
    ASSERT_TRUE(PlasmaStore::saveForLastSpectrum(result));

    const QVector<PlasmaStore::Row> rows = PlasmaStore::rowsOfRun(1);
    ASSERT_EQ(rows.size(), 2);
    // Finds the two rows by id, so the test does not depend on the order in which rowsOfRun
    // returns them.
    const PlasmaStore::Row &old = rows[rows[0].spectrometerId == 7 ? 0 : 1];
    EXPECT_EQ(old.temperatureK, 9500.0);
    EXPECT_EQ(old.electronDensityCm3, 5e16);
    // The added columns are NULL in the old row. Flags then read as 0, while the verdict and the
    // density error stay missing.
    EXPECT_EQ(old.temperatureFlags, 0u);
    EXPECT_FALSE(old.mcWhirterMet.has_value());
    EXPECT_FALSE(old.electronDensityErrorCm3.has_value());
    const PlasmaStore::Row &fresh = rows[rows[0].spectrometerId == 7 ? 1 : 0];
    EXPECT_EQ(fresh.densityFlags, unsigned(PlasmaAnalysis::McWhirterNotMet));
    QStringList columns;
    for (const QVariantList &row : inspectRows(QStringLiteral("PRAGMA table_info(plasma)")))
        columns.append(row[1].toString());
    // The 7 columns created above plus 5 added ones: the density error, the elements, two flag
    // columns and the verdict.
    EXPECT_EQ(columns.size(), 12) << columns.join(',').toStdString();
    EXPECT_TRUE(columns.contains(QStringLiteral("mcwhirter_met")));
    // A second start finds nothing to add.
    EXPECT_TRUE(PlasmaStore::createTable());
}

// Each fraction keeps its uncertainty and its own flags; an element found but not quantified
// keeps its place with no fraction. A composition table of an older version gains the columns.
TEST_F(PlasmaStoreTest, EachFractionKeepsItsUncertaintyAndFlagsAndAnOlderCompositionTableGainsThem)
{
    ASSERT_TRUE(startRun(1, 0, 50, 1.0, 0.0));
    // The older shape has neither uncertainty nor flags. The Cu row under id 7 is there to show
    // that the upgrade leaves existing rows alone.
    ASSERT_TRUE(SqliteUtil::Execute(
        QStringLiteral("CREATE TABLE composition (spectrometer_id INTEGER, measure_id INTEGER, measure_index INTEGER, "
                       "element TEXT, mass_fraction REAL, line_count INTEGER, "
                       "UNIQUE (spectrometer_id, measure_id, measure_index, element))"),
        {}));
    ASSERT_TRUE(SqliteUtil::Execute(QStringLiteral("INSERT INTO composition VALUES (7, 1, 1, 'Cu', 0.5, 4)"), {}));

    ASSERT_TRUE(store(1, {400.0}, {1.0}));
    PlasmaAnalysis::Result result = resultWith(12000.0, std::nullopt);
    PlasmaAnalysis::ElementFraction iron{QStringLiteral("Fe"), 0.75, 12};
    iron.uncertainty = 0.04;
    iron.flags = PlasmaAnalysis::AssumedDensity;
    PlasmaAnalysis::ElementFraction silicon{QStringLiteral("Si"), 0.25, 1};
    silicon.uncertainty = 0.09;
    silicon.flags = PlasmaAnalysis::AssumedDensity | PlasmaAnalysis::FewLines | PlasmaAnalysis::LargeUncertainty;
    PlasmaAnalysis::ElementFraction magnesium{QStringLiteral("Mg"), 0.0, 1};
    // The fraction is 0.0 in memory either way. It is quantified that decides between storing a
    // number and storing NULL.
    magnesium.quantified = false;
    magnesium.flags = PlasmaAnalysis::NotQuantified | PlasmaAnalysis::Interference;
    result.composition = {iron, silicon, magnesium};
    ASSERT_TRUE(PlasmaStore::saveForLastSpectrum(result));

    const QVector<PlasmaStore::Row> rows = PlasmaStore::rowsOfRun(1);
    ASSERT_EQ(rows.size(), 1);
    ASSERT_EQ(rows[0].composition.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // Compared by position, so the order iron, silicon, magnesium has to survive storing as
        // well.
        const PlasmaAnalysis::ElementFraction &stored = rows[0].composition[i];
        const PlasmaAnalysis::ElementFraction &given = result.composition[i];
        SCOPED_TRACE(given.element.toStdString());
        EXPECT_EQ(stored.element, given.element);
        EXPECT_EQ(stored.quantified, given.quantified);
        EXPECT_EQ(stored.lineCount, given.lineCount);
        EXPECT_EQ(stored.flags, given.flags);
        // For magnesium there is no stored number to compare. That its fraction is NULL is checked
        // in the table below.
        if (given.quantified) {
            EXPECT_DOUBLE_EQ(stored.massFraction, given.massFraction);
            EXPECT_DOUBLE_EQ(stored.uncertainty, given.uncertainty);
        }
    }
    const QVector<QVariantList> magnesiumRows =
        inspectRows(QStringLiteral("SELECT mass_fraction, flags FROM composition WHERE element = 'Mg'"));
    ASSERT_EQ(magnesiumRows.size(), 1);
    EXPECT_TRUE(magnesiumRows[0][0].isNull()) << "no fraction is stored for an element not quantified";
    // The older row keeps its values, with no uncertainty or flags of its own.
    const QVector<QVariantList> old = inspectRows(QStringLiteral("SELECT mass_fraction, uncertainty, flags FROM "
                                                                 "composition WHERE spectrometer_id = 7"));
    ASSERT_EQ(old.size(), 1);
    EXPECT_DOUBLE_EQ(old[0][0].toDouble(), 0.5);
    EXPECT_TRUE(old[0][1].isNull());
}

// An analysis that finishes late can travel with the next acquisition. Its rows are then written
// in that acquisition's transaction and share its fate.
TEST_F(PlasmaStoreTest, RowsRidingAlongWithAnAcquisitionAreStoredAndUndoneWithIt)
{
    qint64 measureId = 0;
    ASSERT_TRUE(MeasurementStore::saveBasicData(2, 0, 50, 1.0, 0.0, &measureId));
    // Created ahead of the transaction, so a rollback cannot take the table away and the queries
    // after the failure have something to read.
    ASSERT_TRUE(PlasmaStore::createTable());
    qint64 firstId = -1;
    ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, 1, {400.0}, {1.0}, &firstId, nullptr));
    PlasmaAnalysis::Result result = resultWith(11500.0, 9e16);
    result.composition = {{QStringLiteral("Fe"), 0.7, 11}, {QStringLiteral("Ca"), 0.3, 5}};
    // The row names the first spectrum explicitly. Saving for the last spectrum would attach the
    // values to the second one instead.
    const QVector<PlasmaStore::Row> riding{PlasmaStore::rowFor(firstId, measureId, 1, result)};
    AcquisitionRecord record;
    // The callback ignores the id it is given, because its rows belong to the earlier spectrum. It
    // holds riding by reference, so riding has to outlive each use of the record.
    record.alsoStore = [&riding](qint64) { return PlasmaStore::saveWithin(riding); };

    // The acquisition fails: the row it carried is not stored either.
    inspectExec(QStringLiteral("CREATE TRIGGER refuse_second BEFORE INSERT ON acquisition "
                               "BEGIN SELECT RAISE(ABORT, 'disk gave up'); END"));
    QString error;
    // The trigger aborts the insert into acquisition, and saveSpectra has to undo everything
    // written for this acquisition, including what the callback stored.
    EXPECT_FALSE(MeasurementStore::saveSpectra(measureId, 2, {400.0}, {2.0}, nullptr, &error, &record));
    EXPECT_TRUE(inspectRows(QStringLiteral("SELECT * FROM plasma")).isEmpty());
    EXPECT_TRUE(inspectRows(QStringLiteral("SELECT * FROM composition")).isEmpty());

    // Stored with the next one, on the earlier spectrum's row, composition and all.
    inspectExec(QStringLiteral("DROP TRIGGER refuse_second"));
    qint64 secondId = -1;
    // The same record is used again: the failed attempt has not used up the rows it carries.
    ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, 2, {400.0}, {2.0}, &secondId, &error, &record));
    const QVector<PlasmaStore::Row> rows = PlasmaStore::rowsOfRun(measureId);
    ASSERT_EQ(rows.size(), 1);
    // The values were written together with the second spectrum but must hang on the first, with
    // its index 1.
    EXPECT_EQ(rows[0].spectrometerId, firstId);
    EXPECT_NE(rows[0].spectrometerId, secondId);
    EXPECT_EQ(rows[0].measureIndex, 1);
    EXPECT_EQ(rows[0].temperatureK, 11500.0);
    ASSERT_EQ(rows[0].composition.size(), 2);
    EXPECT_EQ(rows[0].composition[1].element, QStringLiteral("Ca"));
}

// Two ways to fail: no spectrum to attach the values to, and a file that refuses writing. Both
// must return false and leave no row.
TEST_F(PlasmaStoreTest, NothingIsStoredWithoutASpectrumRowOrAWritableDatabase)
{
    EXPECT_FALSE(PlasmaStore::saveForLastSpectrum(resultWith(10000.0, 1e17)));
    EXPECT_TRUE(inspectRows(QStringLiteral("SELECT * FROM plasma")).isEmpty());
    EXPECT_TRUE(logHasInOrder(logLines(), {literal(QStringLiteral("plasma表数据保存失败"))}));

    ASSERT_TRUE(startRun(1, 0, 50, 1.0, 0.0));
    ASSERT_TRUE(store(1, {400.0}, {1.0}));
    // The application's connection reads the changed header when it opens the file again.
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
    // A fatal failure inside a helper ends only the helper. The macro passes it on, so the test
    // does not continue with a file that is still writable.
    ASSERT_NO_FATAL_FAILURE(markDatabaseReadOnly());
    EXPECT_FALSE(PlasmaStore::saveForLastSpectrum(resultWith(10000.0, 1e17)));
    EXPECT_TRUE(PlasmaStore::rowsOfRun(1).isEmpty());
}

} // namespace
