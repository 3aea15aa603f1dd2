#pragma once

#include "plasmaanalysis.h"

#include <QVector>

#include <optional>

namespace oradel::storage {

// The plasma values of each processed acquisition, in the side table `plasma` of the
// measurement database (the default connection of SqliteUtil), one row per spectrum row, and
// the acquisition's composition in the side table `composition`, one row per element. The
// measurement tables and their statements stay as they are.
class PlasmaStore
{
public:
    struct Row
    {
        qlonglong spectrometerId = 0; // of the `spectrometer` row the values belong to
        qlonglong measureId = 0;
        int measureIndex = 0;
        std::optional<double> temperatureK;      // NULL when the spectrum gave none
        std::optional<double> temperatureErrorK;
        int temperatureLines = 0;
        std::optional<double> electronDensityCm3; // NULL when the spectrum gave none
        // Added later: NULL in rows an older version wrote.
        std::optional<double> electronDensityErrorCm3;
        QString temperatureElements;              // the elements whose plots gave the temperature
        unsigned temperatureFlags = 0;            // PlasmaAnalysis::ValueFlag bits; 0: no check failed
        unsigned densityFlags = 0;
        std::optional<bool> mcWhirterMet;         // NULL when not evaluated
        QVector<oradel::analysis::PlasmaAnalysis::ElementFraction> composition; // from the `composition` table
    };

    // Creates the side tables when they are missing, and adds the columns an older `plasma`
    // table lacks; its rows keep their values.
    static bool createTable();

    // Stores the result with the spectrum row written last (call right after its insert
    // succeeded); storing again for the same row replaces the values.
    static bool saveForLastSpectrum(const oradel::analysis::PlasmaAnalysis::Result &result);

    // Stores the result with the given spectrum row (the analysis may finish after later rows
    // were written); storing again for the same row replaces the values.
    static bool saveForSpectrum(qlonglong spectrometerId, qlonglong measureId, int measureIndex,
                                const oradel::analysis::PlasmaAnalysis::Result &result);

    // Stores one row as given in a transaction of its own; a row for the same spectrum row is
    // replaced.
    static bool save(const Row &row);

    // The row that holds the result for the given spectrum row.
    static Row rowFor(qlonglong spectrometerId, qlonglong measureId, int measureIndex,
                      const oradel::analysis::PlasmaAnalysis::Result &result);

    // Writes the rows inside the transaction the caller holds open (an acquisition's, see
    // AcquisitionRecord::alsoStore), so they cost no disk sync of their own; the caller's
    // rollback undoes them. Logs nothing: whether they are stored is known at the commit.
    static bool saveWithin(const QVector<Row> &rows);

    // The rows of one run, in spectrum row order.
    static QVector<Row> rowsOfRun(qlonglong measureId);
};

} // namespace oradel::storage
