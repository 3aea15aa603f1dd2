// oradel-analyse as a batch user runs it: raw spectra of the stand-in's three channels written
// as a CSV with their instrument files, a stored run, and input it must refuse.
#include "plasma_spectra.h"
#include "runarchive_fixture.h"

#include "firmware_model.h"
#include "spectrumalgorithm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

using oradel::analysis::PlasmaAnalysis;
using namespace plasmatest;

namespace {

struct ProgramRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

ProgramRun runAnalyse(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(ORADEL_ANALYSE), arguments);
    EXPECT_TRUE(process.waitForFinished(120000));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

QJsonObject parseObject(const QString &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line.left(200).toStdString();
    return document.object();
}

void writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

// The stand-in's channels for one acquisition of the sample plasma, each with its own noise.
std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> channelSpectra(unsigned seed)
{
    const PlasmaConditions conditions = sampleConditions(11000.0, 1e17);
    const std::vector<oradel::sim::DeviceConfig> channels = oradel::sim::standardChannelConfigs(3);
    PlasmaConditions first = conditions;
    first.spectralResponse = RESPONSE;
    first.instrumentFwhmNm = CHANNELS[0].fwhmNm;
    const double referenceArea = oradel::sim::plasmaLineList(first).front().areaCountsNm;
    std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> out;
    for (size_t k = 0; k < channels.size(); ++k) {
        oradel::sim::SynthOptions options;
        options.plasma = conditions;
        options.plasma->spectralResponse = RESPONSE;
        options.plasma->instrumentFwhmNm = CHANNELS[k].fwhmNm;
        options.lineScale = referenceArea / oradel::sim::plasmaLineList(*options.plasma).front().areaCountsNm;
        const std::vector<float> wavelengths = oradel::sim::wavelengthTable(channels[k]);
        std::mt19937 rng(seed + unsigned(k));
        const std::vector<float> counts = oradel::sim::synthesizeSpectrum(wavelengths, options, rng);
        std::vector<std::pair<double, double>> points;
        for (size_t i = 0; i < wavelengths.size(); ++i)
            points.emplace_back(wavelengths[i], counts[i]);
        out.emplace_back(channels[k].serial, std::move(points));
    }
    return out;
}

void writeInstrumentFiles(const QString &folder)
{
    const std::vector<oradel::sim::DeviceConfig> channels = oradel::sim::standardChannelConfigs(3);
    for (size_t k = 0; k < channels.size(); ++k) {
        QByteArray text = QStringLiteral("fwhm_nm = %1\nrange_nm = %2 %3\n")
                              .arg(CHANNELS[k].fwhmNm)
                              .arg(CHANNELS[k].firstNm)
                              .arg(CHANNELS[k].lastNm)
                              .toUtf8();
        for (const auto &[nm, response] : RESPONSE)
            text += QStringLiteral("%1 %2\n").arg(nm).arg(response).toUtf8();
        writeFile(QDir(folder).filePath(QStringLiteral("instrument_%1.txt")
                                            .arg(QString::fromStdString(channels[k].serial))),
                  text);
    }
}

} // namespace

