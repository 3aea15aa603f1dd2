#include "angleprofileview.h"

#include "profileplots.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include <qwt_legend.h>
#include <qwt_plot.h>
#include <qwt_text.h>

using oradel::analysis::AngleProfileRow;

namespace oradel::window {

namespace {

QwtPlot *makePlot(QWidget *parent, const QString &objectName, const QString &title, const QString &axisTitle,
                  bool legend)
{
    auto *plot = new QwtPlot(parent);
    plot->setObjectName(objectName);
    QwtText titleText(title);
    QFont font = titleText.font();
    font.setPixelSize(16);
    titleText.setFont(font);
    plot->setTitle(titleText);
    plot->setCanvasBackground(Qt::white);
    plot->setAxisTitle(QwtPlot::xBottom, QStringLiteral("角度 [°]"));
    plot->setAxisTitle(QwtPlot::yLeft, axisTitle);
    if (legend)
        plot->insertLegend(new QwtLegend(plot), QwtPlot::RightLegend);
    plot->setMinimumSize(150, 110);
    return plot;
}

} // namespace

AngleProfileView::AngleProfileView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("angle_profile"));
    m_linesEdit = new QLineEdit(this);
    m_linesEdit->setObjectName(QStringLiteral("le_profile_lines"));
    m_linesEdit->setPlaceholderText(QStringLiteral("Al:394.40,396.15;Ca:393.37"));
    m_linesEdit->setToolTip(QStringLiteral("谱线，与元素目标的写法相同：元素:谱线,谱线;元素:谱线（nm）"));
    m_outliersCheck = new QCheckBox(QStringLiteral("均值包含离群采集"), this);
    m_outliersCheck->setObjectName(QStringLiteral("cb_profile_outliers"));
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("la_profile_summary"));
    m_summary->setWordWrap(true);
    m_linesList = new QListWidget(this);
    m_linesList->setObjectName(QStringLiteral("lw_profile_lines"));
    m_linesList->setMaximumWidth(130);

    m_temperaturePlot = makePlot(this, QStringLiteral("plot_profile_temperature"), QStringLiteral("电子温度"),
                                 QStringLiteral("T [K]"), false);
    m_densityPlot = makePlot(this, QStringLiteral("plot_profile_density"), QStringLiteral("电子密度"),
                             QStringLiteral("nₑ [cm⁻³]"), false);
    m_linePlot = makePlot(this, QStringLiteral("plot_profile_lines"), QStringLiteral("谱线峰高（局部基线以上）"),
                          QStringLiteral("强度 [counts]"), true);
    m_fractionPlot = makePlot(this, QStringLiteral("plot_profile_fractions"), QStringLiteral("质量分数"),
                              QStringLiteral("质量分数 [%]"), true);

    auto *top = new QHBoxLayout;
    m_linesLabel = new QLabel(QStringLiteral("谱线："), this);
    top->addWidget(m_linesLabel);
    top->addWidget(m_linesEdit, 1);
    top->addWidget(m_outliersCheck);
    auto *plots = new QGridLayout;
    plots->addWidget(m_temperaturePlot, 0, 0);
    plots->addWidget(m_densityPlot, 0, 1);
    plots->addWidget(m_linePlot, 1, 0);
    plots->addWidget(m_fractionPlot, 1, 1);
    auto *middle = new QHBoxLayout;
    middle->addWidget(m_linesList);
    middle->addLayout(plots, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(middle, 1);
    layout->addWidget(m_summary);

    connect(m_linesEdit, &QLineEdit::editingFinished, this, &AngleProfileView::onLinesEdited);
    connect(m_linesList, &QListWidget::itemChanged, this, &AngleProfileView::recompute);
    connect(m_outliersCheck, &QCheckBox::toggled, this, &AngleProfileView::recompute);
    recompute();
}

AngleProfileView::~AngleProfileView() = default;

