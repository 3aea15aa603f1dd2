#pragma once

#include "angleprofile.h"
#include "runarchive.h"
#include "runreport.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <vector>

// A stored run read back for its angle profile, its map and its report: shared by the run
// browser and oradel-report, so both show and write the same numbers.
namespace oradel::window {

struct RunSamples
{
    std::vector<oradel::analysis::ProfileSample> samples; // one per acquisition, in storage order
    std::vector<qlonglong> rowIds;                         // each sample's `spectrometer` row
    QStringList serials;                                   // the spectrometers that delivered, first seen first
    double lowestNm = 0.0;                                 // the wavelengths the spectra span
    double highestNm = 0.0;
};

// The run's acquisitions with their combined spectra, plasma values, flags and composition.
// Nothing, with the reason in *error, when the database cannot be read, the run holds no
// acquisition or its angles were never recorded.
std::optional<RunSamples> readRunSamples(oradel::storage::RunArchive &archive, qlonglong measureId, QString *error);

// A chosen line with the name it goes by in the profile's columns and legends ("Al_396.15").
struct NamedLine
{
    oradel::analysis::ProfileLine line;
    QString name;
};

// Lines as the element-target field writes them ("Al:394.40,396.15;Ca:393.37") or with an
// element before every wavelength ("Al:396.15,Ca:393.37"); nothing, with the reason, for text
// that is not such a list or lists no line.
std::optional<QVector<NamedLine>> parseProfileLines(const QString &text, QString *error);

// Which acquisitions of `samples` the profile counts as outliers of their angle, in the order of
// `samples` (the rows' own flags follow each angle's acquisitions).
std::vector<bool> outlierFlags(const std::vector<oradel::analysis::ProfileSample> &samples,
                               const std::vector<oradel::analysis::AngleProfileRow> &rows);

// The report of a stored run from what was read of it.
RunReport makeRunReport(const oradel::storage::RunArchive::Run &run, const QString &databasePath,
                        const RunSamples &read, const QVector<NamedLine> &lines,
                        const oradel::analysis::ProfileOptions &options);

// DIR/profile.csv: one row per angle in sweep order, each value's mean and sample deviation,
// empty where a value is missing; written whole or not at all.
bool writeProfileCsv(const QString &path, const std::vector<oradel::analysis::AngleProfileRow> &rows,
                     const QVector<NamedLine> &lines, QString *error);

} // namespace oradel::window
