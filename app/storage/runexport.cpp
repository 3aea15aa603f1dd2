/*
 * Turns one stored run into a folder on disk: a CSV of spectra for each acquisition and a run.json
 * that describes the run and points to those files. The acquisition list is read from the archive
 * first; then each acquisition in turn has its spectra fetched, its CSV written and its JSON entry
 * built, and run.json follows when the loop is done. All of this happens in a temporary folder
 * that is renamed as the last step, while a failure or a cancellation after its creation removes
 * it. A table of spectrometers grows during the loop, and a spectrometer's place in it names its
 * CSV columns, so entries may be appended but never reordered or removed.
 */
#include "runexport.h"

#include "progresssink.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSaveFile>

#include <iterator>
#include <optional>

#ifndef ORADEL_VERSION
// Must be a string literal, not a variable: it is pasted into QStringLiteral where run.json is
// built.
#define ORADEL_VERSION "unknown"
#endif

namespace oradel::storage {

namespace {

// The shortest text that reads back as the same double.
QString shortest(double value) { return QString::number(value, 'g', QLocale::FloatingPointShortest); }

// An unknown value becomes an explicit null, so the key stays in run.json and a reader can tell
// "not known" from 0.
QJsonValue optionalNumber(const std::optional<double> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// Empty text stands for "not recorded" in the archive's structs, so it is written as null rather
// than as "".
QJsonValue optionalText(const QString &text) { return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text); }

// Writes the whole file or none of it. On failure it returns false and fills error; on success
// error is left untouched.
bool writeText(const QString &path, const QByteArray &bytes, QString &error)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file, and only commit() puts it at path. A short write
    // counts as a failure, and leaving without commit() discards the temporary file. The order of
    // the three tests matters, since each relies on the one before.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = QStringLiteral("无法写入文件 ") + path + QStringLiteral("：") + file.errorString();
        return false;
    }
    return true;
}

// The CSV of one acquisition: the combined spectrum's column pair, then one pair per raw spectrum,
// numbered by the spectrometer's place in the run. Columns of different length leave empty fields.
QByteArray acquisitionCsv(const RunArchive::Spectrum &combined,
                          const QVector<QPair<int, RunArchive::RawSpectrum>> &raw)
{
    // These pointers borrow from combined and raw, so no spectrum is copied. The loop below must
    // keep binding by reference: with a copied pair, the pointers would dangle after each pass.
    QVector<const std::vector<double> *> columns{&combined.wavelengths, &combined.intensities};
    QStringList header{QStringLiteral("wavelength_nm"), QStringLiteral("intensity_counts")};
    for (const auto &[place, spectrum] : raw) {
        header << QStringLiteral("spectrometer_%1_wavelength_nm").arg(place)
               << QStringLiteral("spectrometer_%1_intensity_counts").arg(place);
        columns << &spectrum.wavelengths << &spectrum.intensities;
    }
    // The longest column sets the row count. With 3 combined points and a raw spectrum of 2, the
    // third row reads "w,i,," and still has four fields. If all columns are empty, only the header
    // is written.
    std::size_t rows = 0;
    for (const auto *column : columns)
        rows = std::max(rows, column->size());

    QString text = header.join(QLatin1Char(',')) + QLatin1Char('\n');
    for (std::size_t row = 0; row < rows; ++row) {
        for (int c = 0; c < columns.size(); ++c) {
            // The comma is written before the length test, so a column that has run out still
            // takes up its field and later columns stay under their headers.
            if (c > 0)
                text += QLatin1Char(',');
            if (row < columns[c]->size())
                text += shortest((*columns[c])[row]);
        }
        text += QLatin1Char('\n');
    }
    return text.toUtf8();
}

// The checks behind a plasma value, by their bit in the stored flags (the analysis' value flags).
const char *const VALUE_FLAG_NAMES[] = {"mcwhirter_not_met", "large_uncertainty", "assumed_density",
                                        "small_energy_span"};

// Null means the flags are unknown, while an empty array means that no check failed. For example,
// 5 has bits 0 and 2 set and gives "mcwhirter_not_met" and "assumed_density"; 16 has only bit 4,
// which is past the name table, and gives "flag_4".
QJsonValue flagNames(const std::optional<unsigned> &flags)
{
    if (!flags)
        return QJsonValue(QJsonValue::Null);
    QJsonArray names;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(*flags & (1u << bit)))
            continue;
        // The position in VALUE_FLAG_NAMES is the bit number, so a new name goes at the end and
        // existing ones keep their place.
        names.append(bit < std::size(VALUE_FLAG_NAMES) ? QString::fromLatin1(VALUE_FLAG_NAMES[bit])
                                                        : QStringLiteral("flag_%1").arg(bit));
    }
    return names;
}

