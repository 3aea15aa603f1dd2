#pragma once

// Stored runs for the history tests: runs written through MeasurementStore with their
// acquisition records, raw spectra and plasma values added by plain SQL, and databases from
// before those tables existed, written entirely by plain SQL.

#include "measurementstore.h"
#include "storage_fixture.h"

#include <cmath>
#include <optional>
#include <vector>

struct StoredRaw
{
    QString serial;
    std::vector<double> wavelengths;
    std::vector<double> intensities;
};

struct StoredAcquisition
{
    int measureIndex = 1;
    double angle = 0.0;
    int position = 150;
    QString startedAt;
    QString finishedAt;
    QStringList serials;
    std::vector<double> wavelengths;
    std::vector<double> intensities;
    QVector<StoredRaw> raw;
    std::optional<QStringList> saturatedSerials; // nullopt: left NULL, as before it was recorded
    std::optional<bool> darkSubtracted;
    double temperatureK = std::nan(""); // NaN: no plasma row
    double densityCm3 = std::nan("");
    qlonglong spectrometerId = 0; // filled in when stored
};

struct StoredRun
{
    int collections = 2;
    int integration = 53;
    double step = 1.0;
    double current = 0.0;
    QVector<StoredAcquisition> acquisitions;
    oradel::storage::RunRecord record; // sample, note and calibration states
    qlonglong measureId = 0; // filled in when stored
};

// Values that only an exact round trip reproduces: not short decimals, some negative, one zero.
inline std::vector<double> makeValues(int count, double start, double step, double seed)
{
    std::vector<double> values;
    for (int i = 0; i < count; ++i)
        values.push_back(start + i * step + seed * std::sin(i * 0.7 + seed));
    if (count > 2)
        values[1] = 0.1 + 0.2;
    return values;
}

inline StoredAcquisition makeAcquisition(int index, double angle, int seq, const QStringList &serials,
                                         bool withRaw = true)
{
    StoredAcquisition acquisition;
    acquisition.measureIndex = index;
    acquisition.angle = angle;
    acquisition.position = static_cast<int>(10 * angle + 150);
    acquisition.startedAt = QStringLiteral("2026-03-15T06:25:%1.125Z").arg(10 + 2 * seq, 2, 10, QLatin1Char('0'));
    acquisition.finishedAt = QStringLiteral("2026-03-15T06:25:%1.500Z").arg(11 + 2 * seq, 2, 10, QLatin1Char('0'));
    acquisition.serials = serials;
    acquisition.wavelengths = makeValues(24 + seq % 3, 180.0, 0.37, 0.0);
    acquisition.intensities = makeValues(24 + seq % 3, -5.0, 3.1, 7.0 + seq);
    if (withRaw) {
        for (int s = 0; s < serials.size(); ++s) {
            acquisition.raw.append({serials[s], makeValues(16, 180.0 + 200 * s, 0.5, 0.0),
                                    makeValues(16, 1000.0 * (s + 1), 1.7, 3.0 + seq + s)});
        }
    }
    return acquisition;
}

class HistoryTest : public StorageTest
{
public:
    QString databasePath() const { return QDir::current().filePath(QLatin1String(DATABASE)); }

