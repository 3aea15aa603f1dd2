/*
 * Draws a run's PDF through one painter: first the facts and the per-angle table as text, then the
 * profile plots on a page of their own, then the wavelength by angle map. The table moves a
 * vertical position that its row drawing and its page breaks share, while the plots are Qwt
 * widgets made only to be rendered and then deleted. Everything goes to a save file, so the
 * painter has to finish before the commit puts the document at its path.
 */
#include "runreport.h"

#include "profileplots.h"

#include <qwt_legend.h>
#include <qwt_plot.h>
#include <qwt_plot_renderer.h>

#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

#include <algorithm>

namespace oradel::window {

namespace {

using oradel::analysis::AngleProfileRow;
using oradel::analysis::ProfileValue;

// The caller owns the returned plot, which has no parent. A legend is added only from two series
// on.
QwtPlot *profilePlot(const QString &title, const QString &axisTitle, const std::vector<ProfileSeries> &series)
{
    auto *plot = new QwtPlot();
    plot->setTitle(title);
    plot->setCanvasBackground(Qt::white);
    plot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("角度 [°]"));
    plot->setAxisTitle(QwtPlot::yLeft, axisTitle);
    if (series.size() > 1)
        plot->insertLegend(new QwtLegend(), QwtPlot::RightLegend);
    drawProfile(plot, series);
    return plot;
}

QwtPlot *mapPlot(const oradel::analysis::AngleMap &map)
{
    auto *plot = new QwtPlot();
    plot->setTitle(QStringLiteral("波长 × 角度"));
    plot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("波长 [nm]"));
    plot->setAxisTitle(QwtPlot::yLeft, QStringLiteral("角度 [°]"));
    plot->setAxisTitle(QwtPlot::yRight, QStringLiteral("强度 [counts]"));
    drawAngleMap(plot, map);
    return plot;
}

// A missing mean gives a dash and no flag; a missing deviation gives the mean alone. Both share
// the scale: a density of 1.234e17 with deviation 5e15, scale 1e-17 and three decimals reads
// "1.234 ± 0.050", followed by " *" when flagged.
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

// The spectrometers with the calibration each had as the run began, where the run recorded it.
static QString spectrometersText(const RunReport &report)
{
    QStringList parts;
    for (const auto &calibration : report.calibrations)
        parts << QStringLiteral("%1（%2）").arg(calibration.first, calibration.second);
    // Serials without a calibration entry follow bare. With calibrations for A and B and serials B
    // and C the list reads A, B, C, so A shows even though it delivered nothing.
    for (const QString &serial : report.serials) {
        const bool listed = std::any_of(report.calibrations.begin(), report.calibrations.end(),
                                        [&serial](const auto &c) { return c.first == serial; });
        if (!listed)
            parts << serial;
    }
    return parts.isEmpty() ? QStringLiteral("无") : parts.join(QStringLiteral("，"));
}

bool writeRunReportPdf(const QString &path, const RunReport &report, QString *error)
{
    // The data goes to a temporary file until the commit, so returning early leaves a file already
    // at path as it was.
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
        // Read after page size, margins and resolution are set: the area inside the margins, in
        // pixels.
        const QRect page = painter.viewport();
        // A fifth of an inch: 150 / 5 = 30 pixels per line of text.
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
            QStringLiteral("样品名称：%1    备注：%2")
                .arg(report.sample.isEmpty() ? QStringLiteral("（无）") : report.sample,
                     report.note.isEmpty() ? QStringLiteral("（无）") : report.note),
            QStringLiteral("光谱仪：%1").arg(spectrometersText(report)),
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
        // The first row decides the element columns. Later rows are asked for the same elements
        // through at(), so each must hold them; without rows only the five fixed columns remain.
        QStringList elements;
        if (!report.rows.empty())
            for (const auto &fraction : report.rows.front().massFraction)
                elements << fraction.first;
        for (const QString &element : elements)
            header << element + QStringLiteral("/%");
        // Angle, acquisitions and outliers take a narrow column each, the values with their
        // deviations a wide one.
        const double units = 3 * 0.6 + (header.size() - 3) * 1.4;
        // With two elements there are seven columns and 3 × 0.6 + 4 × 1.4 = 7.4 units, so column 3
        // starts at 1.8 / 7.4 of the width. One past the last column gives the right edge, which
        // the last cell's width needs.
        auto columnLeft = [&](int c) { return int(page.width() * (std::min(c, 3) * 0.6 + std::max(c - 3, 0) * 1.4) / units); };
        QFont table = body;
        // Five or more elements bring the header past nine columns and take the smaller type.
        table.setPointSize(header.size() > 9 ? 7 : 8);
        // y is the bottom of the row being drawn and moves down one line afterwards; the 6 pixels
        // keep neighbouring cells apart.
        auto drawRow = [&](const QStringList &cells) {
            painter.setFont(table);
            for (int c = 0; c < cells.size(); ++c)
                painter.drawText(QRect(columnLeft(c), y - line, columnLeft(c + 1) - columnLeft(c) - 6, line),
                                 Qt::AlignLeft | Qt::AlignBottom, cells[c]);
            y += line;
        };
        drawRow(header);
        for (const AngleProfileRow &row : report.rows) {
            // Tested before the row is drawn. On a new page the header comes first and moves y on,
            // so the row lands below it.
            if (y > page.height() - line) {
                pdf.newPage();
                y = line;
                drawRow(header);
            }
            // The scales match the header's units: densities in 10¹⁷ cm⁻³, and fractions in
            // percent, so 0.125 reads "12.5".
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
        std::vector<QwtPlot *> plots = {
            profilePlot(QStringLiteral("电子温度"), QStringLiteral("T [K]"),
                        {profileSeries(QStringLiteral("T"), report.rows, [](const AngleProfileRow &r) { return r.temperatureK; })}),
            profilePlot(QStringLiteral("电子密度"), QStringLiteral("nₑ [cm⁻³]"),
                        {profileSeries(QStringLiteral("nₑ"), report.rows, [](const AngleProfileRow &r) { return r.electronDensityCm3; })}),
            profilePlot(QStringLiteral("谱线强度（局部基线以上的峰高）"), QStringLiteral("强度 [counts]"),
                        lineIntensitySeries(report.rows, report.lineNames)),
            profilePlot(QStringLiteral("质量分数"), QStringLiteral("质量分数 [%]"), massFractionSeries(report.rows)),
        };
        // A table that ran over several pages pushes the plots and the map further back.
        pdf.newPage();
        // Four plots share the height, each giving up one line as a gap to the next.
        const int plotHeight = page.height() / 4;
        for (size_t k = 0; k < plots.size(); ++k)
            renderer.render(plots[k], &painter, QRectF(0, double(k) * plotHeight, page.width(), plotHeight - line));
        pdf.newPage();
        QwtPlot *map = mapPlot(report.map);
        renderer.render(map, &painter, QRectF(0, 0, page.width(), page.height() / 2));
        // Added to the others so that the loop below deletes it too.
        plots.push_back(map);
        // Ending the painter completes the PDF in the file, which the commit after this scope
        // relies on.
        painter.end();
        for (QwtPlot *plot : plots)
            delete plot;
    }
    // The commit also fails when an earlier write did, so a disk that filled up while painting is
    // reported here.
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace oradel::window
