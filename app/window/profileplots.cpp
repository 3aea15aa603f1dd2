/*
 * Draws values and mean spectra across the angles of a run with Qwt. One half turns profile rows
 * into named series, with a function that picks the value wanted from each row; drawProfile then
 * gives each series a line, error bars and markers. The other half averages the spectra of an
 * angle map into wavelength columns and shows them as a spectrogram with a colour bar. Both
 * drawing functions first detach and delete what the plot held, so no pointer to an earlier plot
 * item may be kept across a call.
 */
#include "profileplots.h"

#include <qwt_color_map.h>
#include <qwt_interval_symbol.h>
#include <qwt_matrix_raster_data.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_intervalcurve.h>
#include <qwt_plot_spectrogram.h>
#include <qwt_scale_widget.h>
#include <qwt_symbol.h>

#include <algorithm>
#include <iterator>

namespace oradel::window {

using oradel::analysis::AngleProfileRow;
using oradel::analysis::ProfileValue;

namespace {

// Taken by series index; a ninth series starts again with the first colour.
const QColor kSeriesColours[] = {QColor(0xc0, 0x1c, 0x28), QColor(0x1c, 0x71, 0xd8), QColor(0x26, 0xa2, 0x69),
                                 QColor(0xe6, 0x61, 0x00), QColor(0x81, 0x3d, 0x9c), QColor(0x63, 0x45, 0x2c),
                                 QColor(0x98, 0x6a, 0x44), QColor(0x3d, 0x3d, 0x3d)};

// One series becomes four plot items: the joining line, the error bars, and the solid and the
// hollow markers. Once attached, the items belong to the plot.
void addSeries(QwtPlot *plot, const ProfileSeries &series, const QColor &colour)
{
    QVector<QPointF> solid, hollow, line;
    QVector<QwtIntervalSample> bars;
    for (const auto &[angle, value] : series.points) {
        // An angle without a mean gets no marker, and the line joins its neighbours directly.
        if (!value.mean)
            continue;
        line.append({angle, *value.mean});
        (value.flagged ? hollow : solid).append({angle, *value.mean});
        if (value.sd)
            bars.append(QwtIntervalSample(angle, *value.mean - *value.sd, *value.mean + *value.sd));
    }
    auto *curve = new QwtPlotCurve(series.name);
    curve->setPen(colour, 1.5);
    curve->setSamples(line);
    curve->attach(plot);
    auto *errors = new QwtPlotIntervalCurve(series.name);
    // Only the bar symbols are wanted, not the band that Qwt would draw between the lower and
    // upper values.
    errors->setStyle(QwtPlotIntervalCurve::NoCurve);
    auto *bar = new QwtIntervalSymbol(QwtIntervalSymbol::Bar);
    bar->setWidth(8);
    bar->setPen(QPen(colour, 1.2));
    errors->setSymbol(bar);
    errors->setSamples(bars);
    // Only the line curve stays in the legend, so a series is listed once.
    errors->setItemAttribute(QwtPlotItem::Legend, false);
    errors->attach(plot);
    // A Qwt curve has one symbol for all its points, so solid and hollow markers need a curve
    // each. They are attached after the line and drawn over it; the white fill then hides the line
    // inside a hollow marker.
    for (const bool flagged : {false, true}) {
        auto *points = new QwtPlotCurve(series.name);
        points->setStyle(QwtPlotCurve::NoCurve);
        points->setSymbol(new QwtSymbol(QwtSymbol::Ellipse, flagged ? QBrush(Qt::white) : QBrush(colour),
                                        QPen(colour, 1.5), QSize(7, 7)));
        points->setSamples(flagged ? hollow : solid);
        points->setItemAttribute(QwtPlotItem::Legend, false);
        points->attach(plot);
    }
}

// Makes a new map on each call because the spectrogram and the scale widget each take ownership of
// theirs; one shared map would be deleted twice.
QwtLinearColorMap *mapColours()
{
    auto *c = new QwtLinearColorMap(QColor(0x0b, 0x0b, 0x3b), QColor(0xff, 0xf5, 0xa0));
    c->addColorStop(0.25, QColor(0x4b, 0x1c, 0x8c));
    c->addColorStop(0.5, QColor(0xc0, 0x2c, 0x5c));
    c->addColorStop(0.75, QColor(0xf5, 0x8c, 0x1e));
    return c;
}

} // namespace

ProfileSeries profileSeries(const QString &name, const std::vector<AngleProfileRow> &rows,
                            const std::function<ProfileValue(const AngleProfileRow &)> &value)
{
    ProfileSeries s{name, {}};
    for (const AngleProfileRow &row : rows)
        s.points.emplace_back(row.angleDeg, value(row));
    return s;
}

std::vector<ProfileSeries> massFractionSeries(const std::vector<AngleProfileRow> &rows)
{
    // Collects the elements over all rows, so one found at a single angle still gets its series.
    QStringList elements;
    for (const AngleProfileRow &row : rows)
        for (const auto &fraction : row.massFraction)
            if (!elements.contains(fraction.first))
                elements << fraction.first;
    elements.sort();
    std::vector<ProfileSeries> series;
    for (const QString &element : elements)
        series.push_back(profileSeries(element, rows, [element](const AngleProfileRow &r) {
            // An element absent at this angle yields an empty value, which leaves a gap in the
            // markers.
            const auto found = r.massFraction.find(element);
            ProfileValue v = found != r.massFraction.end() ? found->second : ProfileValue{};
            // Mean and deviation take the same factor: 0.40 ± 0.03 becomes 40 ± 3.
            if (v.mean)
                v.mean = *v.mean * 100.0;
            if (v.sd)
                v.sd = *v.sd * 100.0;
            return v;
        }));
    return series;
}

std::vector<ProfileSeries> lineIntensitySeries(const std::vector<AngleProfileRow> &rows, const QStringList &lineNames)
{
    std::vector<ProfileSeries> series;
    for (int k = 0; k < lineNames.size(); ++k)
        series.push_back(profileSeries(lineNames[k], rows, [k](const AngleProfileRow &r) {
            // A row may hold fewer intensities than there are names; the rest count as empty.
            return size_t(k) < r.lineIntensity.size() ? r.lineIntensity[size_t(k)] : ProfileValue{};
        }));
    return series;
}

void drawProfile(QwtPlot *plot, const std::vector<ProfileSeries> &series)
{
    plot->detachItems(QwtPlotItem::Rtti_PlotItem, true);
    for (size_t k = 0; k < series.size(); ++k)
        addSeries(plot, series[k], kSeriesColours[k % std::size(kSeriesColours)]);
    plot->setAxisAutoScale(QwtPlot::xBottom);
    plot->setAxisAutoScale(QwtPlot::yLeft);
    plot->replot();
}

void drawAngleMap(QwtPlot *plot, const oradel::analysis::AngleMap &map, int columnLimit)
{
    plot->detachItems(QwtPlotItem::Rtti_PlotItem, true);
    // Checked after the old items are gone, so an empty map leaves an empty plot rather than the
    // previous picture.
    if (map.angles.empty() || map.wavelengths.size() < 2) {
        plot->replot();
        return;
    }

    // Indices are sorted instead of the angles themselves, which keeps each angle paired with its
    // spectrum.
    std::vector<size_t> order(map.angles.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(), [&map](size_t a, size_t b) { return map.angles[a] < map.angles[b]; });
    // At least two columns, and no more than there are wavelengths: a limit of 1500 with 900
    // points gives 900.
    const int columns = int(std::min<size_t>(size_t(std::max(columnLimit, 2)), map.wavelengths.size()));
    const double first = map.wavelengths.front(), last = map.wavelengths.back();
    QVector<double> values;
    values.reserve(int(order.size()) * columns);
    double highest = 0.0;
    for (size_t k : order) {
        std::vector<double> sum(size_t(columns), 0.0);
        std::vector<int> count(size_t(columns), 0);
        for (size_t p = 0; p < map.wavelengths.size(); ++p) {
            // From 200 to 1000 with 800 columns, 600.5 falls in column 400. The last wavelength
            // would give column 800, one too many, hence the min. The wavelengths must ascend,
            // since one below the first could give a negative column.
            const int c = std::min(columns - 1, int((map.wavelengths[p] - first) / (last - first) * columns));
            sum[size_t(c)] += map.intensities[k][p];
            ++count[size_t(c)];
        }
        for (int c = 0; c < columns; ++c) {
            // A column that no wavelength fell into is drawn as 0.
            const double v = count[size_t(c)] > 0 ? sum[size_t(c)] / count[size_t(c)] : 0.0;
            values.append(v);
            highest = std::max(highest, v);
        }
    }
    const double low = map.angles[order.front()], high = map.angles[order.back()];
    // Half a step is added beyond the outer angles so that their rows have full height: 0, 10 and
    // 20 span -5 to 25. A single angle gets a row one degree high.
    const double step = order.size() > 1 ? (high - low) / double(order.size() - 1) : 1.0;
    auto *data = new QwtMatrixRasterData();
    data->setValueMatrix(values, columns);
    data->setInterval(Qt::XAxis, QwtInterval(first, last));
    data->setInterval(Qt::YAxis, QwtInterval(low - step / 2, high + step / 2));
    // The upper bound is at least 1, so a map of zeros still has a colour range.
    data->setInterval(Qt::ZAxis, QwtInterval(0.0, std::max(highest, 1.0)));
    auto *spectrogram = new QwtPlotSpectrogram(QStringLiteral("波长 × 角度"));
    spectrogram->setData(data);
    spectrogram->setColorMap(mapColours());
    spectrogram->attach(plot);
    QwtScaleWidget *bar = plot->axisWidget(QwtPlot::yRight);
    bar->setColorBarEnabled(true);
    // The colour bar and its axis take the same interval as the data, or the numbers beside the
    // bar would not fit the colours.
    bar->setColorMap(data->interval(Qt::ZAxis), mapColours());
    plot->setAxisScale(QwtPlot::yRight, 0.0, std::max(highest, 1.0));
    plot->enableAxis(QwtPlot::yRight);
    plot->setAxisScale(QwtPlot::xBottom, first, last);
    plot->setAxisScale(QwtPlot::yLeft, low - step / 2, high + step / 2);
    plot->replot();
}

} // namespace oradel::window