    // A second writer on the file, as a running acquisition is one: it never waits for a lock
    // (busy time-out 0), so any lock a reader keeps fails its commit at once.
    QSqlDatabase openWriter() const
    {
        QSqlDatabase writer = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(WRITER));
        writer.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
        writer.setDatabaseName(databasePath());
        EXPECT_TRUE(writer.open()) << writer.lastError().text().toStdString();
        return writer;
    }

    void TearDown() override
    {
        if (QSqlDatabase::contains(QLatin1String(WRITER))) {
            QSqlDatabase::database(QLatin1String(WRITER), false).close();
            QSqlDatabase::removeDatabase(QLatin1String(WRITER));
        }
        StorageTest::TearDown();
    }

    static constexpr const char *WRITER = "writer";

    // The tables a run now writes beside the measurement tables.
    static void createRecordTables()
    {
        inspectExec(QStringLiteral("CREATE TABLE IF NOT EXISTS acquisition (spectrometer_id INTEGER, measure_id INTEGER, "
                                   "angle REAL, position INTEGER, started_at TEXT, finished_at TEXT, "
                                   "integration_time INTEGER, serials TEXT)"));
        inspectExec(QStringLiteral("CREATE TABLE IF NOT EXISTS raw_spectrum (spectrometer_id INTEGER, serial TEXT, "
                                   "wavelength BLOB, intensity BLOB)"));
        inspectExec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS plasma (spectrometer_id INTEGER, measure_id INTEGER, measure_index INTEGER, "
            "electron_temperature REAL, temperature_error REAL, temperature_lines INTEGER, electron_density REAL, "
            "UNIQUE (spectrometer_id, measure_id, measure_index))"));
    }

    // A run as the application stores it: the measurement rows through MeasurementStore, each
    // with its record, raw spectra and plasma values.
    static void storeRun(StoredRun &run)
    {
        createRecordTables();
        qint64 measureId = -1;
        ASSERT_TRUE(
            MeasurementStore::saveBasicData(run.collections, 0, run.integration, run.step, run.current, &measureId,
                                            nullptr, &run.record));
        run.measureId = measureId;
        for (StoredAcquisition &acquisition : run.acquisitions) {
            qint64 spectrometerId = -1;
            ASSERT_TRUE(MeasurementStore::saveSpectra(measureId, acquisition.measureIndex, acquisition.wavelengths,
                                                      acquisition.intensities, &spectrometerId, nullptr));
            acquisition.spectrometerId = spectrometerId;
            inspectExec(QStringLiteral("INSERT INTO acquisition (spectrometer_id, measure_id, angle, position, "
                                       "started_at, finished_at, integration_time, serials) "
                                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                        {acquisition.spectrometerId, run.measureId, acquisition.angle, acquisition.position,
                         acquisition.startedAt, acquisition.finishedAt, run.integration,
                         acquisition.serials.join(QLatin1Char(','))});
            if (acquisition.saturatedSerials)
                inspectExec(QStringLiteral("UPDATE acquisition SET saturated_serials = ? WHERE spectrometer_id = ?"),
                            {acquisition.saturatedSerials->isEmpty()
                                 ? QStringLiteral("")
                                 : acquisition.saturatedSerials->join(QLatin1Char(',')),
                             acquisition.spectrometerId});
            if (acquisition.darkSubtracted)
                inspectExec(QStringLiteral("UPDATE acquisition SET dark_subtracted = ? WHERE spectrometer_id = ?"),
                            {*acquisition.darkSubtracted ? 1 : 0, acquisition.spectrometerId});
            for (const StoredRaw &raw : acquisition.raw) {
                inspectExec(QStringLiteral("INSERT INTO raw_spectrum (spectrometer_id, serial, wavelength, intensity) "
                                           "VALUES (?, ?, ?, ?)"),
                            {acquisition.spectrometerId, raw.serial, MeasurementStore::encodeDoubles(raw.wavelengths),
                             MeasurementStore::encodeDoubles(raw.intensities)});
            }
            if (!std::isnan(acquisition.temperatureK)) {
                inspectExec(QStringLiteral("INSERT INTO plasma (spectrometer_id, measure_id, measure_index, "
                                           "electron_temperature, temperature_error, temperature_lines, "
                                           "electron_density) VALUES (?, ?, ?, ?, 0, 3, ?)"),
                            {acquisition.spectrometerId, run.measureId, acquisition.measureIndex,
                             acquisition.temperatureK, acquisition.densityCm3});
            }
        }
    }

    // A database from before acquisition records: only the two measurement tables, declared as
    // they always were, without indexes, written by plain SQL.
    static void storeOldRun(StoredRun &run, qlonglong measureId, qlonglong firstSpectrometerId)
    {
        inspectExec(QStringLiteral("CREATE TABLE IF NOT EXISTS measure (measure_id INTEGER, collections_count INTEGER, "
                                   "delay_time INTEGER, integration_time INTEGER, rotation_angle INTEGER, "
                                   "current_angle INTEGER)"));
        inspectExec(QStringLiteral("CREATE TABLE IF NOT EXISTS spectrometer (spectrometer_id INTEGER, measure_id "
                                   "INTEGER, measure_index INTEGER, wavelength BLOB, intensity BLOB)"));
        run.measureId = measureId;
        inspectExec(QStringLiteral("INSERT INTO measure VALUES (?, ?, 0, ?, ?, ?)"),
                    {measureId, run.collections, run.integration, static_cast<int>(run.step),
                     static_cast<int>(run.current)});
        qlonglong id = firstSpectrometerId;
        for (StoredAcquisition &acquisition : run.acquisitions) {
            acquisition.spectrometerId = id++;
            inspectExec(QStringLiteral("INSERT INTO spectrometer VALUES (?, ?, ?, ?, ?)"),
                        {acquisition.spectrometerId, measureId, acquisition.measureIndex,
                         MeasurementStore::encodeDoubles(acquisition.wavelengths),
                         MeasurementStore::encodeDoubles(acquisition.intensities)});
        }
    }

    // Three angles (-1°, 0°, 1°) with two acquisitions each on three spectrometers, plasma values
    // on the second acquisition, saturation and the dark state recorded.
    static StoredRun threeAngleRun()
    {
        StoredRun run;
        run.collections = 2;
        run.integration = 53;
        run.step = 1.0;
        run.current = 0.0;
        const QStringList serials{QStringLiteral("2411001"), QStringLiteral("2411002"), QStringLiteral("2411003")};
        int seq = 0;
        for (const double angle : {-1.0, 0.0, 1.0}) {
            for (int index = 1; index <= 2; ++index)
                run.acquisitions.append(makeAcquisition(index, angle, seq++, serials));
        }
        // Saturated on two spectrometers at the second angle's first acquisition; the dark
        // background taken after the first angle.
        int taken = 0;
        for (StoredAcquisition &acquisition : run.acquisitions) {
            acquisition.saturatedSerials.emplace();
            acquisition.darkSubtracted.emplace(taken++ >= 2);
        }
        run.acquisitions[2].saturatedSerials = QStringList{serials[0], serials[2]};
        run.record.sample = QStringLiteral("铝合金 7075");
        run.record.note = QStringLiteral("抛光后，第二次");
        // The second spectrometer's file did not serve.
        run.record.spectrometers = {{serials[0], QStringLiteral("已校准")},
                                    {serials[1], QStringLiteral("未校准（波长不递增）")},
                                    {serials[2], QStringLiteral("已校准")}};
        run.acquisitions[1].temperatureK = 12034.5;
        run.acquisitions[1].densityCm3 = 1.25e17;
        return run;
    }

    // One angle, three acquisitions, two spectrometers, no raw spectra kept.
    static StoredRun oneAngleRun()
    {
        StoredRun run;
        run.collections = 3;
        run.integration = 100;
        run.step = 0.0;
        run.current = 2.0;
        const QStringList serials{QStringLiteral("2411001"), QStringLiteral("2411002")};
        for (int index = 1; index <= 3; ++index)
            run.acquisitions.append(makeAcquisition(index, 2.5, 10 + index, serials, false));
        return run;
    }
};
