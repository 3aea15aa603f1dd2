// The angle-end CSV export on arbitrary rows of a real SQLite file: run rows and spectrum rows
// are built from the input and stored through the application's own connection, then the
// export writes a given run from a given spectrum row on. Input:
//   u8 flags (bits 1-2: how spectrum arrays are stored, see below; bit 0 unused),
//   i8 run id to export, u8 first spectrum row, u8 run-row count, per run row: i8 run id,
//   i8 collections, i32 delay, i32 integration, i32 stepping angle, i32 current angle;
//   then spectrum rows until the input ends: u8 spectrum row id, i8 run id, i8 acquisition
//   number, u8 storage of the two arrays (0: blob, 1: NULL, 2: text, per array in bits 0-1
//   and 2-3), and two u16-long blocks.
//
// Properties: the export of a run that has a row writes a file (and of one that has none,
// none, saying why); the file starts with the byte order mark and the header with one column
// per acquisition, every line has as many fields, starts with the run's five values, and
// there are as many lines as the wavelength column of one of the rows read has values; the
// export decodes exactly the rows of the run from the given row on.

#include "csvexport.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "measurementstore.h"
#include "sqliteutil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

using namespace oradel::storage;

namespace {

struct RunRow
{
    int id = 0;
    int collections = 0;
    int delay = 0;
    int integration = 0;
    int stepping = 0;
    int current = 0;
};

struct SpectrumRow
{
    int id = 0;
    int run = 0;
    int acquisition = 0;
    QVariant wavelengths;
    QVariant intensities;
};

QVariant storedArray(const std::vector<uint8_t> &bytes, unsigned how)
{
    const QByteArray raw(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
    switch (how & 3) {
    case 1:
        return QVariant(QVariant::ByteArray);
    case 2:
        return QString::fromLatin1(raw);
    default:
        return raw;
    }
}

// Never destroyed: the process ends with the fuzzer, and Qt's own exit handlers run first.
QCoreApplication *gApp = nullptr;
std::unique_ptr<QTemporaryDir> gWorkDir;

bool store(const std::vector<RunRow> &runs, const std::vector<SpectrumRow> &spectra)
{
    FUZZ_CHECK(SqliteUtil::beginTransaction());
    bool ok = SqliteUtil::Execute(QStringLiteral("DELETE FROM measure"), {}) &&
              SqliteUtil::Execute(QStringLiteral("DELETE FROM spectrometer"), {});
    for (const RunRow &r : runs)
        ok = ok && SqliteUtil::Execute(QStringLiteral("INSERT INTO measure VALUES (?, ?, ?, ?, ?, ?)"),
                                       {r.id, r.collections, r.delay, r.integration, r.stepping, r.current});
    for (const SpectrumRow &s : spectra)
        ok = ok && SqliteUtil::Execute(QStringLiteral("INSERT INTO spectrometer VALUES (?, ?, ?, ?, ?)"),
                                       {s.id, s.run, s.acquisition, s.wavelengths, s.intensities});
    FUZZ_CHECK(SqliteUtil::commitTransaction());
    return ok;
}

QList<QByteArray> splitLines(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    FUZZ_CHECK(!lines.isEmpty() && lines.last().isEmpty()); // every line ends with a newline
    lines.removeLast();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    static int appArgc = 1;
    static char *appArgv[] = {(*argv)[0], nullptr};
    // The export's read-back log lines are not wanted.
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    gApp = new QCoreApplication(appArgc, appArgv);
    gWorkDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/oradel-fuzz-csv-XXXXXX"));
    FUZZ_CHECK(gWorkDir->isValid());
    FUZZ_CHECK(QDir::setCurrent(gWorkDir->path()));
    FUZZ_CHECK(SqliteUtil::createConnection(gWorkDir->filePath(QStringLiteral("runs.db"))));
    // The file is thrown away: no sync per input.
    FUZZ_CHECK(SqliteUtil::Execute(QStringLiteral("PRAGMA synchronous=OFF"), {}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    oradel::fuzz::InputReader in(data, size);
    const uint8_t flags = in.u8();
    int runId = static_cast<int8_t>(in.u8());
    const int firstSpectrum = in.u8();
    std::vector<RunRow> runs(in.u8() % 5);
    for (RunRow &r : runs) {
        r.id = static_cast<int8_t>(in.u8());
        r.collections = static_cast<int8_t>(in.u8());
        r.delay = in.i32();
        r.integration = in.i32();
        r.stepping = in.i32();
        r.current = in.i32();
    }
    std::vector<SpectrumRow> spectra;
    while (!in.empty() && spectra.size() < 64) {
        SpectrumRow s;
        s.id = in.u8();
        s.run = static_cast<int8_t>(in.u8());
        s.acquisition = static_cast<int8_t>(in.u8());
        const uint8_t how = in.u8();
        s.wavelengths = storedArray(in.block(), how);
        s.intensities = storedArray(in.block(), how >> 2);
        spectra.push_back(std::move(s));
    }
    FUZZ_CHECK(store(runs, spectra));

    // The run's row: the first stored with its id.
    std::optional<RunRow> run;
    for (const RunRow &r : runs)
        if (!run && r.id == runId)
            run = r;
    // The rows the export reads, and the wavelength counts they carry.
    int rowsOfRun = 0;
    std::set<int> wavelengthCounts = {0};
    for (const SpectrumRow &s : spectra) {
        if (s.run != runId || s.id < firstSpectrum)
            continue;
        ++rowsOfRun;
        wavelengthCounts.insert(static_cast<int>(MeasurementStore::decodeDoubles(s.wavelengths.toByteArray()).size()));
    }

    const QDateTime now(QDate(2024, 3, 15), QTime(14, 25, 30));
    QString error;
    bool complete = false;
    const QString path = CsvExport::saveLocalStorage(runId, firstSpectrum, now, &error, &complete);
    if (!run) {
        FUZZ_CHECK(path.isEmpty());
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(!path.isEmpty());
    FUZZ_CHECK(error.isEmpty() && complete);
    // Only the finished file is left: the one its lines were written to first took its name.
    FUZZ_CHECK(QDir(QStringLiteral("csv")).entryList(QDir::Files | QDir::Hidden).size() == 1);
    FUZZ_CHECK(CsvExport::lastDecodedRowCount() == rowsOfRun);

    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    FUZZ_CHECK(QFile::remove(path)); // the next input's file takes the same name
    FUZZ_CHECK(bytes.startsWith("\xEF\xBB\xBF"));
    const QList<QByteArray> lines = splitLines(bytes.mid(3));
    QByteArray header = "collections,delayTime,integrationTime,steppingAngle,currentAngle,wavelength,";
    for (int j = 1; j <= run->collections; ++j)
        header += "intensity_" + QByteArray::number(j) + ',';
    FUZZ_CHECK(!lines.isEmpty() && lines[0] == header);
    FUZZ_CHECK(wavelengthCounts.count(lines.size() - 1) == 1);

    const QByteArray runValues = QByteArray::number(run->collections) + ',' + QByteArray::number(run->delay) + ',' +
                                 QByteArray::number(run->integration) + ',' + QByteArray::number(run->stepping) +
                                 ',' + QByteArray::number(run->current) + ',';
    const int fields = 6 + std::max(run->collections, 0);
    for (int i = 1; i < lines.size(); ++i) {
        FUZZ_CHECK(lines[i].startsWith(runValues));
        FUZZ_CHECK(lines[i].count(',') == fields - 1);
    }
    return 0;
}
