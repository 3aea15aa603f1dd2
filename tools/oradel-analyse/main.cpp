// oradel-analyse: the plasma analysis of measured spectra, outside the window, for batch
// re-analysis. Either a CSV of raw spectra (one row per pixel per spectrometer, optionally per
// acquisition) with the instrument files of the spectrometers, or a stored run of a measurement
// database. The raw spectra go through the program's own preprocessing (average per
// spectrometer over the acquisitions, baseline, stitching) and plasma analysis; one JSON object
// is printed per analysed spectrum. An empty flags list means the window shows the value black.
// Exit 0 after an analysis, 2 on unusable input (a message naming the file and line).
#include "plasmaanalysis.h"
#include "runarchive.h"
#include "spectrumalgorithm.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

using oradel::analysis::PlasmaAnalysis;

namespace {

int unusable(const QString &message)
{
    std::fprintf(stderr, "oradel-analyse: %s\n", message.toLocal8Bit().constData());
    return 2;
}

QJsonValue number(const std::optional<double> &value)
{
    return value && std::isfinite(*value) ? QJsonValue(*value) : QJsonValue();
}

QJsonArray flagList(unsigned flags)
{
    return QJsonArray::fromStringList(PlasmaAnalysis::flagNames(flags));
}

QString densitySourceName(const PlasmaAnalysis::Result &result)
{
    switch (result.densitySource) {
    case PlasmaAnalysis::DensitySource::StarkWidth:
        return QStringLiteral("stark_width");
    case PlasmaAnalysis::DensitySource::SahaBalance:
        return QStringLiteral("saha_balance");
    case PlasmaAnalysis::DensitySource::None:
        break;
    }
    return QString();
}

QJsonObject toJson(const PlasmaAnalysis::Result &result)
{
    QJsonObject out;
    out.insert(QStringLiteral("temperature_k"), number(result.temperatureK));
    out.insert(QStringLiteral("temperature_uncertainty_k"),
               result.temperatureK ? number(result.temperatureErrorK) : QJsonValue());
    out.insert(QStringLiteral("temperature_flags"), flagList(result.temperatureFlags));
    out.insert(QStringLiteral("temperature_elements"), result.temperatureElement);
    out.insert(QStringLiteral("electron_density_cm3"), number(result.electronDensityCm3));
    out.insert(QStringLiteral("electron_density_uncertainty_cm3"),
               result.electronDensityCm3 ? number(result.electronDensityErrorCm3) : QJsonValue());
    out.insert(QStringLiteral("density_flags"), flagList(result.densityFlags));
    const QString source = densitySourceName(result);
    out.insert(QStringLiteral("density_source"), source.isEmpty() ? QJsonValue() : QJsonValue(source));
    QJsonArray composition;
    for (const PlasmaAnalysis::ElementFraction &f : result.composition) {
        QJsonObject element;
        element.insert(QStringLiteral("element"), f.element);
        element.insert(QStringLiteral("mass_fraction"), f.quantified ? QJsonValue(f.massFraction) : QJsonValue());
        element.insert(QStringLiteral("uncertainty"), f.quantified ? QJsonValue(f.uncertainty) : QJsonValue());
        element.insert(QStringLiteral("line_count"), f.lineCount);
        element.insert(QStringLiteral("flags"), flagList(f.flags));
        composition.append(element);
    }
    out.insert(QStringLiteral("composition"), composition);
    QJsonArray lines;
    for (const PlasmaAnalysis::FoundLine &f : result.lines) {
        QJsonObject line;
        line.insert(QStringLiteral("element"), f.line.element);
        line.insert(QStringLiteral("stage"), f.line.ion);
        line.insert(QStringLiteral("table_wavelength_nm"), f.line.wavelengthNm);
        line.insert(QStringLiteral("measured_wavelength_nm"), f.wavelengthNm);
        line.insert(QStringLiteral("area"), number(f.area));
        line.insert(QStringLiteral("optical_depth"), number(f.opticalDepth));
        line.insert(QStringLiteral("used"), f.usedForTemperature || f.usedForComposition);
        lines.append(line);
    }
    out.insert(QStringLiteral("lines"), lines);
    return out;
}

void print(const QJsonObject &object)
{
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
}

// Every instrument_<serial>.txt of the folder; the first that cannot be used ends the program,
// since a batch analysed with a wrong width would read as a right one.
std::optional<PlasmaAnalysis::Settings> instrumentSettings(const QString &folder, QString &error)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        error = QStringLiteral("%1: no such folder").arg(folder);
        return std::nullopt;
    }
    PlasmaAnalysis::Settings settings;
    for (const QString &name : dir.entryList({QStringLiteral("instrument_*.txt")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            error = QStringLiteral("%1: %2").arg(file.fileName(), file.errorString());
            return std::nullopt;
        }
        QString why;
        const auto profile = PlasmaAnalysis::parseInstrumentFile(name, QString::fromUtf8(file.readAll()), &why);
        if (!profile) {
            error = QStringLiteral("%1: %2").arg(file.fileName(), why);
            return std::nullopt;
        }
        settings.instruments.append(*profile);
    }
    return settings;
}