// T needs an unambiguous conversion to QJsonValue. An unsigned has none, which is why the flag
// sets are widened to qint64 before they come here.
template <typename T>
QJsonValue optionalValue(const std::optional<T> &value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// The unit of every number in run.json, by its key (keys that already end in their unit too).
QJsonObject unitsOfKeys()
{
    // The lookup is by key alone, wherever the key appears, so a key used both for the run and for
    // an acquisition, such as integration_time, must carry the same unit in both. A new numeric
    // key in run.json needs an entry here. The last two entries describe CSV columns.
    return QJsonObject{
        {QStringLiteral("measure_id"), QStringLiteral("1")},
        {QStringLiteral("collections_count"), QStringLiteral("acquisitions per angle")},
        {QStringLiteral("delay_time"), QStringLiteral("as stored; no control sets it")},
        {QStringLiteral("integration_time"), QStringLiteral("µs")},
        {QStringLiteral("integration_time_us"), QStringLiteral("µs")},
        {QStringLiteral("rotation_angle"), QStringLiteral("° (whole degrees, truncated)")},
        {QStringLiteral("current_angle"), QStringLiteral("° (whole degrees, truncated)")},
        {QStringLiteral("angles"), QStringLiteral("°")},
        {QStringLiteral("angle"), QStringLiteral("°")},
        {QStringLiteral("angle_deg"), QStringLiteral("°")},
        {QStringLiteral("angle_count"), QStringLiteral("1")},
        {QStringLiteral("acquisition_count"), QStringLiteral("1")},
        {QStringLiteral("position"), QStringLiteral("drive position (0.1° steps, 150 = 0°)")},
        {QStringLiteral("spectrometer_id"), QStringLiteral("1")},
        {QStringLiteral("measure_index"), QStringLiteral("1")},
        {QStringLiteral("angle_number"), QStringLiteral("1")},
        {QStringLiteral("number_at_angle"), QStringLiteral("1")},
        {QStringLiteral("points"), QStringLiteral("1")},
        {QStringLiteral("pixels"), QStringLiteral("1")},
        {QStringLiteral("electron_temperature_k"), QStringLiteral("K")},
        {QStringLiteral("electron_temperature_error_k"), QStringLiteral("K (one standard deviation)")},
        {QStringLiteral("electron_density_cm3"), QStringLiteral("cm⁻³")},
        {QStringLiteral("electron_density_error_cm3"), QStringLiteral("cm⁻³ (one standard deviation)")},
        {QStringLiteral("temperature_line_count"), QStringLiteral("1")},
        {QStringLiteral("temperature_flags"), QStringLiteral("bit set")},
        {QStringLiteral("density_flags"), QStringLiteral("bit set")},
        {QStringLiteral("mass_fraction"), QStringLiteral("1 (fraction of the total mass)")},
        {QStringLiteral("mass_fraction_uncertainty"), QStringLiteral("1 (one standard deviation)")},
        {QStringLiteral("flags"), QStringLiteral("bit set")},
        {QStringLiteral("line_count"), QStringLiteral("1")},
        {QStringLiteral("wavelength_nm"), QStringLiteral("nm")},
        {QStringLiteral("intensity_counts"), QStringLiteral("counts")},
    };
}

// One row of the spectrometer table; its index plus 1 is the number used in the CSV column names.
// pixels stays unset until a raw spectrum of that serial turns up, and is then written as null if
// none ever does.
struct SpectrometerSeen
{
    QString serial;
    std::optional<int> pixels;
};

} // namespace

// Returns the first name not yet taken: run_7, then run_7_2, then run_7_3. Nothing is created or
// reserved, so the name is free only at the moment of the check and writeRun has to cope with
// losing it.
QString RunExport::runFolderName(const QString &parentFolder, qlonglong measureId)
{
    const QString base = QStringLiteral("run_") + QString::number(measureId);
    QString name = base;
    for (int suffix = 2; QFileInfo::exists(QDir(parentFolder).filePath(name)); ++suffix)
        name = base + QLatin1Char('_') + QString::number(suffix);
    return name;
}

