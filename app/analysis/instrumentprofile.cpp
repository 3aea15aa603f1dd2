/*
 * Reads the text files that describe each spectrometer and tells how their profiles share one
 * stitched spectrum. Text passes two stages, first its syntax and then the physical bounds; a
 * single file is returned or refused with a reason, while the folder reader skips a bad file and
 * goes on to the next. The remaining functions work on finished profiles: stitchPoints finds where
 * each one takes over, and interpolatedResponse reads its response curve. They rely on ascending
 * ranges and response rows, which isUsable checks.
 */
#include "instrumentprofile.h"

#include "atomicdata.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace oradel::analysis {

// A relative change of the points' spacing that marks where a stitched spectrum passes from one
// spectrometer to the next; single-precision wavelength tables jitter by some parts in 1e4.
constexpr double STITCH_SPACING_CHANGE = 0.02;
// What a spectrometer of this kind can be: an instrument width from a fine echelle's to a
// coarse survey grating's, and a range inside what silicon detectors and air optics see.
constexpr double MIN_FWHM_NM = 0.01;
constexpr double MAX_FWHM_NM = 5.0;
constexpr double MIN_RANGE_NM = 100.0;
constexpr double MAX_RANGE_NM = 1200.0;

double interpolatedResponse(const QVector<QPointF> &response, double wavelengthNm)
{
    // Both ends are dealt with first, so the search below lands strictly after the first row and
    // `right - 1` exists. With rows (400, 1.0) and (500, 2.0), 425 nm gives t = 0.25 and a
    // response of 1.25.
    if (response.isEmpty())
        return 1.0;
    if (wavelengthNm <= response.front().x())
        return response.front().y();
    if (wavelengthNm >= response.back().x())
        return response.back().y();
    const auto right = std::lower_bound(response.begin(), response.end(), wavelengthNm,
                                        [](const QPointF &p, double wl) { return p.x() < wl; });
    const auto left = right - 1;
    const double t = (wavelengthNm - left->x()) / (right->x() - left->x());
    return left->y() + t * (right->y() - left->y());
}

// Where each instrument profile (ordered by first wavelength) takes over from the one before
// it. Where two spectrometers' ranges overlap, the stitched spectrum holds the pixels of one up
// to some point and of the other beyond it, and the points' spacing changes there: the largest
// change of spacing within the overlap marks the switch. Spectrometers of one dispersion whose
// grids happen to join evenly show none; there the profile of the nearer range centre serves.
std::vector<double> stitchPoints(const Spectrum &spectrum, const QVector<InstrumentProfile> &instruments)
{
    std::vector<double> points;
    for (int k = 0; k < instruments.size(); ++k) {
        const InstrumentProfile &p = instruments[k];
        // Without an overlap a profile starts at its own first wavelength, so a gap between two
        // ranges stays with the earlier one.
        double from = p.firstNm;
        if (k > 0 && instruments[k - 1].lastNm > p.firstNm) {
            const InstrumentProfile &before = instruments[k - 1];
            const double overlapEnd = std::min(before.lastNm, p.lastNm);
            // The fallback is midway between the two range centres. Ranges 200-400 and 380-600
            // have centres 300 and 490, which gives 395, inside the overlap 380-400. The clamp
            // needs p.firstNm <= overlapEnd, which holds when each range is ascending.
            const double centres = 0.5 * (0.5 * (before.firstNm + before.lastNm) + 0.5 * (p.firstNm + p.lastNm));
            from = std::clamp(centres, p.firstNm, overlapEnd);
            // The limits keep i - 1 and i + 1 inside the spectrum, as each step compares the
            // spacing on both sides of a point.
            const int lo = std::max(spectrum.lowerIndex(p.firstNm), 1);
            const int hi = std::min(spectrum.upperIndex(overlapEnd), int(spectrum.x.size()) - 1);
            double largest = 0.0;
            for (int i = lo; i < hi; ++i) {
                const double spacing = spectrum.x[size_t(i + 1)] - spectrum.x[size_t(i)];
                const double previous = spectrum.x[size_t(i)] - spectrum.x[size_t(i - 1)];
                // Dividing by the larger spacing makes the measure the same from fine to coarse as
                // from coarse to fine: 0.05 to 0.06 nm is 0.01 / 0.06 = 0.17, well over the
                // threshold.
                const double change = std::fabs(spacing - previous) / std::max(spacing, previous);
                if (change > STITCH_SPACING_CHANGE && change > largest) {
                    largest = change;
                    from = spectrum.x[size_t(i)];
                }
            }
        }
        // One entry per profile in the order given, so that index k serves both lists.
        points.push_back(from);
    }
    return points;
}

