// oradel-report: the angle profile of one stored run, for other programs and for the record.
// Reads the measurement database read-only and writes DIR/profile.csv: one row per angle in
// sweep order with the acquisitions, the outliers left out of the means, the mean and standard
// deviation of the electron temperature and density, of each chosen line's height above its
// local baseline and of each element's mass fraction; and DIR/report.pdf with the run, the
// per-angle table, the profile's plots and the wavelength x angle map. Exit 0 when both are
// written, 2 on unusable input.
#include "angleprofile.h"
#include "peakfinder.h"
#include "runarchive.h"
#include "runreport.h"

#include <QCommandLineParser>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>
#include <optional>

using namespace oradel::storage;

namespace {

using oradel::analysis::AngleProfileRow;
using oradel::analysis::ProfileLine;
using oradel::analysis::ProfileSample;
using oradel::analysis::ProfileValue;

const char *const kDefaultLines = "Al:394.40,396.15";

int unusable(const QString &message)
{
    std::fprintf(stderr, "oradel-report: %s\n", message.toLocal8Bit().constData());
    return 2;
}

QString number(const std::optional<double> &value)
{
    return value ? QString::number(*value, 'g', 10) : QString();
}

// "Al_396.15": the element and the wavelength as the user wrote them.
struct NamedLine
{
    ProfileLine line;
    QString name;
};

std::optional<QVector<NamedLine>> parseLines(const QString &text, QString &error)
{
    QVector<NamedLine> lines;
    for (const QString &group : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // "Al:394.40,396.15;Ca:393.37" as in the window's element-target field, or
        // "Al:396.15,Ca:393.37" with an element before every wavelength.
        QString element;
        for (const QString &item : group.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            QString wavelength = item.trimmed();
            const int colon = wavelength.indexOf(QLatin1Char(':'));
            if (colon >= 0) {
                element = wavelength.left(colon).trimmed();
                wavelength = wavelength.mid(colon + 1).trimmed();
            }
            bool ok = false;
            const double nm = wavelength.toDouble(&ok);
            if (element.isEmpty() || !ok || !(nm > 0.0)) {
                error = QStringLiteral("--lines: \"%1\" is not ELEMENT:NM").arg(item.trimmed());
                return std::nullopt;
            }
            lines.append({{element, nm}, element + QLatin1Char('_') + wavelength});
        }
    }
    if (lines.isEmpty()) {
        error = QStringLiteral("--lines: no line given");
        return std::nullopt;
    }
    return lines;
}

void appendValue(QStringList &fields, const ProfileValue &value)
{
    fields << number(value.mean) << number(value.sd);
}

} // namespace