struct RawFile
{
    SpectrumAlgorithm::RawAcquisitions acquisitions;
    QStringList serials; // in the order they first appear
};

// Reads `[acquisition,]serial,wavelength_nm,counts`; rows of one acquisition and serial in
// pixel order.
std::optional<RawFile> readRawCsv(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    int lineNumber = 0;
    auto fail = [&](const QString &why) {
        error = QStringLiteral("%1:%2: %3").arg(path).arg(lineNumber).arg(why);
        return std::nullopt;
    };
    QString header;
    while (!stream.atEnd() && header.isEmpty()) {
        ++lineNumber;
        header = stream.readLine().trimmed();
    }
    QStringList columns = header.split(QLatin1Char(','));
    for (QString &c : columns)
        c = c.trimmed();
    const QStringList plain = {QStringLiteral("serial"), QStringLiteral("wavelength_nm"), QStringLiteral("counts")};
    const bool withAcquisition = columns == QStringList{QStringLiteral("acquisition")} + plain;
    if (!withAcquisition && columns != plain)
        return fail(QStringLiteral("the header must be \"serial,wavelength_nm,counts\", optionally led by \"acquisition\""));
    std::map<QString, int> acquisitionIndex;
    RawFile raw;
    while (!stream.atEnd()) {
        ++lineNumber;
        const QString row = stream.readLine().trimmed();
        if (row.isEmpty())
            continue;
        const QStringList fields = row.split(QLatin1Char(','));
        if (fields.size() != columns.size())
            return fail(QStringLiteral("%1 fields where the header has %2").arg(fields.size()).arg(columns.size()));
        const int offset = withAcquisition ? 1 : 0;
        const QString acquisition = withAcquisition ? fields[0].trimmed() : QString();
        const QString serial = fields[offset].trimmed();
        if (serial.isEmpty())
            return fail(QStringLiteral("empty serial"));
        bool ok = false;
        const double wavelength = fields[offset + 1].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(wavelength) || !(wavelength > 0.0))
            return fail(QStringLiteral("\"%1\" is not a wavelength").arg(fields[offset + 1].trimmed()));
        const double counts = fields[offset + 2].trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(counts))
            return fail(QStringLiteral("\"%1\" is not a number of counts").arg(fields[offset + 2].trimmed()));
        auto [slot, added] = acquisitionIndex.emplace(acquisition, int(raw.acquisitions.size()));
        if (added)
            raw.acquisitions.emplace_back();
        int key = raw.serials.indexOf(serial);
        if (key < 0) {
            key = raw.serials.size();
            raw.serials.append(serial);
        }
        raw.acquisitions[size_t(slot->second)][key].emplace_back(wavelength, counts);
    }
    if (raw.acquisitions.empty()) {
        ++lineNumber;
        return fail(QStringLiteral("no spectrum rows"));
    }
    return raw;
}

PlasmaAnalysis::Result analyseRaw(SpectrumAlgorithm::RawAcquisitions raw, const PlasmaAnalysis::Settings &settings)
{
    std::vector<double> wavelengths;
    std::vector<double> intensities;
    for (const auto &[wavelength, intensity] : SpectrumAlgorithm().handleRawSpectrumList(std::move(raw))) {
        wavelengths.push_back(wavelength);
        intensities.push_back(intensity);
    }
    return PlasmaAnalysis::analyse(wavelengths, intensities, settings);
}

