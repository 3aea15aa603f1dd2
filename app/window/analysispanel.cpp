#include "analysispanel.h"

#include <QDebug>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

QTableWidgetItem *cell(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

} // namespace

AnalysisPanel::AnalysisPanel(QWidget *plotArea, QWidget *plotHost) : QWidget(plotArea)
{
    setObjectName("analysis_panel");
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
    m_table = new QTableWidget(0, 5, this);
    m_table->setObjectName("tw_matched_lines");
    m_table->setHorizontalHeaderLabels({"元素", "目标/nm", "实测/nm", "强度", "FWHM/nm"});
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_darkButton = new QPushButton("采集暗背景", this);
    m_darkButton->setObjectName("but_dark_background");
    m_darkButton->setMinimumHeight(41);
    m_darkButton->setStyleSheet("font: 26px;");
    layout->addWidget(title);
    layout->addWidget(m_targetField);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_darkButton);

    connect(m_targetField, &QLineEdit::editingFinished, this, &AnalysisPanel::onEditingFinished);
}

void AnalysisPanel::setTargetText(const QString &text)
{
    m_accepted = text;
    m_targetField->setText(text);
}

void AnalysisPanel::onEditingFinished()
{
    const QString text = m_targetField->text();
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

void AnalysisPanel::showPeaks(const QList<PeakFinder::PeakInfo> &peaks)
{
    m_table->setRowCount(0);
    for (const PeakFinder::PeakInfo &peak : peaks) {
        if (!peak.matched)
            continue;
        const int row = m_table->rowCount();
        m_table->insertRow(row);
        m_table->setItem(row, 0, cell(peak.element));
        m_table->setItem(row, 1, cell(QString::number(peak.targetWavelength, 'f', 2)));
        m_table->setItem(row, 2, cell(QString::number(peak.wavelength, 'f', 2)));
        m_table->setItem(row, 3, cell(QString::number(peak.intensity, 'f', 0)));
        m_table->setItem(row, 4, cell(QString::number(peak.fwhm, 'f', 3)));
    }
}

QString AnalysisPanel::targetTextProblem(const QString &text)
{
    const QString example = "（格式：元素:谱线,谱线;元素:谱线，例如 Al:394.40,396.15;Ca:393.37）";
    for (const QString &part : text.split(QLatin1Char(';'))) {
        if (part.trimmed().isEmpty())
            continue; // an empty part (a trailing ';') names nothing and the parser skips it
        const QStringList pieces = part.split(QLatin1Char(':'));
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
