/*
 * Turns one stored run into what an angle profile needs, and writes the result out. readRunSamples
 * joins acquisitions, spectra and plasma records into samples, parseProfileLines turns typed text
 * into named lines, and makeRunReport passes both to the analysis for the rows and the map. The
 * rows then go to writeProfileCsv, or back to outlierFlags, which maps their per-angle flags onto
 * the samples. Sample order ties these steps together, so samples must not be reordered in
 * between. Failures come back as an empty optional or false, with the reason in the error string.
 */
#include "runprofile.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>
#include <cmath>

using namespace oradel::storage;
using oradel::analysis::AngleProfileRow;
using oradel::analysis::ProfileSample;
using oradel::analysis::ProfileValue;

namespace oradel::window {

namespace {

// Callers that don't need the reason may pass a null error.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// A missing value becomes an empty field, so it stays distinct from a measured 0. QString::number
// writes a decimal point whatever the locale, which keeps the comma free as separator.
QString number(const std::optional<double> &value)
{
    return value ? QString::number(*value, 'g', 10) : QString();
}

// Adds two fields even when values are missing, matching the header's pairs of mean and sd
// columns.
void appendValue(QStringList &fields, const ProfileValue &value)
{
    fields << number(value.mean) << number(value.sd);
}

} // namespace

// All or nothing: one unreadable spectrum or one acquisition without an angle fails the whole run,
// so a profile is never built from part of it.
std::optional<RunSamples> readRunSamples(RunArchive &archive, qlonglong measureId, QString *error)
{
    const auto acquisitions = archive.acquisitions(measureId);
    const auto plasma = archive.plasmaRecords(measureId);
    if (!acquisitions || !plasma) {
        setError(error, archive.errorText());
        return std::nullopt;
    }
    RunSamples read;
    read.samples.reserve(size_t(acquisitions->size()));
    // Tells whether the wavelength range has a first value yet; until then lowestNm and highestNm
    // must not enter min or max.
    bool spanned = false;
    for (const RunArchive::Acquisition &a : *acquisitions) {
        if (!a.angle) {
            setError(error, QStringLiteral("run %1 has no recorded angles (written before acquisitions were recorded)")
                                .arg(measureId));
            return std::nullopt;
        }
        auto spectrum = archive.spectrum(a.rowId);
        if (!spectrum) {
            setError(error, archive.errorText());
            return std::nullopt;
        }
        ProfileSample s;
        s.angleDeg = *a.angle;
        s.wavelengths = std::move(spectrum->wavelengths);
        s.intensities = std::move(spectrum->intensities);
        s.temperatureK = a.temperatureK;
        s.electronDensityCm3 = a.electronDensityCm3;
        // Plasma records are matched by spectrometer and measure index. An acquisition without one
        // is still kept, with the flags and mass fractions at their defaults.
        const auto record = plasma->constFind({a.spectrometerId, a.measureIndex});
        if (record != plasma->constEnd()) {
            s.temperatureFlagged = record->temperatureFlags != 0;
            s.densityFlagged = record->densityFlags != 0;
            s.massFractions = record->massFractions;
        }
        // front() and back() need a non-empty spectrum, and taking them as its limits relies on
        // ascending wavelengths. Spectra of 200 to 400 and 350 to 800 nm give a range of 200 to
        // 800.
        if (!s.wavelengths.empty()) {
            const bool first = !spanned;
            spanned = true;
            read.lowestNm = first ? s.wavelengths.front() : std::min(read.lowestNm, s.wavelengths.front());
            read.highestNm = first ? s.wavelengths.back() : std::max(read.highestNm, s.wavelengths.back());
        }
        for (const QString &serial : a.serials)
            if (!read.serials.contains(serial))
                read.serials << serial;
        // Samples and row ids are appended together, so the same index means the same acquisition
        // in both.
        read.samples.push_back(std::move(s));
        read.rowIds.push_back(a.rowId);
    }
    if (read.samples.empty()) {
        setError(error, QStringLiteral("run %1 holds no acquisition").arg(measureId));
        return std::nullopt;
    }
    return read;
}

// Semicolons separate groups and commas the wavelengths within one; an element holds until the
// next colon or the end of its group. "Fe:404.5,438.3;Cu:324.7" gives Fe_404.5, Fe_438.3 and
// Cu_324.7. The name keeps the wavelength as typed, and duplicates stay.
std::optional<QVector<NamedLine>> parseProfileLines(const QString &text, QString *error)
{
    QVector<NamedLine> lines;
    for (const QString &group : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        QString element;
        for (const QString &item : group.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            QString wavelength = item.trimmed();
            if (wavelength.isEmpty())
                continue;
            const int colon = wavelength.indexOf(QLatin1Char(':'));
            if (colon >= 0) {
                element = wavelength.left(colon).trimmed();
                wavelength = wavelength.mid(colon + 1).trimmed();
            }
            bool ok = false;
            const double nm = wavelength.toDouble(&ok);
            if (element.isEmpty() || !ok || !(nm > 0.0) || !std::isfinite(nm)) {
                setError(error, QStringLiteral("\"%1\" is not ELEMENT:NM").arg(item.trimmed()));
                return std::nullopt;
            }
            lines.append({{element, nm}, element + QLatin1Char('_') + wavelength});
        }
    }
    if (lines.isEmpty()) {
        setError(error, QStringLiteral("no line given"));
        return std::nullopt;
    }
    return lines;
}

std::vector<bool> outlierFlags(const std::vector<ProfileSample> &samples, const std::vector<AngleProfileRow> &rows)
{
    // The rows follow the angles in the order they first appear, each row's flags its angle's
    // acquisitions in storage order: walk the samples with a cursor per row.
    std::vector<bool> flags(samples.size(), false);
    // How many samples each row has matched so far, which is also the index of its next flag.
    std::vector<size_t> taken(rows.size(), 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        for (size_t r = 0; r < rows.size(); ++r) {
            // Angles are compared with a tolerance, as they are floating point. For samples at 0,
            // 10 and 0 degrees, the third takes the second flag of the 0 degree row.
            if (std::fabs(rows[r].angleDeg - samples[i].angleDeg) >= 1e-6)
                continue;
            // A sample beyond the row's flags, or one matching no row, stays unflagged.
            if (taken[r] < rows[r].outlier.size())
                flags[i] = rows[r].outlier[taken[r]];
            ++taken[r];
            break;
        }
    }
    return flags;
}

RunReport makeRunReport(const RunArchive::Run &run, const QString &databasePath, const RunSamples &read,
                        const QVector<NamedLine> &lines, const oradel::analysis::ProfileOptions &options)
{
    std::vector<oradel::analysis::ProfileLine> profileLines;
    RunReport report;
    // Names and lines are filled in the same order, so a line's index also finds its name.
    for (const NamedLine &l : lines) {
        profileLines.push_back(l.line);
        report.lineNames << l.name;
    }
    report.measureId = run.measureId;
    report.databasePath = QFileInfo(databasePath).absoluteFilePath();
    report.startedAt = run.startedAt;
    report.finishedAt = run.finishedAt;
    report.collectionsCount = run.collectionsCount;
    report.integrationTime = run.integrationTime;
    report.rotationAngle = run.rotationAngle;
    report.serials = read.serials;
    report.sample = run.sample;
    report.note = run.note;
    report.calibrations = run.calibrations;
    report.rows = oradel::analysis::angleProfile(read.samples, profileLines, options);
    report.map = oradel::analysis::angleMap(read.samples, options);
    report.outliersIncluded = options.includeOutliers;
    return report;
}

// The lines must be those the rows were computed from, in the same order, since intensities are
// written by position under these names.
bool writeProfileCsv(const QString &path, const std::vector<AngleProfileRow> &rows, const QVector<NamedLine> &lines,
                     QString *error)
{
    QStringList header = {QStringLiteral("angle_deg"), QStringLiteral("acquisitions"), QStringLiteral("outliers"),
                          QStringLiteral("temperature_k"), QStringLiteral("temperature_sd_k"),
                          QStringLiteral("electron_density_cm3"), QStringLiteral("electron_density_sd_cm3")};
    for (const NamedLine &l : lines)
        header << l.name + QStringLiteral("_intensity") << l.name + QStringLiteral("_intensity_sd");
    // The first row decides the element columns and their order; later rows are looked up by name,
    // and a default value fills in for an element they lack.
    QStringList elements;
    if (!rows.empty())
        for (const auto &element : rows.front().massFraction)
            elements << element.first;
    for (const QString &element : elements)
        header << element + QStringLiteral("_mass_fraction") << element + QStringLiteral("_mass_fraction_sd");

    // Written whole or not at all: a reader never finds half a profile under the final name.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        setError(error, file.errorString());
        return false;
    }
    QTextStream stream(&file);
    stream << header.join(QLatin1Char(',')) << '\n';
    for (const AngleProfileRow &row : rows) {
        QStringList fields = {number(row.angleDeg), QString::number(row.acquisitions), QString::number(row.outliers)};
        appendValue(fields, row.temperatureK);
        appendValue(fields, row.electronDensityCm3);
        for (const ProfileValue &value : row.lineIntensity)
            appendValue(fields, value);
        for (const QString &element : elements) {
            const auto found = row.massFraction.find(element);
            appendValue(fields, found != row.massFraction.end() ? found->second : ProfileValue{});
        }
        stream << fields.join(QLatin1Char(',')) << '\n';
    }
    // The stream buffers text, so it must be flushed before its status is checked and the file
    // committed. If the status is bad, commit is skipped and QSaveFile discards what was written,
    // leaving an earlier file at the path untouched.
    stream.flush();
    if (stream.status() != QTextStream::Ok || !file.commit()) {
        setError(error, file.errorString());
        return false;
    }
    return true;
}

} // namespace oradel::window