bool isUsable(const InstrumentProfile &p)
{
    bool usable = std::isfinite(p.firstNm) && std::isfinite(p.lastNm) && p.firstNm < p.lastNm
                  && std::isfinite(p.fwhmNm) && p.fwhmNm > 0.0;
    for (const QPointF &point : p.response)
        usable = usable && std::isfinite(point.x()) && std::isfinite(point.y()) && point.y() > 0.0;
    // Two rows at one wavelength would make interpolatedResponse divide by zero, so equal values
    // are refused too.
    for (int i = 1; i < p.response.size(); ++i)
        usable = usable && p.response[i].x() > p.response[i - 1].x();
    return usable;
}

namespace {

// The file as written: its keys, numbers and order, nothing yet of physical sense.
std::optional<InstrumentProfile> readInstrumentText(const QString &name, const QString &text, QString *error)
{
    InstrumentProfile profile;
    profile.name = name;
    bool haveWidth = false;
    bool haveRange = false;
    // Returns std::nullopt so that a caller can report and leave in one statement; the text is
    // dropped when no `error` was passed.
    auto fail = [&](int number, const QString &why) {
        if (error)
            *error = QStringLiteral("line %1: %2").arg(number).arg(why);
        return std::nullopt;
    };
    const QStringList rows = text.split(QLatin1Char('\n'));
    for (int number = 1; number <= rows.size(); ++number) {
        QString row = rows.at(number - 1);
        // Cuts at the first '#', so a comment may also follow values on the same row.
        row = row.left(row.indexOf(QLatin1Char('#')) < 0 ? row.size() : row.indexOf(QLatin1Char('#'))).trimmed();
        if (row.isEmpty())
            continue;
        const int equals = row.indexOf(QLatin1Char('='));
        const QString key = equals < 0 ? QString() : row.left(equals).trimmed();
        // Without '=' the whole row is values. Spaces and commas both separate, so "400, 0.8" and
        // "400 0.8" each give two numbers.
        const QStringList values =
            (equals < 0 ? row : row.mid(equals + 1)).split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
        std::vector<double> numbers;
        for (const QString &value : values) {
            double number_ = 0.0;
            // One bad token refuses the whole file, whereas parseLineTable drops just the row.
            if (!parseField(value, number_))
                return fail(number, QStringLiteral("\"%1\" is not a number").arg(value));
            numbers.push_back(number_);
        }
        // A repeated fwhm_nm or range_nm row replaces the earlier one.
        if (key == QLatin1String("fwhm_nm")) {
            if (numbers.size() != 1 || !(numbers[0] > 0.0))
                return fail(number, QStringLiteral("fwhm_nm takes one positive width"));
            profile.fwhmNm = numbers[0];
            haveWidth = true;
        } else if (key == QLatin1String("range_nm")) {
            if (numbers.size() != 2 || !(numbers[0] > 0.0) || !(numbers[1] > numbers[0]))
                return fail(number, QStringLiteral("range_nm takes the first and last wavelength"));
            profile.firstNm = numbers[0];
            profile.lastNm = numbers[1];
            haveRange = true;
        } else if (key.isEmpty() && numbers.size() == 2) {
            // Response rows may stand before, between or after the keys; each must lie above the
            // last one stored.
            if (!(numbers[1] > 0.0) || (!profile.response.isEmpty() && !(numbers[0] > profile.response.back().x())))
                return fail(number, QStringLiteral("response rows need ascending wavelengths and positive values"));
            profile.response.append(QPointF(numbers[0], numbers[1]));
        } else {
            return fail(number, QStringLiteral("expected fwhm_nm = , range_nm = or a response row"));
        }
    }
    // A missing key has no line of its own, so the number of the last row is reported.
    if (!haveWidth || !haveRange)
        return fail(rows.size(), QStringLiteral("fwhm_nm and range_nm are both needed"));
    return profile;
}

} // namespace