// Two acquisitions in one file: the program averages them per spectrometer, stitches and
// analyses exactly as the window does, and the JSON carries every value the contract names.
TEST(OradelAnalyse, RawCsvOfTwoAcquisitionsGivesTheProgramsOwnAnalysis)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeInstrumentFiles(dir.path());
    QByteArray csv = "acquisition,serial,wavelength_nm,counts\n";
    SpectrumAlgorithm::RawAcquisitions raw;
    for (unsigned acquisition = 1; acquisition <= 2; ++acquisition) {
        raw.emplace_back();
        int key = 0;
        for (const auto &[serial, points] : channelSpectra(300 + 10 * acquisition)) {
            for (const auto &[nm, counts] : points) {
                csv += QStringLiteral("%1,%2,%3,%4\n")
                           .arg(acquisition)
                           .arg(QString::fromStdString(serial))
                           .arg(nm, 0, 'g', 17)
                           .arg(counts, 0, 'g', 17)
                           .toUtf8();
                raw.back()[key].emplace_back(nm, counts);
            }
            ++key;
        }
    }
    const QString csvPath = dir.filePath(QStringLiteral("raw.csv"));
    writeFile(csvPath, csv);

    const ProgramRun run = runAnalyse({QStringLiteral("--instruments"), dir.path(), csvPath});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList outputLines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(outputLines.size(), 1);
    const QJsonObject json = parseObject(outputLines.first());

    std::vector<double> wavelengths;
    std::vector<double> intensities;
    for (const auto &[nm, counts] : SpectrumAlgorithm().handleRawSpectrumList(raw)) {
        wavelengths.push_back(nm);
        intensities.push_back(counts);
    }
    const PlasmaAnalysis::Result expected = PlasmaAnalysis::analyse(wavelengths, intensities, instrumentSettings());
    ASSERT_TRUE(expected.temperatureK.has_value());
    EXPECT_NEAR(json.value(QStringLiteral("temperature_k")).toDouble(), *expected.temperatureK,
                1e-6 * *expected.temperatureK);
    EXPECT_NEAR(json.value(QStringLiteral("temperature_k")).toDouble(), 11000.0, 0.05 * 11000.0);
    EXPECT_NEAR(json.value(QStringLiteral("temperature_uncertainty_k")).toDouble(), expected.temperatureErrorK,
                1e-6 * *expected.temperatureK);
    EXPECT_EQ(json.value(QStringLiteral("temperature_flags")).toArray().toVariantList(),
              QJsonArray::fromStringList(PlasmaAnalysis::flagNames(expected.temperatureFlags)).toVariantList());
    ASSERT_TRUE(expected.electronDensityCm3.has_value());
    EXPECT_NEAR(json.value(QStringLiteral("electron_density_cm3")).toDouble(), *expected.electronDensityCm3,
                1e-6 * *expected.electronDensityCm3);
    EXPECT_TRUE(json.value(QStringLiteral("electron_density_uncertainty_cm3")).isDouble());
    EXPECT_TRUE(json.value(QStringLiteral("density_flags")).isArray());

    const QJsonArray composition = json.value(QStringLiteral("composition")).toArray();
    ASSERT_EQ(composition.size(), expected.composition.size());
    for (int i = 0; i < composition.size(); ++i) {
        const QJsonObject element = composition[i].toObject();
        SCOPED_TRACE(expected.composition[i].element.toStdString());
        EXPECT_EQ(element.value(QStringLiteral("element")).toString(), expected.composition[i].element);
        EXPECT_EQ(element.value(QStringLiteral("line_count")).toInt(), expected.composition[i].lineCount);
        EXPECT_TRUE(element.value(QStringLiteral("flags")).isArray());
        if (expected.composition[i].quantified) {
            EXPECT_NEAR(element.value(QStringLiteral("mass_fraction")).toDouble(), expected.composition[i].massFraction,
                        1e-9);
            EXPECT_GT(element.value(QStringLiteral("uncertainty")).toDouble(), 0.0);
        }
    }
    const QJsonArray lines = json.value(QStringLiteral("lines")).toArray();
    ASSERT_EQ(lines.size(), expected.lines.size());
    int used = 0;
    for (const QJsonValue &value : lines) {
        const QJsonObject line = value.toObject();
        for (const char *key : {"element", "stage", "table_wavelength_nm", "measured_wavelength_nm", "area",
                                "optical_depth", "used"})
            EXPECT_TRUE(line.contains(QLatin1String(key))) << key;
        EXPECT_NEAR(line.value(QStringLiteral("measured_wavelength_nm")).toDouble(),
                    line.value(QStringLiteral("table_wavelength_nm")).toDouble(), 0.15);
        used += line.value(QStringLiteral("used")).toBool() ? 1 : 0;
    }
    EXPECT_GE(used, expected.temperatureLineCount);
}