int main(int argc, char *argv[])
{
    // The report's plots are drawn by widgets; no display is needed for that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oradel-report"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes the angle profile of one stored run as DIR/profile.csv and its report as DIR/report.pdf."));
    parser.addHelpOption();
    const QCommandLineOption database(QStringLiteral("database"), QStringLiteral("the measurement database"),
                                      QStringLiteral("FILE"));
    const QCommandLineOption run(QStringLiteral("run"), QStringLiteral("the run's measure id"), QStringLiteral("N"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("the folder to write into (created when missing)"),
                                 QStringLiteral("DIR"));
    const QCommandLineOption lines(QStringLiteral("lines"),
                                   QStringLiteral("the lines to follow, \"Al:396.15,Ca:393.37\" (default %1)").arg(kDefaultLines),
                                   QStringLiteral("LIST"), QString::fromLatin1(kDefaultLines));
    const QCommandLineOption withOutliers(QStringLiteral("with-outliers"),
                                          QStringLiteral("keep outlier acquisitions in the means"));
    parser.addOptions({database, run, out, lines, withOutliers});
    if (!parser.parse(QCoreApplication::arguments()))
        return unusable(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return unusable(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    for (const QCommandLineOption &required : {database, run, out})
        if (!parser.isSet(required))
            return unusable(QStringLiteral("--%1 is missing").arg(required.names().first()));

    const QString databasePath = parser.value(database);
    if (!QFileInfo(databasePath).isFile())
        return unusable(QStringLiteral("%1: no such database file").arg(databasePath));
    bool runOk = false;
    const qlonglong measureId = parser.value(run).toLongLong(&runOk);
    if (!runOk)
        return unusable(QStringLiteral("--run: \"%1\" is not a run number").arg(parser.value(run)));
    QString error;
    const auto chosen = parseLines(parser.value(lines), error);
    if (!chosen)
        return unusable(error);

    RunArchive archive(databasePath);
    if (!archive.open())
        return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
    const auto runs = archive.runs();
    if (!runs)
        return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
    if (std::none_of(runs->begin(), runs->end(), [measureId](const RunArchive::Run &r) { return r.measureId == measureId; }))
        return unusable(QStringLiteral("%1: no run %2").arg(databasePath).arg(measureId));
    const auto acquisitions = archive.acquisitions(measureId);
    const auto plasma = archive.plasmaRecords(measureId);
    if (!acquisitions || !plasma)
        return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));

    std::vector<ProfileSample> samples;
    double lowest = 0.0, highest = 0.0;
    for (const RunArchive::Acquisition &a : *acquisitions) {
        if (!a.angle)
            return unusable(QStringLiteral("run %1 has no recorded angles (written before acquisitions were recorded)").arg(measureId));
        const auto spectrum = archive.spectrum(a.rowId);
        if (!spectrum)
            return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
        ProfileSample s;
        s.angleDeg = *a.angle;
        s.wavelengths = spectrum->wavelengths;
        s.intensities = spectrum->intensities;
        s.temperatureK = a.temperatureK;
        s.electronDensityCm3 = a.electronDensityCm3;
        const auto record = plasma->constFind({a.spectrometerId, a.measureIndex});
        if (record != plasma->constEnd()) {
            s.temperatureFlagged = record->temperatureFlags != 0;
            s.densityFlagged = record->densityFlags != 0;
            s.massFractions = record->massFractions;
        }
        if (!s.wavelengths.empty()) {
            lowest = samples.empty() ? s.wavelengths.front() : std::min(lowest, s.wavelengths.front());
            highest = samples.empty() ? s.wavelengths.back() : std::max(highest, s.wavelengths.back());
        }
        samples.push_back(std::move(s));
    }
    if (samples.empty())
        return unusable(QStringLiteral("run %1 holds no acquisition").arg(measureId));
    std::vector<ProfileLine> profileLines;
    for (const NamedLine &l : *chosen) {
        if (l.line.wavelengthNm < lowest || l.line.wavelengthNm > highest)
            return unusable(QStringLiteral("line %1 lies outside the run's spectra (%2-%3 nm)")
                                .arg(l.name)
                                .arg(lowest, 0, 'f', 1)
                                .arg(highest, 0, 'f', 1));
        profileLines.push_back(l.line);
    }

    oradel::analysis::ProfileOptions options;
    options.includeOutliers = parser.isSet(withOutliers);
    const std::vector<AngleProfileRow> rows = oradel::analysis::angleProfile(samples, profileLines, options);

    const QString folder = parser.value(out);
    if (!QDir().mkpath(folder))
        return unusable(QStringLiteral("%1: cannot create the folder").arg(folder));
    QStringList header = {QStringLiteral("angle_deg"), QStringLiteral("acquisitions"), QStringLiteral("outliers"),
                          QStringLiteral("temperature_k"), QStringLiteral("temperature_sd_k"),
                          QStringLiteral("electron_density_cm3"), QStringLiteral("electron_density_sd_cm3")};
    for (const NamedLine &l : *chosen)
        header << l.name + QStringLiteral("_intensity") << l.name + QStringLiteral("_intensity_sd");
    const auto &elements = rows.front().massFraction;
    for (const auto &element : elements)
        header << element.first + QStringLiteral("_mass_fraction") << element.first + QStringLiteral("_mass_fraction_sd");

    // Written whole or not at all: a reader never finds half a profile under the final name.
    QSaveFile file(QDir(folder).filePath(QStringLiteral("profile.csv")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return unusable(QStringLiteral("%1: %2").arg(file.fileName(), file.errorString()));
    QTextStream stream(&file);
    stream << header.join(QLatin1Char(',')) << '\n';
    for (const AngleProfileRow &row : rows) {
        QStringList fields = {number(row.angleDeg), QString::number(row.acquisitions), QString::number(row.outliers)};
        appendValue(fields, row.temperatureK);
        appendValue(fields, row.electronDensityCm3);
        for (const ProfileValue &value : row.lineIntensity)
            appendValue(fields, value);
        for (const auto &element : elements)
            appendValue(fields, row.massFraction.at(element.first));
        stream << fields.join(QLatin1Char(',')) << '\n';
    }
    stream.flush();
    if (stream.status() != QTextStream::Ok || !file.commit())
        return unusable(QStringLiteral("%1: %2").arg(file.fileName(), file.errorString()));

    const RunArchive::Run &stored = *std::find_if(runs->begin(), runs->end(),
                                                  [measureId](const RunArchive::Run &r) { return r.measureId == measureId; });
    oradel::window::RunReport report;
    report.measureId = measureId;
    report.databasePath = QFileInfo(databasePath).absoluteFilePath();
    report.startedAt = stored.startedAt;
    report.finishedAt = stored.finishedAt;
    report.collectionsCount = stored.collectionsCount;
    report.integrationTime = stored.integrationTime;
    report.rotationAngle = stored.rotationAngle;
    for (const RunArchive::Acquisition &a : *acquisitions)
        for (const QString &serial : a.serials)
            if (!report.serials.contains(serial))
                report.serials << serial;
    for (const NamedLine &l : *chosen)
        report.lineNames << l.name;
    report.rows = rows;
    report.map = oradel::analysis::angleMap(samples, options);
    report.outliersIncluded = options.includeOutliers;
    const QString pdf = QDir(folder).filePath(QStringLiteral("report.pdf"));
    if (!oradel::window::writeRunReportPdf(pdf, report, &error))
        return unusable(QStringLiteral("%1: %2").arg(pdf, error));
    return 0;
}