// Pads to at least three digits so that names sort in storage order: angle 1, acquisition 12 gives
// angle_001_acquisition_012.csv, while 1000 keeps its four digits. The pair must be unique within
// a run, because a second file of the same name would replace the first.
QString RunExport::csvFileName(int angleNumber, int numberAtAngle)
{
    return QStringLiteral("angle_%1_acquisition_%2.csv")
        .arg(angleNumber, 3, 10, QLatin1Char('0'))
        .arg(numberAtAngle, 3, 10, QLatin1Char('0'));
}

// On success the result holds the final folder and the number of files written, run.json included.
// progress may be null, in which case the export cannot be cancelled.
RunExport::Result RunExport::writeRun(RunArchive &archive, const RunArchive::Run &run, const QString &parentFolder,
                                      ProgressSink *progress)
{
    Result result;
    // Read before any folder exists, so a failure here leaves nothing to clean up. An empty list
    // is not a failure: such a run is exported as run.json alone.
    const auto acquisitions = archive.acquisitions(run.measureId);
    if (!acquisitions) {
        result.error = archive.errorText();
        return result;
    }
    QDir parent(parentFolder);
    // The files go into a hidden folder that takes the run's name only once all of them are
    // written: a crash never leaves a run folder that lacks files under that name.
    QString name = runFolderName(parentFolder, run.measureId);
    const QString partBase = QLatin1Char('.') + name + QStringLiteral(".part");
    QString partName = partBase;
    // A part folder left by an interrupted export is stepped over, not reused: after .run_7.part
    // comes .run_7.part2.
    for (int suffix = 2; QFileInfo::exists(parent.filePath(partName)); ++suffix)
        partName = partBase + QString::number(suffix);
    // The parent folder has to exist already. mkdir also fails if the name was taken since the
    // check, which guarantees that the part folder is new; abandon depends on that when it deletes
    // everything inside.
    if (!parent.exists() || !parent.mkdir(partName)) {
        result.error = QStringLiteral("无法创建文件夹 ") + parent.filePath(name);
        return result;
    }
    // Points at the part folder for now and is switched to the final path after the rename.
    result.folder = parent.filePath(partName);
    const QDir folder(result.folder);
    // Nothing half-written is left behind: the folder is new, so all of it goes.
    auto abandon = [&result, &folder](Outcome outcome) {
        // Works on a copy because folder is const and removeRecursively is not. result.error is
        // kept, so a failing caller must set it before calling abandon.
        QDir(folder).removeRecursively();
        result.outcome = outcome;
        result.files = 0;
        return result;
    };

    const int total = acquisitions->size();
    // Tells progress where the export is; true when the operator cancelled.
    const auto cancelledAt = [progress, total](int done) {
        if (!progress)
            return false;
        progress->setValue(done);
        return progress->cancelled();
    };
    if (progress)
        progress->setRange(0, total);
    // A cancellation that is already pending takes effect before the first spectrum is read.
    if (cancelledAt(0))
        return abandon(Outcome::Cancelled);

    QVector<SpectrometerSeen> spectrometers;
    // Returns the 1-based number of a serial and adds the serial to the table if it is new, so
    // calling it and ignoring the result simply registers a spectrometer. If the run began with A
    // and B, a C met later gets 3 and keeps it for the whole export, since CSVs already written
    // use these numbers.
    auto spectrometerNumber = [&spectrometers](const QString &serial) {
        for (int i = 0; i < spectrometers.size(); ++i) {
            if (spectrometers[i].serial == serial)
                return i + 1;
        }
        spectrometers.append({serial, std::nullopt});
        return static_cast<int>(spectrometers.size());
    };

    // The spectrometers the run began with come first, in detection order, so that those which
    // never delivered are listed too.
    for (const auto &[serial, calibration] : run.calibrations)
        spectrometerNumber(serial);

    QJsonArray acquisitionList;
    int done = 0;
    for (const RunArchive::Acquisition &acquisition : *acquisitions) {
        // The combined spectrum is looked up by row, the raw ones by spectrometer id. An
        // acquisition without raw spectra yields an empty list and is exported normally; only
        // nullopt ends the export.
        const auto combined = archive.spectrum(acquisition.rowId);
        const auto raw = archive.rawSpectra(acquisition.spectrometerId);
        if (!combined || !raw) {
            result.error = archive.errorText();
            return abandon(Outcome::Failed);
        }
        // Registered before the raw spectra, so that a spectrometer which took part but has no raw
        // spectrum stored is still listed in run.json.
        for (const QString &serial : acquisition.serials)
            spectrometerNumber(serial);
        QVector<QPair<int, RunArchive::RawSpectrum>> numbered;
        QJsonArray rawList;
        for (const RunArchive::RawSpectrum &spectrum : *raw) {
            const int number = spectrometerNumber(spectrum.serial);
            const int pixels = static_cast<int>(spectrum.intensities.size());
            // The first raw spectrum of a serial settles the count in the spectrometer list. Later
            // spectra of another length do not change it, but their own count appears in their
            // raw_spectra entry.
            if (!spectrometers[number - 1].pixels)
                spectrometers[number - 1].pixels = pixels;
            numbered.append({number, spectrum});
            // The column names repeat the patterns used for the header in acquisitionCsv; both
            // must change together, or run.json would point to columns that do not exist.
            rawList.append(QJsonObject{
                {QStringLiteral("serial"), spectrum.serial},
                {QStringLiteral("pixels"), pixels},
                {QStringLiteral("wavelength_column"), QStringLiteral("spectrometer_%1_wavelength_nm").arg(number)},
                {QStringLiteral("intensity_column"), QStringLiteral("spectrometer_%1_intensity_counts").arg(number)},
            });
        }

        // Keeps the archive's order. An element that was found but not quantified stays in the
        // list with a null mass_fraction, so it is not mistaken for 0.
        QJsonArray composition;
        for (const RunArchive::Acquisition::Fraction &fraction : acquisition.composition)
            composition.append(QJsonObject{
                {QStringLiteral("element"), fraction.element},
                {QStringLiteral("mass_fraction"), optionalValue(fraction.massFraction)},
                {QStringLiteral("mass_fraction_uncertainty"), optionalValue(fraction.uncertainty)},
                {QStringLiteral("line_count"), optionalValue(fraction.lineCount)},
                {QStringLiteral("flags"), fraction.flags ? QJsonValue(qint64(*fraction.flags)) : QJsonValue()},
            });

        const QString file = csvFileName(acquisition.angleNumber, acquisition.numberAtAngle);
        if (!writeText(folder.filePath(file), acquisitionCsv(*combined, numbered), result.error))
            return abandon(Outcome::Failed);
        ++result.files;

        // Unknown values are written as null, so every entry has the same keys. angle and
        // angle_deg carry the same value, as do integration_time and integration_time_us. points
        // is counted from the spectrum just read, so it matches the CSV.
        acquisitionList.append(QJsonObject{
            {QStringLiteral("file"), file},
            {QStringLiteral("spectrometer_id"), acquisition.spectrometerId},
            {QStringLiteral("measure_index"), acquisition.measureIndex},
            {QStringLiteral("angle_number"), acquisition.angleNumber},
            {QStringLiteral("number_at_angle"), acquisition.numberAtAngle},
            {QStringLiteral("angle"), optionalNumber(acquisition.angle)},
            {QStringLiteral("position"), acquisition.position ? QJsonValue(*acquisition.position)
                                                               : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("started_at"), optionalText(acquisition.startedAt)},
            {QStringLiteral("finished_at"), optionalText(acquisition.finishedAt)},
            {QStringLiteral("integration_time"), acquisition.integrationTime
                                                     ? QJsonValue(*acquisition.integrationTime)
                                                     : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("serials"), QJsonArray::fromStringList(acquisition.serials)},
            {QStringLiteral("saturated_serials"), acquisition.saturatedSerials
                                                      ? QJsonValue(QJsonArray::fromStringList(*acquisition.saturatedSerials))
                                                      : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("dark_subtracted"), acquisition.darkSubtracted ? QJsonValue(*acquisition.darkSubtracted)
                                                                           : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("points"), static_cast<int>(combined->wavelengths.size())},
            {QStringLiteral("raw_spectra"), rawList},
            {QStringLiteral("electron_temperature_k"), optionalNumber(acquisition.temperatureK)},
            {QStringLiteral("electron_density_cm3"), optionalNumber(acquisition.electronDensityCm3)},
            {QStringLiteral("angle_deg"), optionalNumber(acquisition.angle)},
            {QStringLiteral("integration_time_us"), optionalValue(acquisition.integrationTime)},
            {QStringLiteral("electron_temperature_error_k"), optionalNumber(acquisition.temperatureErrorK)},
            {QStringLiteral("electron_density_error_cm3"), optionalNumber(acquisition.electronDensityErrorCm3)},
            {QStringLiteral("temperature_line_count"), optionalValue(acquisition.temperatureLines)},
            {QStringLiteral("temperature_elements"), optionalText(acquisition.temperatureElements)},
            {QStringLiteral("temperature_flags"), optionalValue(acquisition.temperatureFlags
                                                                     ? std::optional<qint64>(*acquisition.temperatureFlags)
                                                                     : std::nullopt)},
            {QStringLiteral("temperature_flag_names"), flagNames(acquisition.temperatureFlags)},
            {QStringLiteral("density_flags"), optionalValue(acquisition.densityFlags
                                                                 ? std::optional<qint64>(*acquisition.densityFlags)
                                                                 : std::nullopt)},
            {QStringLiteral("density_flag_names"), flagNames(acquisition.densityFlags)},
            {QStringLiteral("mcwhirter_met"), optionalValue(acquisition.mcWhirterMet)},
            {QStringLiteral("composition"), composition},
        });

        ++done;
        // Also asked after the last acquisition, so a cancellation there still discards the whole
        // folder. From here on, cancelling is no longer checked.
        if (cancelledAt(done))
            return abandon(Outcome::Cancelled);
    }

    QJsonArray angles;
    for (const double angle : run.angles)
        angles.append(angle);
    QJsonArray spectrometerList;
    for (const SpectrometerSeen &seen : spectrometers) {
        // A run stored before the calibration states were recorded claims nothing either way.
        std::optional<QString> calibration;
        // A serial that is absent from the run's calibrations leaves calibration unset, and both
        // calibration keys below become null.
        for (const auto &[serial, state] : run.calibrations)
            if (serial == seen.serial)
                calibration = state;
        // calibrated is true only when the state is exactly "已校准". A state such as "未校准（…）" gives
        // false, and its reason remains readable in calibration_state.
        spectrometerList.append(QJsonObject{
            {QStringLiteral("serial"), seen.serial},
            {QStringLiteral("pixels"), seen.pixels ? QJsonValue(*seen.pixels) : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("calibrated"), calibration ? QJsonValue(*calibration == QStringLiteral("已校准"))
                                                       : QJsonValue(QJsonValue::Null)},
            {QStringLiteral("calibration_state"), calibration ? QJsonValue(*calibration) : QJsonValue(QJsonValue::Null)},
        });
    }
    // acquisition_count is the size of the list actually exported, not run.acquisitionCount, so it
    // agrees with the acquisitions array. The Z in exported_at is literal text in the format and
    // is right only because the time is taken in UTC. QJsonObject sorts its keys, so the order
    // here is not the order in the file.
    const QJsonObject document{
        {QStringLiteral("software"), QStringLiteral("OradelLIBS")},
        {QStringLiteral("software_version"), QStringLiteral(ORADEL_VERSION)},
        {QStringLiteral("exported_at"),
         QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))},
        {QStringLiteral("run"),
         QJsonObject{
             {QStringLiteral("measure_id"), run.measureId},
             {QStringLiteral("collections_count"), run.collectionsCount},
             {QStringLiteral("delay_time"), run.delayTime},
             {QStringLiteral("integration_time"), run.integrationTime},
             {QStringLiteral("rotation_angle"), run.rotationAngle},
             {QStringLiteral("current_angle"), run.currentAngle},
             {QStringLiteral("started_at"), optionalText(run.startedAt)},
             {QStringLiteral("finished_at"), optionalText(run.finishedAt)},
             {QStringLiteral("angle_count"), run.angleCount},
             {QStringLiteral("angles"), angles},
             {QStringLiteral("acquisition_count"), static_cast<int>(acquisitions->size())},
             {QStringLiteral("sample"), optionalText(run.sample)},
             {QStringLiteral("note"), optionalText(run.note)},
         }},
        {QStringLiteral("spectrometers"), spectrometerList},
        {QStringLiteral("acquisitions"), acquisitionList},
        {QStringLiteral("units"), unitsOfKeys()},
    };
    if (!writeText(folder.filePath(QStringLiteral("run.json")), QJsonDocument(document).toJson(QJsonDocument::Indented),
                   result.error))
        return abandon(Outcome::Failed);
    ++result.files;
    // A folder that took the name meanwhile is never replaced: the next free name is taken.
    while (!parent.rename(partName, name)) {
        // If the target name is still free, the rename failed for some other reason and trying
        // again could loop forever, so the export gives up. Otherwise the name was taken in the
        // meantime and a new one is chosen.
        if (!QFileInfo::exists(parent.filePath(name))) {
            result.error = QStringLiteral("无法创建文件夹 ") + parent.filePath(name);
            return abandon(Outcome::Failed);
        }
        name = runFolderName(parentFolder, run.measureId);
    }
    result.folder = parent.filePath(name);
    result.outcome = Outcome::Done;
    return result;
}

} // namespace oradel::storage