// Input that cannot be read ends the program with 2 and a message naming the file and line.
TEST(OradelAnalyse, UnreadableInputNamesTheFileAndLine)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeInstrumentFiles(dir.path());
    struct Case
    {
        const char *what;
        QByteArray text;
        QString where; // expected in the message
    };
    const QString csvPath = dir.filePath(QStringLiteral("raw.csv"));
    const Case cases[] = {
        {"a header of other columns", "serial,nm,counts\n1,200,5\n", csvPath + QStringLiteral(":1:")},
        {"counts that are no number", "serial,wavelength_nm,counts\nA,200.0,5\nA,200.1,x7\n",
         csvPath + QStringLiteral(":3:")},
        {"a row short of a field", "acquisition,serial,wavelength_nm,counts\n1,A,200.0,5\n\n1,A,200.1\n",
         csvPath + QStringLiteral(":4:")},
        {"a header and nothing else", "serial,wavelength_nm,counts\n", csvPath + QStringLiteral(":2:")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(csvPath, c.text);
        const ProgramRun run = runAnalyse({QStringLiteral("--instruments"), dir.path(), csvPath});
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.err.contains(c.where)) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }

    // A broken instrument file is no default width: it is refused with its own line.
    writeFile(csvPath, "serial,wavelength_nm,counts\nA,200.0,5\n");
    const QString broken = dir.filePath(QStringLiteral("instrument_2411002.txt"));
    writeFile(broken, "fwhm_nm = 0.25\nrange_nm = 400 six hundred\n");
    const ProgramRun run = runAnalyse({QStringLiteral("--instruments"), dir.path(), csvPath});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(broken) && run.err.contains(QStringLiteral("line 2"))) << run.err.toStdString();
}

class OradelAnalyseStoredRun : public HistoryTest
{
};

// A stored run, one acquisition with the spectrometers' own spectra kept and one with only the
// combined spectrum: one JSON object per acquisition, each analysed again.
TEST_F(OradelAnalyseStoredRun, OneObjectPerAcquisition)
{
    StoredRun run;
    run.collections = 2;
    for (int index = 1; index <= 2; ++index) {
        StoredAcquisition acquisition;
        acquisition.measureIndex = index;
        acquisition.angle = 0.5 * index;
        SpectrumAlgorithm::RawAcquisitions raw(1);
        int key = 0;
        for (const auto &[serial, points] : channelSpectra(700 + 10 * unsigned(index))) {
            acquisition.serials << QString::fromStdString(serial);
            StoredRaw stored{QString::fromStdString(serial), {}, {}};
            for (const auto &[nm, counts] : points) {
                stored.wavelengths.push_back(nm);
                stored.intensities.push_back(counts);
            }
            raw[0][key++] = points;
            if (index == 1)
                acquisition.raw.append(stored);
        }
        for (const auto &[nm, counts] : SpectrumAlgorithm().handleRawSpectrumList(raw)) {
            acquisition.wavelengths.push_back(nm);
            acquisition.intensities.push_back(counts);
        }
        run.acquisitions.append(acquisition);
    }
    storeRun(run);
    closeInspectDb();
    QTemporaryDir instruments;
    ASSERT_TRUE(instruments.isValid());
    writeInstrumentFiles(instruments.path());

    const ProgramRun result = runAnalyse({QStringLiteral("--database"), databasePath(), QStringLiteral("--run"),
                                   QString::number(run.measureId), QStringLiteral("--instruments"), instruments.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QStringList objects = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(objects.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject json = parseObject(objects[i]);
        EXPECT_EQ(json.value(QStringLiteral("measure_index")).toInt(), i + 1);
        EXPECT_NEAR(json.value(QStringLiteral("temperature_k")).toDouble(), 11000.0, 0.05 * 11000.0);
        EXPECT_NEAR(json.value(QStringLiteral("electron_density_cm3")).toDouble(), 1e17, 0.15e17);
        EXPECT_FALSE(json.value(QStringLiteral("composition")).toArray().isEmpty());
    }

    const ProgramRun missing = runAnalyse({QStringLiteral("--database"), databasePath(), QStringLiteral("--run"),
                                    QString::number(run.measureId + 100)});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_TRUE(missing.err.contains(databasePath())) << missing.err.toStdString();
}
