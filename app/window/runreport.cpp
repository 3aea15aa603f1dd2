#include "runreport.h"

#include <qwt_color_map.h>
#include <qwt_interval_symbol.h>
#include <qwt_legend.h>
#include <qwt_matrix_raster_data.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_intervalcurve.h>
#include <qwt_plot_renderer.h>
#include <qwt_plot_spectrogram.h>
#include <qwt_scale_widget.h>
#include <qwt_symbol.h>

#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

namespace oradel::window {

namespace {

using oradel::analysis::AngleProfileRow;
using oradel::analysis::ProfileValue;

const QColor kSeriesColours[] = {QColor(0xc0, 0x1c, 0x28), QColor(0x1c, 0x71, 0xd8), QColor(0x26, 0xa2, 0x69),
                                 QColor(0xe6, 0x61, 0x00), QColor(0x81, 0x3d, 0x9c), QColor(0x63, 0x45, 0x2c),
                                 QColor(0x98, 0x6a, 0x44), QColor(0x3d, 0x3d, 0x3d)};

struct Series
{
    QString name;
    std::vector<std::pair<double, ProfileValue>> points; // angle, value
};

// Mean as points joined by a line, mean ± sd as error bars; a value the analysis did not vouch
// for drawn hollow.
void addSeries(QwtPlot *plot, const Series &series, const QColor &colour)
{
    QVector<QPointF> solid, hollow, line;
    QVector<QwtIntervalSample> bars;
    for (const auto &[angle, value] : series.points) {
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
    auto *errors = new QwtPlotIntervalCurve();
    errors->setStyle(QwtPlotIntervalCurve::NoCurve);
    auto *bar = new QwtIntervalSymbol(QwtIntervalSymbol::Bar);
    bar->setWidth(8);
    bar->setPen(QPen(colour, 1.2));
    errors->setSymbol(bar);
    errors->setSamples(bars);
    errors->setItemAttribute(QwtPlotItem::Legend, false);
    errors->attach(plot);
    for (const bool flagged : {false, true}) {
        auto *points = new QwtPlotCurve();
        points->setStyle(QwtPlotCurve::NoCurve);
        points->setSymbol(new QwtSymbol(QwtSymbol::Ellipse, flagged ? QBrush(Qt::white) : QBrush(colour),
                                        QPen(colour, 1.5), QSize(7, 7)));
        points->setSamples(flagged ? hollow : solid);
        points->setItemAttribute(QwtPlotItem::Legend, false);
        points->attach(plot);
    }
}

QwtPlot *profilePlot(const QString &title, const QString &axisTitle, const std::vector<Series> &series)
{
    auto *plot = new QwtPlot();
    plot->setTitle(title);
    plot->setCanvasBackground(Qt::white);
    plot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("角度 [°]"));
    plot->setAxisTitle(QwtPlot::yLeft, axisTitle);
    for (size_t k = 0; k < series.size(); ++k)
        addSeries(plot, series[k], kSeriesColours[k % std::size(kSeriesColours)]);
    if (series.size() > 1)
        plot->insertLegend(new QwtLegend(), QwtPlot::RightLegend);
    plot->replot();
    return plot;
}

Series seriesOf(const QString &name, const std::vector<AngleProfileRow> &rows,
                const std::function<ProfileValue(const AngleProfileRow &)> &value)
{
    Series s{name, {}};
    for (const AngleProfileRow &row : rows)
        s.points.emplace_back(row.angleDeg, value(row));
    return s;
}

// The map's spectra on at most `columns` evenly spaced wavelengths (the mean of each bin),
// angles in ascending order, as the raster wants them.
QwtPlot *mapPlot(const oradel::analysis::AngleMap &map)
{
    auto *plot = new QwtPlot();
    plot->setTitle(QStringLiteral("波长 × 角度"));
    plot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("波长 [nm]"));
    plot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("角度 [°]"));
    plot->setAxisTitle(QwtPlot::yRight, QStringLiteral("强度 [counts]"));
    if (map.angles.empty() || map.wavelengths.size() < 2)
        return plot;