int analyseStoredRun(const QString &databasePath, const QString &runText, const PlasmaAnalysis::Settings &settings)
{
    using oradel::storage::RunArchive;
    if (!QFileInfo(databasePath).isFile())
        return unusable(QStringLiteral("%1: no such database file").arg(databasePath));
    bool ok = false;
    const qlonglong measureId = runText.toLongLong(&ok);
    if (!ok)
        return unusable(QStringLiteral("--run: \"%1\" is not a run number").arg(runText));
    RunArchive archive(databasePath);
    if (!archive.open())
        return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
    const auto runs = archive.runs();
    if (!runs)
        return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
    if (std::none_of(runs->begin(), runs->end(), [measureId](const RunArchive::Run &r) { return r.measureId == measureId; }))
        return unusable(QStringLiteral("%1: no run %2").arg(databasePath).arg(measureId));
    const auto acquisitions = archive.acquisitions(measureId);
    if (!acquisitions)
        return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
    for (const RunArchive::Acquisition &a : *acquisitions) {
        PlasmaAnalysis::Result result;
        // The spectrometers' own spectra, where the run kept them, go through today's
        // preprocessing; otherwise the combined spectrum stored then is analysed again.
        const auto raw = archive.rawSpectra(a.spectrometerId);
        if (!raw)
            return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
        if (!raw->isEmpty()) {
            SpectrumAlgorithm::RawAcquisitions acquisition(1);
            for (int k = 0; k < raw->size(); ++k)
                for (size_t i = 0; i < std::min((*raw)[k].wavelengths.size(), (*raw)[k].intensities.size()); ++i)
                    acquisition[0][k].emplace_back((*raw)[k].wavelengths[i], (*raw)[k].intensities[i]);
            result = analyseRaw(std::move(acquisition), settings);
        } else {
            const auto spectrum = archive.spectrum(a.rowId);
            if (!spectrum)
                return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
            result = PlasmaAnalysis::analyse(spectrum->wavelengths, spectrum->intensities, settings);
        }
        QJsonObject object = toJson(result);
        object.insert(QStringLiteral("measure_id"), measureId);
        object.insert(QStringLiteral("measure_index"), a.measureIndex);
        object.insert(QStringLiteral("spectrometer_id"), a.spectrometerId);
        object.insert(QStringLiteral("angle_deg"), number(a.angle));
        print(object);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oradel-analyse"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Analyses raw spectra (RAW.csv: [acquisition,]serial,wavelength_nm,counts) or a stored run "
                       "and prints the plasma's temperature, density, composition and lines as JSON."));
    parser.addHelpOption();
    const QCommandLineOption instruments(QStringLiteral("instruments"),
                                         QStringLiteral("the folder of the instrument_<serial>.txt files"),
                                         QStringLiteral("DIR"));
    const QCommandLineOption database(QStringLiteral("database"), QStringLiteral("the measurement database"),
                                      QStringLiteral("FILE"));
    const QCommandLineOption run(QStringLiteral("run"), QStringLiteral("the stored run's measure id"),
                                 QStringLiteral("N"));
    parser.addOptions({instruments, database, run});
    parser.addPositionalArgument(QStringLiteral("RAW.csv"), QStringLiteral("the raw spectra to analyse"));
    if (!parser.parse(QCoreApplication::arguments()))
        return unusable(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }

    PlasmaAnalysis::Settings settings;
    if (parser.isSet(instruments)) {
        QString error;
        const auto read = instrumentSettings(parser.value(instruments), error);
        if (!read)
            return unusable(error);
        settings = *read;
    }
    const QStringList positional = parser.positionalArguments();
    if (parser.isSet(database) || parser.isSet(run)) {
        if (!parser.isSet(database) || !parser.isSet(run))
            return unusable(QStringLiteral("--database and --run go together"));
        if (!positional.isEmpty())
            return unusable(QStringLiteral("unexpected argument \"%1\" with --database").arg(positional.first()));
        return analyseStoredRun(parser.value(database), parser.value(run), settings);
    }
    if (!parser.isSet(instruments))
        return unusable(QStringLiteral("--instruments is missing"));
    if (positional.size() != 1)
        return unusable(QStringLiteral("give one RAW.csv"));
    QString error;
    const auto raw = readRawCsv(positional.first(), error);
    if (!raw)
        return unusable(error);
    for (const QString &serial : raw->serials)
        if (!QFileInfo::exists(QDir(parser.value(instruments)).filePath(QStringLiteral("instrument_%1.txt").arg(serial))))
            std::fprintf(stderr, "oradel-analyse: no instrument_%s.txt: its range takes the default width\n",
                         serial.toLocal8Bit().constData());
    print(toJson(analyseRaw(raw->acquisitions, settings)));
    return 0;
}
