/*
 * Builds a side panel in space taken from the plot and fills it with the results of an analysis.
 * Edited target text is checked first; only text that passes is kept in m_accepted and announced
 * by a signal, and showPeaks() reads it back to list the targets that fall in coverage gaps.
 * showPlasma() fills its own table and then writes the remark column of the rows showPeaks() left,
 * so for one spectrum showPeaks() has to run first.
 */
#include "analysispanel.h"

#include "coverage.h"
#include "plasmatext.h"

#include <QDebug>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

using namespace oradel::analysis;

namespace oradel::window {

namespace {

QTableWidgetItem *cell(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

// A value that failed a check, or is missing, is grey; the reason is its tool tip.
QTableWidgetItem *valueCell(const QString &text, const QString &problem)
{
    QTableWidgetItem *item = cell(text);
    if (!problem.isEmpty()) {
        item->setForeground(QBrush(Qt::gray));
        item->setToolTip(problem);
    }
    return item;
}

// Measured gives an empty text, which valueCell() takes as no problem. The switch has no default,
// so a compiler can warn when a new status lacks its text; the last return covers a value outside
// the enumeration.
QString densityStatusText(PlasmaAnalysis::DensityStatus status)
{
    switch (status) {
    case PlasmaAnalysis::DensityStatus::Measured:
        return {};
    case PlasmaAnalysis::DensityStatus::NoStarkData:
        return QStringLiteral("谱线表中密度谱线缺少Stark展宽数据");
    case PlasmaAnalysis::DensityStatus::LineOutOfRange:
        return QStringLiteral("光谱不包含密度谱线（Hα 656.28 nm）");
    case PlasmaAnalysis::DensityStatus::LineAbsent:
        return QStringLiteral("未检测到密度谱线（Hα 656.28 nm）");
    case PlasmaAnalysis::DensityStatus::LineSaturated:
        return QStringLiteral("密度谱线饱和或拟合未收敛");
    case PlasmaAnalysis::DensityStatus::NotResolved:
        return QStringLiteral("Stark展宽小于仪器展宽，无法分辨");
    case PlasmaAnalysis::DensityStatus::TooFaint:
        return QStringLiteral("密度谱线太弱，线宽无法可靠测量（不可测）");
    }
    return {};
}

} // namespace

AnalysisPanel::AnalysisPanel(QWidget *plotArea, QWidget *plotHost) : QWidget(plotArea)
{
    setObjectName("analysis_panel");
    // The rectangle is copied before the plot shrinks, because the panel is placed from the old
    // right edge. QRect::right() is x + width - 1, hence the + 1. With a host at x = 0, 1000 wide,
    // and a panel width of 300, the plot becomes 690 wide and the panel starts at 999 + 1 - 300 =
    // 700, which leaves a gap of 10. Both rectangles are in the parent's coordinates, so plotHost
    // has to be a child of plotArea.
    const QRect host = plotHost->geometry();
    plotHost->setGeometry(host.x(), host.y(), host.width() - PANEL_WIDTH - 10, host.height());
    setGeometry(host.right() + 1 - PANEL_WIDTH, host.y(), PANEL_WIDTH, host.height());

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *title = new QLabel("寻峰元素谱线", this);
    title->setStyleSheet("font-size: 22px");
    m_targetField = new QLineEdit(this);
    m_targetField->setObjectName("le_peak_targets");
    m_targetField->setStyleSheet("font: 18px;");
    m_targetField->setToolTip("元素:谱线,谱线;元素:谱线 （nm），例如 Al:394.40,396.15;Ca:393.37");
    m_table = new QTableWidget(0, 6, this);
    m_table->setObjectName("tw_matched_lines");
    m_table->setHorizontalHeaderLabels({"元素", "目标/nm", "实测/nm", "强度", "FWHM/nm", "备注"});
    m_table->verticalHeader()->setVisible(false);
    // Every column keeps the width its header and values need ("FWHM/nm" does not fit a sixth
    // of the panel); the remark takes what is left, and a narrow panel scrolls.
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_plasmaTable = new QTableWidget(0, 2, this);
    m_plasmaTable->setObjectName("tw_plasma_values");
    m_plasmaTable->setHorizontalHeaderLabels({"等离子体参数", "值"});
    m_plasmaTable->verticalHeader()->setVisible(false);
    m_plasmaTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_plasmaTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_plasmaTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_rangeLabel = new QLabel(this);
    m_rangeLabel->setObjectName("la_analysis_range");
    m_rangeLabel->setStyleSheet("font-size: 16px;");
    m_rangeLabel->setWordWrap(true);
    m_darkButton = new QPushButton("采集暗背景", this);
    m_darkButton->setObjectName("but_dark_background");
    m_darkButton->setMinimumHeight(41);
    m_darkButton->setStyleSheet("font: 26px;");
    layout->addWidget(title);
    layout->addWidget(m_targetField);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_rangeLabel);
    layout->addWidget(m_plasmaTable, 1);
    layout->addWidget(m_darkButton);

