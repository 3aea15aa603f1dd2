#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace oradel::storage {

// What is known of one acquisition beyond its stitched spectrum: stored beside the
// `spectrometer` row, in the same transaction.
struct AcquisitionRecord
{
    // One spectrometer's spectrum as the driver delivered it, before stitching.
    struct RawSpectrum
    {
        QString serial;
        std::vector<double> wavelengths;
        std::vector<double> intensities;
    };

    double angle = 0.0; // degrees, where the drive was sent
    int position = 0;   // the drive's position
    QDateTime startedAt;
    QDateTime finishedAt;
    int integrationTime = 0;
    QStringList serials; // the spectrometers that delivered
    // The spectrometers whose spectrum as delivered reached full scale: their counts are clipped.
    QStringList saturatedSerials;
    bool darkSubtracted = false; // each spectrometer subtracted a dark spectrum of its own
    std::vector<RawSpectrum> rawSpectra;
    bool storeRawSpectra = true; // off for users short of disk
    // Further rows to commit with this acquisition (for example values computed for an earlier
    // one), written through SqliteUtil after the acquisition's own rows; false undoes them all.
    // Every commit costs a disk sync, so rows that ride along cost none of their own.
    std::function<bool(qint64 spectrumId)> alsoStore;
};

// What is known of a run beyond its parameters, stored with its `measure` row in the same
// transaction: what the operator said it measured, and each spectrometer's calibration state as
// the run began.
struct RunRecord
{
    struct SpectrometerState
    {
        QString serial;
        QString calibration; // "已校准" or "未校准（<why>）"
    };

    QString sample; // empty: none given
    QString note;
    std::vector<SpectrometerState> spectrometers;
};

// The measurement database: one `measure` row per run, one `spectrometer` row per processed
// acquisition (with its `acquisition` and `raw_spectrum` rows where the caller knows them).
// Ids are MAX + 1 of their table.
class MeasurementStore
{
public:
    // Writes the run row with the next free id, read and taken in one write transaction. The
    // angles are stored truncated toward zero (0.5 -> 0, -1.7 -> -1). measureId receives the id
    // written; error the reason when it failed. The run's record, when given, goes into the same
    // transaction: a `run_note` row when a sample or a note was given, a `run_spectrometer` row
    // per spectrometer.
    static bool saveBasicData(int collectionsCount, int delayTime, int integrationTime, double rotationAngle,
                              double currentAngle, qint64 *measureId = nullptr, QString *error = nullptr,
                              const RunRecord *record = nullptr);

    // Writes one acquisition of the run measureId (measureIndex counts from 1 at every angle),
    // with its record when one is given, all in one transaction: every row of it is stored, or
    // none. spectrumId receives the `spectrometer` row's id; error the reason when it failed.
    static bool saveSpectra(qint64 measureId, int measureIndex, const std::vector<double> &wavelengths,
                            const std::vector<double> &intensities, qint64 *spectrumId, QString *error,
                            const AcquisitionRecord *record = nullptr);

    // Byte array format of the spectrum columns: big-endian IEEE-754 doubles, back to back.
    static QByteArray encodeDoubles(const std::vector<double> &values);
    // Reads whole doubles only; a trailing fragment shorter than 8 bytes is ignored.
    static std::vector<double> decodeDoubles(const QByteArray &bytes);

    // An angle in whole degrees as the run row and the angle's CSV file hold it: truncated toward
    // zero (0.5 -> 0, -1.7 -> -1), and defined for values no angle field should produce.
    static int truncatedDegrees(double angle);

    // The text form of the record's times: ISO 8601 in UTC with milliseconds.
    static QString timestampText(const QDateTime &time);
};

} // namespace oradel::storage
