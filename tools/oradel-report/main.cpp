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
#include "runprofile.h"
#include "runreport.h"

#include <QCommandLineParser>
#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

using namespace oradel::storage;

namespace {

const char *const kDefaultLines = "Al:394.40,396.15";

int unusable(const QString &message)
{
    std::fprintf(stderr, "oradel-report: %s\n", message.toLocal8Bit().constData());
    return 2;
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
    const auto chosen = oradel::window::parseProfileLines(parser.value(lines), &error);
    if (!chosen)
        return unusable(QStringLiteral("--lines: ") + error);

    RunArchive archive(databasePath);
    if (!archive.open())
        return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
    const auto runs = archive.runs();
    if (!runs)
        return unusable(QStringLiteral("%1: %2").arg(databasePath, archive.errorText()));
    const auto stored = std::find_if(runs->begin(), runs->end(),
                                     [measureId](const RunArchive::Run &r) { return r.measureId == measureId; });
    if (stored == runs->end())
        return unusable(QStringLiteral("%1: no run %2").arg(databasePath).arg(measureId));
    const auto read = oradel::window::readRunSamples(archive, measureId, &error);
    if (!read)
        return unusable(QStringLiteral("%1: %2").arg(databasePath, error));
    for (const oradel::window::NamedLine &l : *chosen) {
        if (l.line.wavelengthNm < read->lowestNm || l.line.wavelengthNm > read->highestNm)
            return unusable(QStringLiteral("line %1 lies outside the run's spectra (%2-%3 nm)")
                                .arg(l.name)
                                .arg(read->lowestNm, 0, 'f', 1)
                                .arg(read->highestNm, 0, 'f', 1));
    }

    oradel::analysis::ProfileOptions options;
    options.includeOutliers = parser.isSet(withOutliers);
    const oradel::window::RunReport report = oradel::window::makeRunReport(*stored, databasePath, *read, *chosen, options);

    const QString folder = parser.value(out);
    if (!QDir().mkpath(folder))
        return unusable(QStringLiteral("%1: cannot create the folder").arg(folder));
    const QString csv = QDir(folder).filePath(QStringLiteral("profile.csv"));
    if (!oradel::window::writeProfileCsv(csv, report.rows, *chosen, &error))
        return unusable(QStringLiteral("%1: %2").arg(csv, error));
    const QString pdf = QDir(folder).filePath(QStringLiteral("report.pdf"));
    if (!oradel::window::writeRunReportPdf(pdf, report, &error))
        return unusable(QStringLiteral("%1: %2").arg(pdf, error));
    return 0;
}