QString physicalBoundsProblem(const InstrumentProfile &profile)
{
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well.
    if (!(profile.fwhmNm >= MIN_FWHM_NM && profile.fwhmNm <= MAX_FWHM_NM))
        return QStringLiteral("FWHM %1 nm 不在 %2–%3 nm 之内").arg(profile.fwhmNm).arg(MIN_FWHM_NM).arg(MAX_FWHM_NM);
    if (!(profile.firstNm >= MIN_RANGE_NM && profile.lastNm <= MAX_RANGE_NM && profile.firstNm < profile.lastNm))
        return QStringLiteral("波长范围 %1–%2 nm 不在 %3–%4 nm 之内")
            .arg(profile.firstNm)
            .arg(profile.lastNm)
            .arg(MIN_RANGE_NM)
            .arg(MAX_RANGE_NM);
    for (const QPointF &point : profile.response)
        if (!std::isfinite(point.x()) || !std::isfinite(point.y()) || !(point.y() > 0.0))
            return QStringLiteral("光谱响应 %1（%2 nm）不是有限的正数").arg(point.y()).arg(point.x());
    return QString();
}

std::optional<InstrumentProfile> parseInstrumentFile(const QString &name, const QString &text, QString *error)
{
    std::optional<InstrumentProfile> profile = readInstrumentText(name, text, error);
    if (!profile)
        return std::nullopt;
    const QString problem = physicalBoundsProblem(*profile);
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        return std::nullopt;
    }
    return profile;
}

QVector<InstrumentProfile> readInstrumentFolder(const QString &folder, QStringList *messages)
{
    QVector<InstrumentProfile> instruments;
    const QDir dir(folder);
    // Profiles come back in file name order, but stitchPoints expects them by first wavelength, so
    // sorting is up to the caller.
    const QStringList names = dir.entryList({QStringLiteral("instrument_*.txt")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        QString error;
        std::optional<InstrumentProfile> profile;
        QString outOfBounds;
        // If the file does not open, `profile` stays empty and the last branch below reports the
        // system's error text.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            error = file.errorString();
        else
            profile = readInstrumentText(name, QString::fromUtf8(file.readAll()), &error);
        // The bounds are checked here and not through parseInstrumentFile, so that an out-of-range
        // file gets a different message from an unreadable one.
        if (profile)
            outOfBounds = physicalBoundsProblem(*profile);
        if (profile && !outOfBounds.isEmpty()) {
            // Numbers that read well but no spectrometer has: the default width serves instead.
            if (messages)
                messages->append(QStringLiteral("仪器函数文件超出物理范围：%1，%2").arg(dir.filePath(name), outOfBounds));
        } else if (profile) {
            instruments.append(*profile);
            if (messages)
                messages->append(QStringLiteral("读取仪器函数文件：%1（%2–%3 nm，FWHM %4 nm，光谱响应 %5 点）")
                                     .arg(dir.filePath(name))
                                     .arg(profile->firstNm)
                                     .arg(profile->lastNm)
                                     .arg(profile->fwhmNm)
                                     .arg(profile->response.size()));
        } else if (messages) {
            messages->append(QStringLiteral("仪器函数文件无法使用：%1，%2").arg(dir.filePath(name), error));
        }
    }
    return instruments;
}

} // namespace oradel::analysis