    std::vector<size_t> order(map.angles.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(), [&map](size_t a, size_t b) { return map.angles[a] < map.angles[b]; });
    const int columns = int(std::min<size_t>(1500, map.wavelengths.size()));
    const double first = map.wavelengths.front(), last = map.wavelengths.back();
    QVector<double> values;
    double highest = 0.0;
    for (size_t k : order) {
        std::vector<double> sum(size_t(columns), 0.0);
        std::vector<int> count(size_t(columns), 0);
        for (size_t p = 0; p < map.wavelengths.size(); ++p) {
            const int c = std::min(columns - 1, int((map.wavelengths[p] - first) / (last - first) * columns));
            sum[size_t(c)] += map.intensities[k][p];
            ++count[size_t(c)];
        }
        for (int c = 0; c < columns; ++c) {
            const double v = count[size_t(c)] > 0 ? sum[size_t(c)] / count[size_t(c)] : 0.0;
            values.append(v);
            highest = std::max(highest, v);
        }
    }
    const double low = map.angles[order.front()], high = map.angles[order.back()];
    const double step = order.size() > 1 ? (high - low) / double(order.size() - 1) : 1.0;
    auto *data = new QwtMatrixRasterData();
    data->setValueMatrix(values, columns);
    data->setInterval(Qt::XAxis, QwtInterval(first, last));
    data->setInterval(Qt::YAxis, QwtInterval(low - step / 2, high + step / 2));
    data->setInterval(Qt::ZAxis, QwtInterval(0.0, std::max(highest, 1.0)));
    auto colours = [] {
        auto *c = new QwtLinearColorMap(QColor(0x0b, 0x0b, 0x3b), QColor(0xff, 0xf5, 0xa0));
        c->addColorStop(0.25, QColor(0x4b, 0x1c, 0x8c));
        c->addColorStop(0.5, QColor(0xc0, 0x2c, 0x5c));
        c->addColorStop(0.75, QColor(0xf5, 0x8c, 0x1e));
        return c;
    };
    auto *spectrogram = new QwtPlotSpectrogram();
    spectrogram->setData(data);
    spectrogram->setColorMap(colours());
    spectrogram->attach(plot);
    QwtScaleWidget *bar = plot->axisWidget(QwtPlot::yRight);
    bar->setColorBarEnabled(true);
    bar->setColorMap(data->interval(Qt::ZAxis), colours());
    plot->setAxisScale(QwtPlot::yRight, 0.0, std::max(highest, 1.0));
    plot->enableAxis(QwtPlot::yRight);
    plot->setAxisScale(QwtPlot::xBottom, first, last);
    plot->setAxisScale(QwtPlot::yLeft, low - step / 2, high + step / 2);
    plot->replot();
    return plot;
}

QString valueText(const ProfileValue &v, int decimals, double scale = 1.0)
{
    if (!v.mean)
        return QStringLiteral("–");
    QString text = QString::number(*v.mean * scale, 'f', decimals);
    if (v.sd)
        text += QStringLiteral(" ± ") + QString::number(*v.sd * scale, 'f', decimals);
    return v.flagged ? text + QStringLiteral(" *") : text;
}

} // namespace