void AngleProfileView::setCompact(bool compact)
{
    for (QWidget *widget : {static_cast<QWidget *>(m_linesLabel), static_cast<QWidget *>(m_linesEdit),
                            static_cast<QWidget *>(m_linesList)})
        widget->setVisible(!compact);
    for (QwtPlot *plot : {m_linePlot, m_fractionPlot})
        plot->insertLegend(new QwtLegend(plot), compact ? QwtPlot::BottomLegend : QwtPlot::RightLegend);
    recompute();
}

void AngleProfileView::setLineTargets(const QString &text)
{
    m_linesEdit->setText(text);
    onLinesEdited();
}

void AngleProfileView::onLinesEdited()
{
    QString error;
    const auto lines = parseProfileLines(m_linesEdit->text(), &error);
    if (!lines) {
        m_summary->setText(QStringLiteral("谱线无法识别（%1），沿用之前的谱线").arg(error));
        return;
    }
    // A line ticked off stays off when the field is written again with it in.
    QStringList unticked;
    for (int i = 0; i < m_linesList->count(); ++i)
        if (m_linesList->item(i)->checkState() != Qt::Checked)
            unticked << m_linesList->item(i)->text();
    m_lines = *lines;
    {
        const QSignalBlocker blocker(m_linesList);
        m_linesList->clear();
        for (const NamedLine &line : m_lines) {
            auto *item = new QListWidgetItem(line.name, m_linesList);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
            item->setCheckState(unticked.contains(line.name) ? Qt::Unchecked : Qt::Checked);
        }
    }
    recompute();
}

void AngleProfileView::setSamples(std::shared_ptr<const std::vector<oradel::analysis::ProfileSample>> samples)
{
    m_samples = std::move(samples);
    recompute();
}

QVector<NamedLine> AngleProfileView::chosenLines() const
{
    QVector<NamedLine> chosen;
    for (int i = 0; i < m_linesList->count() && i < m_lines.size(); ++i)
        if (m_linesList->item(i)->checkState() == Qt::Checked)
            chosen.append(m_lines[i]);
    return chosen;
}

oradel::analysis::ProfileOptions AngleProfileView::options() const
{
    oradel::analysis::ProfileOptions options;
    options.includeOutliers = m_outliersCheck->isChecked();
    return options;
}

QString AngleProfileView::summaryText() const { return m_summary->text(); }

void AngleProfileView::recompute()
{
    const QVector<NamedLine> lines = chosenLines();
    std::vector<oradel::analysis::ProfileLine> profileLines;
    QStringList names;
    for (const NamedLine &line : lines) {
        profileLines.push_back(line.line);
        names << line.name;
    }
    m_rows = m_samples ? oradel::analysis::angleProfile(*m_samples, profileLines, options())
                       : std::vector<AngleProfileRow>{};

    drawProfile(m_temperaturePlot, {profileSeries(QStringLiteral("T"), m_rows,
                                                  [](const AngleProfileRow &r) { return r.temperatureK; })});
    drawProfile(m_densityPlot, {profileSeries(QStringLiteral("nₑ"), m_rows,
                                              [](const AngleProfileRow &r) { return r.electronDensityCm3; })});
    drawProfile(m_linePlot, lineIntensitySeries(m_rows, names));
    drawProfile(m_fractionPlot, massFractionSeries(m_rows));

    int acquisitions = 0;
    int outliers = 0;
    for (const AngleProfileRow &row : m_rows) {
        acquisitions += row.acquisitions;
        outliers += row.outliers;
    }
    if (m_rows.empty())
        m_summary->setText(QStringLiteral("没有可显示的角度"));
    else
        m_summary->setText(QStringLiteral("%1 个角度，%2 次采集，其中离群 %3 次（%4）；空心点：分析未通过其检查的值")
                               .arg(m_rows.size())
                               .arg(acquisitions)
                               .arg(outliers)
                               .arg(m_outliersCheck->isChecked() ? QStringLiteral("计入均值")
                                                                 : QStringLiteral("未计入均值")));
    emit profileChanged();
}

} // namespace oradel::window