    connect(m_targetField, &QLineEdit::editingFinished, this, &AnalysisPanel::onEditingFinished);
}

// Takes the text as already good: it is neither checked nor announced by targetTextAccepted.
// Setting m_accepted as well keeps a later editingFinished on the same text from counting as a
// change.
void AnalysisPanel::setTargetText(const QString &text)
{
    m_accepted = text;
    m_targetField->setText(text);
}

void AnalysisPanel::onEditingFinished()
{
    const QString text = m_targetField->text();
    // editingFinished comes on Enter and also when the field loses focus. The message box below
    // takes the focus, so without m_warning the same bad text could open a second box from inside
    // the first. Leaving the field unchanged emits nothing.
    if (m_warning || text == m_accepted)
        return;
    const QString problem = targetTextProblem(text);
    if (!problem.isEmpty()) {
        m_warning = true;
        QMessageBox::warning(window(), "警告", problem, QMessageBox::Ok);
        m_warning = false;
        // The last good targets stay in force and in view.
        m_targetField->setText(m_accepted);
        return;
    }
    m_accepted = text;
    qDebug().noquote() << "寻峰元素谱线已更新：" << text;
    emit targetTextAccepted(text);
}

// Lists the matched peaks first, then a grey row for each accepted target inside a gap. With a gap
// from 390 to 395 and the targets Al:394.40,396.15, the line at 396.15 gets a row only if a peak
// matched it, while 394.40 is always listed as not covered. A covered target without a peak gets
// no row.
void AnalysisPanel::showPeaks(const QList<PeakFinder::PeakInfo> &peaks, const QVector<Interval> &gaps)
{
    m_table->setRowCount(0);
    for (const PeakFinder::PeakInfo &peak : peaks) {
        // The target's wavelength decides, not the measured one, so this test and the one in the
        // loop over the targets agree and no target is listed both as measured and as not covered.
        if (!peak.matched || withinAny(peak.targetWavelength, gaps))
            continue;
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        m_table->setItem(row, 0, cell(peak.element));
        m_table->setItem(row, 1, cell(QString::number(peak.targetWavelength, 'f', 2)));
        m_table->setItem(row, 2, cell(QString::number(peak.wavelength, 'f', 2)));
        m_table->setItem(row, 3, cell(QString::number(peak.intensity, 'f', 0)));
        m_table->setItem(row, 4, cell(QString::number(peak.fwhm, 'f', 3)));
    }
    const QString why = QStringLiteral("没有光谱仪覆盖该波长（未覆盖 %1）").arg(rangesText(gaps));
    // Parsed from the accepted text and not from the field, which may hold a half-typed entry.
    for (const PeakFinder::ElementTarget &target : PeakFinder::parseElementTargets(m_accepted)) {
        for (double wavelength : target.wavelengths) {
            if (!withinAny(wavelength, gaps))
                continue;
            const int row = m_table->rowCount();
            m_table->insertRow(row);
            m_table->setItem(row, 0, valueCell(target.element, why));
            m_table->setItem(row, 1, valueCell(QString::number(wavelength, 'f', 2), why));
            m_table->setItem(row, 2, valueCell(QStringLiteral("未覆盖"), why));
            m_table->setItem(row, 3, valueCell(QString(), why));
            m_table->setItem(row, 4, valueCell(QString(), why));
            m_table->setItem(row, 5, valueCell(QString(), why));
        }
    }
}

void AnalysisPanel::showAnalysedRange(const QVector<Interval> &analysed, const QVector<Interval> &gaps)
{
    QString text = QStringLiteral("分析范围：%1").arg(analysed.isEmpty() ? PlasmaText::NO_VALUE : rangesText(analysed));
    if (!gaps.isEmpty())
        text += QStringLiteral("（未覆盖 %1）").arg(rangesText(gaps));
    m_rangeLabel->setText(text);
    m_rangeLabel->setToolTip(gaps.isEmpty() ? QString()
                                            : QStringLiteral("缺少光谱仪：%1 无光谱，温度、密度与成分只基于分析范围内的谱线")
                                                  .arg(rangesText(gaps)));
    // A style sheet replaces the one before it, so the font size is repeated in both cases; the
    // plain one also takes the warning colour away once the gaps are gone.
    m_rangeLabel->setStyleSheet(gaps.isEmpty() ? QStringLiteral("font-size: 16px;")
                                               : QStringLiteral("font-size: 16px; color: #b45309;"));
}

// Returns the first problem found, or an empty string when the text can be used. Empty text passes
// and means no targets. "Al:394.40,396.15;" passes too, but "Al:394.40,;" does not, because the
// empty piece after the comma is no number.
QString AnalysisPanel::targetTextProblem(const QString &text)
{
    const QString example = "（格式：元素:谱线,谱线;元素:谱线，例如 Al:394.40,396.15;Ca:393.37）";
    for (const QString &part : text.split(QLatin1Char(';'))) {
        if (part.trimmed().isEmpty())
            continue; // an empty part (a trailing ';') names nothing and the parser skips it
        const QStringList pieces = part.split(QLatin1Char(':'));
        // Two pieces mean exactly one colon: "Al" gives one piece and "Al:394.40:396.15" three.
        // Only the ASCII colon separates, so an entry typed with a full-width one is rejected here
        // as well.
        if (pieces.size() != 2)
            return QString("无法解析“%1”：元素与谱线之间需要恰好一个冒号%2").arg(part.trimmed(), example);
        if (pieces.at(0).trimmed().isEmpty())
            return QString("无法解析“%1”：缺少元素名称%2").arg(part.trimmed(), example);
        for (const QString &line : pieces.at(1).split(QLatin1Char(','))) {
            bool ok = false;
            const double value = line.toDouble(&ok);
            // The parser reads anything else as 0 nm, a line no spectrum has.
            if (!ok || !std::isfinite(value) || value <= 0)
                return QString("无法解析“%1”：“%2”不是正的波长（nm）%3")
                    .arg(part.trimmed(), line.trimmed(), example);
        }
    }
    return {};
}

// Gives one line of text for each set bit that is known here, and an empty string for no flags,
// which leaves the value in its normal colour. A flag added to PlasmaAnalysis needs its own
// branch: without one, a value carrying only that flag would look as if it had passed.
QString AnalysisPanel::flagReasons(unsigned flags)
{
    QStringList reasons;
    if (flags & PlasmaAnalysis::McWhirterNotMet)
        reasons << QStringLiteral("不满足McWhirter判据：电子密度低于局部热平衡所需的下限");
    if (flags & PlasmaAnalysis::LargeUncertainty)
        reasons << QStringLiteral("不确定度过大");
    if (flags & PlasmaAnalysis::AssumedDensity)
        reasons << QStringLiteral("未测得电子密度，Saha项按假定的电子密度计算");
    if (flags & PlasmaAnalysis::SmallEnergySpan)
        reasons << QStringLiteral("所用谱线上能级跨度不足 2 eV");
    if (flags & PlasmaAnalysis::FewLines)
        reasons << QStringLiteral("仅由一条谱线得出");
    if (flags & PlasmaAnalysis::CorrectedOnly)
        reasons << QStringLiteral("仅有经自吸收校正的谱线");
    if (flags & PlasmaAnalysis::NotQuantified)
        reasons << QStringLiteral("找到谱线但未能定量，其他元素的含量未计入该元素");
    if (flags & PlasmaAnalysis::Interference)
        reasons << QStringLiteral("谱线与其他元素的谱线重叠，或该元素较强的谱线未出现");
    if (flags & PlasmaAnalysis::TemperatureUnsure)
        reasons << QStringLiteral("所依据的电子温度未通过检查");
    if (flags & PlasmaAnalysis::ThickLines)
        reasons << QStringLiteral("光学厚的谱线已剔除或校正");
    if (flags & PlasmaAnalysis::LargeScatter)
        reasons << QStringLiteral("谱线之间的离散超出其误差");
    return reasons.join(QLatin1Char('\n'));
}

void AnalysisPanel::showPlasma(const PlasmaAnalysis::Result &result)
{
    m_plasmaTable->setRowCount(0);
    // The table takes ownership of both items, so each call needs a newly made value cell.
    auto addRow = [&](const QString &name, QTableWidgetItem *value) {
        const int row = m_plasmaTable->rowCount();
        m_plasmaTable->insertRow(row);
        m_plasmaTable->setItem(row, 0, cell(name));
        m_plasmaTable->setItem(row, 1, value);
    };
    // A missing temperature has no flags worth showing and gets a fixed reason; a present one is
    // grey only if a flag is set. The density below follows the same pattern, with its status as
    // the reason when it is missing.
    QString temperatureProblem = result.temperatureK ? flagReasons(result.temperatureFlags)
                                                     : QStringLiteral("没有足够的谱线构成Saha-Boltzmann图");
    QString temperature = PlasmaText::temperatureText(result);
    if (result.temperatureK && !result.temperatureElement.isEmpty())
        temperature += QStringLiteral("（%1）").arg(result.temperatureElement);
    addRow(QStringLiteral("电子温度"), valueCell(temperature, temperatureProblem));
    const QString densityProblem = result.electronDensityCm3 ? flagReasons(result.densityFlags)
                                                             : densityStatusText(result.densityStatus);
    addRow(QStringLiteral("电子密度"), valueCell(PlasmaText::densityWithErrorText(result), densityProblem));
    QString verdict = PlasmaText::NO_VALUE;
    QString verdictProblem = QStringLiteral("需要温度与电子密度");
    // This asks whether there is a verdict, not whether the criterion is met; the value itself is
    // read with the asterisk. No verdict keeps the placeholder and its reason, a failed one is
    // shown with its lower limit and greyed, and a met one has no tool tip.
    if (result.mcWhirterMet) {
        verdict = QStringLiteral("%1（下限 %2 cm\u207b\u00b3）")
                      .arg(*result.mcWhirterMet ? QStringLiteral("满足") : QStringLiteral("不满足"),
                           PlasmaText::formatScientific(result.mcWhirterMinimumCm3.value_or(0.0), 2));
        verdictProblem = *result.mcWhirterMet ? QString() : flagReasons(PlasmaAnalysis::McWhirterNotMet);
    }
    addRow(QStringLiteral("McWhirter判据"), valueCell(verdict, verdictProblem));
    // Each fraction carries its own checks (its lines, the temperature and density behind it).
    for (const PlasmaAnalysis::ElementFraction &f : result.composition)
        addRow(QStringLiteral("%1 质量分数").arg(f.element),
               valueCell(PlasmaText::compositionText(f), flagReasons(f.flags)));

    // Self-absorbed lines: marked where the matched-lines table lists them.
    for (int row = 0; row < m_table->rowCount(); ++row) {
        // The text in column 2 is the only mark of a gap row, so it has to stay the same as the
        // one showPeaks() writes. Skipping these rows keeps the gap's reason on their remark
        // cells. The items are used without a null check, which relies on showPeaks() filling
        // columns 0 to 4 of every row.
        if (m_table->item(row, 2)->text() == QStringLiteral("未覆盖"))
            continue;
        const QString element = m_table->item(row, 0)->text();
        // Read back from the cell, where the wavelength was rounded to two decimals and can be off
        // by 0.005 nm. The tolerance of 0.05 nm below absorbs that: 394.4012 is shown as 394.40
        // and still matches, while 396.15 is 1.75 away and does not.
        const double target = m_table->item(row, 1)->text().toDouble();
        QString note;
        QString why;
        for (const PlasmaAnalysis::FoundLine &line : result.lines) {
            if (line.line.element != element || std::fabs(line.line.wavelengthNm - target) > 0.05)
                continue;
            // Self-absorption is reported ahead of a fit that did not converge when a line has
            // both. The loop goes on after a match, so of several lines within the tolerance the
            // last one with a remark decides.
            if (line.selfAbsorbed) {
                note = QStringLiteral("自吸收");
                why = QStringLiteral("强度比或Saha-Boltzmann图显示该线自吸收，未用于温度与成分");
            } else if (!line.fitConverged) {
                note = QStringLiteral("拟合未收敛");
                why = QStringLiteral("该线所在拟合窗口的拟合未收敛，未使用");
            }
        }
        QTableWidgetItem *item = valueCell(note, why);
        // Set even when the note is empty, so a remark from an earlier result is cleared; the
        // table deletes the item it replaces.
        m_table->setItem(row, 5, item);
    }
}

// The folder is read at the first call and the result kept, so while it is held later calls
// neither read nor log again. The reference points into this panel and must not outlive it.
const PlasmaAnalysis::Settings &AnalysisPanel::plasmaSettings()
{
    if (!m_plasmaSettings) {
        QStringList messages;
        m_plasmaSettings = PlasmaAnalysis::settingsFromFolder(QStringLiteral("wavelength_calibrated_files"), &messages);
        for (const QString &message : messages)
            qDebug().noquote() << message;
    }
    return *m_plasmaSettings;
}

} // namespace oradel::window