bool writeRunReportPdf(const QString &path, const RunReport &report, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    {
        QPdfWriter pdf(&file);
        pdf.setPageSize(QPageSize(QPageSize::A4));
        pdf.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        pdf.setResolution(150);
        pdf.setTitle(QStringLiteral("运行 %1").arg(report.measureId));
        QPainter painter(&pdf);
        const QRect page = painter.viewport();
        const int line = pdf.resolution() / 5;

        // Page 1: what the run was, and the per-angle table.
        QFont title = painter.font();
        title.setPointSize(16);
        title.setBold(true);
        QFont body = painter.font();
        body.setPointSize(9);
        painter.setFont(title);
        int y = line;
        painter.drawText(0, y, QStringLiteral("OradelLIBS 运行报告：运行 %1").arg(report.measureId));
        painter.setFont(body);
        y += line * 2;
        const QStringList facts = {
            QStringLiteral("数据库：%1").arg(report.databasePath),
            QStringLiteral("开始：%1    结束：%2").arg(report.startedAt.isEmpty() ? QStringLiteral("未记录") : report.startedAt,
                                                   report.finishedAt.isEmpty() ? QStringLiteral("未记录") : report.finishedAt),
            QStringLiteral("积分时长：%1 µs    采集次数：%2    步进角度：%3°")
                .arg(report.integrationTime)
                .arg(report.collectionsCount)
                .arg(report.rotationAngle),
            QStringLiteral("光谱仪：%1").arg(report.serials.isEmpty() ? QStringLiteral("无") : report.serials.join(QStringLiteral("，"))),
            report.outliersIncluded ? QStringLiteral("均值包含离群采集") : QStringLiteral("均值不含离群采集"),
            QStringLiteral("带 * 的值：分析未通过其检查（见程序的标记）"),
        };
        for (const QString &fact : facts) {
            painter.drawText(0, y, fact);
            y += line;
        }
        y += line;
        QStringList header = {QStringLiteral("角度/°"), QStringLiteral("采集"), QStringLiteral("离群"),
                              QStringLiteral("T/K"), QStringLiteral("nₑ/10¹⁷ cm⁻³")};
        QStringList elements;
        if (!report.rows.empty())
            for (const auto &fraction : report.rows.front().massFraction)
                elements << fraction.first;
        for (const QString &element : elements)
            header << element + QStringLiteral("/%");
        // Angle, acquisitions and outliers take a narrow column each, the values with their
        // deviations a wide one.
        const double units = 3 * 0.6 + (header.size() - 3) * 1.4;
        auto columnLeft = [&](int c) { return int(page.width() * (std::min(c, 3) * 0.6 + std::max(c - 3, 0) * 1.4) / units); };
        QFont table = body;
        table.setPointSize(header.size() > 9 ? 7 : 8);
        auto drawRow = [&](const QStringList &cells) {
            painter.setFont(table);
            for (int c = 0; c < cells.size(); ++c)
                painter.drawText(QRect(columnLeft(c), y - line, columnLeft(c + 1) - columnLeft(c) - 6, line),
                                 Qt::AlignLeft | Qt::AlignBottom, cells[c]);
            y += line;
        };
        drawRow(header);
        for (const AngleProfileRow &row : report.rows) {
            if (y > page.height() - line) {
                pdf.newPage();
                y = line;
                drawRow(header);
            }
            QStringList cells = {QString::number(row.angleDeg, 'g', 6), QString::number(row.acquisitions),
                                 QString::number(row.outliers), valueText(row.temperatureK, 0),
                                 valueText(row.electronDensityCm3, 3, 1e-17)};
            for (const QString &element : elements)
                cells << valueText(row.massFraction.at(element), 1, 100.0);
            drawRow(cells);
        }

        // Page 2: the profiles; page 3: the map.
        QwtPlotRenderer renderer;
        renderer.setDiscardFlag(QwtPlotRenderer::DiscardBackground);
        renderer.setDiscardFlag(QwtPlotRenderer::DiscardCanvasBackground);
        std::vector<Series> lines, fractions;
        for (size_t k = 0; k < size_t(report.lineNames.size()); ++k)
            lines.push_back(seriesOf(report.lineNames[int(k)], report.rows,
                                     [k](const AngleProfileRow &r) { return r.lineIntensity[k]; }));
        for (const QString &element : elements)
            fractions.push_back(seriesOf(element, report.rows, [element](const AngleProfileRow &r) {
                ProfileValue v = r.massFraction.at(element);
                if (v.mean)
                    v.mean = *v.mean * 100.0;
                if (v.sd)
                    v.sd = *v.sd * 100.0;
                return v;
            }));
        std::vector<QwtPlot *> plots = {
            profilePlot(QStringLiteral("电子温度"), QStringLiteral("T [K]"),
                        {seriesOf(QStringLiteral("T"), report.rows, [](const AngleProfileRow &r) { return r.temperatureK; })}),
            profilePlot(QStringLiteral("电子密度"), QStringLiteral("nₑ [cm⁻³]"),
                        {seriesOf(QStringLiteral("nₑ"), report.rows, [](const AngleProfileRow &r) { return r.electronDensityCm3; })}),
            profilePlot(QStringLiteral("谱线强度（局部基线以上的峰高）"), QStringLiteral("强度 [counts]"), lines),
            profilePlot(QStringLiteral("质量分数"), QStringLiteral("质量分数 [%]"), fractions),
        };
        pdf.newPage();
        const int plotHeight = page.height() / 4;
        for (size_t k = 0; k < plots.size(); ++k)
            renderer.render(plots[k], &painter, QRectF(0, double(k) * plotHeight, page.width(), plotHeight - line));
        pdf.newPage();
        QwtPlot *map = mapPlot(report.map);
        renderer.render(map, &painter, QRectF(0, 0, page.width(), page.height() / 2));
        plots.push_back(map);
        painter.end();
        for (QwtPlot *plot : plots)
            delete plot;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace oradel::window
