#pragma once

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <optional>
#include <vector>

namespace oradel::storage {

// The stored runs of a measurement database, read back for browsing and export. It has its own
// read-only connection (never the application's default one, which keeps writing during a run),
// and every read runs to its end at once, so no lock outlives a call and a running acquisition's
// writes never wait on the reader. GUI thread only, like every connection.
//
// A database written before acquisition records existed has no `acquisition`, `raw_spectrum`
// or `plasma` table: it reads as runs whose angles are unknown, grouped by the acquisition
// number restarting at 1.
class RunArchive
{
public:
    struct Run
    {
        qlonglong measureId = 0;
        int collectionsCount = 0;
        int delayTime = 0;
        int integrationTime = 0;
        int rotationAngle = 0;
        int currentAngle = 0;
        QString startedAt; // the first acquisition's start (ISO 8601 UTC); empty when not recorded
        QString finishedAt; // the last acquisition's end; empty when not recorded
        int angleCount = 0; // groups of acquisitions, one per angle
        QVector<double> angles; // the recorded angles in sweep order; empty when none is recorded
        int acquisitionCount = 0;
        QString sample; // as the operator gave them; empty when none was given or recorded
        QString note;
        // Each spectrometer's calibration state as the run began ("已校准" or "未校准（<why>）"),
        // in detection order; empty for a run stored before it was recorded.
        QVector<QPair<QString, QString>> calibrations; // serial, state
    };

    struct Acquisition
    {
        qlonglong rowId = 0; // of the `spectrometer` row: unique even when ids were handed out twice
        qlonglong spectrometerId = 0;
        qlonglong measureId = 0;
        int measureIndex = 0;
        int angleNumber = 0; // 1 for the run's first angle, in storage order
        int numberAtAngle = 0; // 1, 2, … within its angle, in storage order
        int points = 0; // of the combined spectrum
        std::optional<double> angle; // degrees; unknown without an acquisition record
        std::optional<qlonglong> position;
        QString startedAt;
        QString finishedAt;
        std::optional<int> integrationTime;
        QStringList serials;
        // The spectrometers whose spectrum reached full scale (empty: none); unknown for an
        // acquisition stored before this was recorded.
        std::optional<QStringList> saturatedSerials;
        std::optional<bool> darkSubtracted; // a dark spectrum was subtracted; unknown as above
        std::optional<double> temperatureK; // from the plasma table, when it holds a value
        std::optional<double> electronDensityCm3;
        // What else the analysis stored with them; unknown where the file predates it.
        std::optional<double> temperatureErrorK;
        std::optional<double> electronDensityErrorCm3;
        std::optional<int> temperatureLines;
        QString temperatureElements;
        std::optional<unsigned> temperatureFlags; // the checks that failed; 0: vouched for
        std::optional<unsigned> densityFlags;
        std::optional<bool> mcWhirterMet;
        struct Fraction
        {
            QString element;
            // Of 1; none for an element whose lines were found but that could not be quantified.
            std::optional<double> massFraction;
            std::optional<double> uncertainty; // of 1, where the file stores it
            std::optional<int> lineCount;
            std::optional<unsigned> flags; // the checks the fraction failed; 0: vouched for
        };
        QVector<Fraction> composition; // as stored, largest first
    };

    // What the analysis stored of one acquisition beside its temperature and density.
    struct PlasmaRecord
    {
        unsigned temperatureFlags = 0; // the checks that failed; 0: the value is vouched for
        unsigned densityFlags = 0;
        // Element -> fraction of 1; an element stored without a fraction (not quantified) is
        // absent, so that no mean takes it for 0.
        std::map<QString, double> massFractions;
    };
    using AcquisitionKey = QPair<qlonglong, int>; // spectrometer id, acquisition number
    struct Spectrum
    {
        std::vector<double> wavelengths;
        std::vector<double> intensities;
    };

    struct RawSpectrum
    {
        QString serial;
        std::vector<double> wavelengths;
        std::vector<double> intensities;
    };

    explicit RunArchive(const QString &databasePath);
    ~RunArchive();
    RunArchive(const RunArchive &) = delete;
    RunArchive &operator=(const RunArchive &) = delete;

    // Opens the file read-only; a missing file is not created. False with errorText() set.
    bool open();
    bool isOpen() const;
    QString databasePath() const { return m_path; }
    // Why the last call failed.
    QString errorText() const { return m_error; }

    bool hasAcquisitionRecords() const { return m_hasAcquisition; }
    bool hasRawSpectra() const { return m_hasRaw; }

    // Every run in the order they were written; nullopt when the database cannot be read.
    std::optional<QVector<Run>> runs();
    // The run's acquisitions in storage order.
    std::optional<QVector<Acquisition>> acquisitions(qlonglong measureId);
    // The flags and composition of the run's analysed acquisitions; empty for a database
    // without them.
    std::optional<QHash<AcquisitionKey, PlasmaRecord>> plasmaRecords(qlonglong measureId);
    // The combined spectrum of one `spectrometer` row.
    std::optional<Spectrum> spectrum(qlonglong rowId);
    // Each spectrometer's spectrum as the driver delivered it, in storage order; empty when none
    // was kept.
    std::optional<QVector<RawSpectrum>> rawSpectra(qlonglong spectrometerId);

private:
    void readSchema();

    QString m_path;
    QString m_connection;
    QString m_error;
    bool m_hasAcquisition = false;
    bool m_hasRaw = false;
    bool m_hasPlasma = false;
    bool m_hasRunNotes = false;
    bool m_hasRunSpectrometers = false;
    bool m_hasSaturation = false; // columns of `acquisition` that older files lack
    bool m_hasDarkState = false;
};

} // namespace oradel::storage
