#include "runbrowser.h"

#include "sqliteutil.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <qwt_legend.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_magnifier.h>
#include <qwt_plot_panner.h>
#include <qwt_text.h>

#include <algorithm>

using namespace oradel::storage;

namespace oradel::window {

namespace {

QTableWidgetItem *cell(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

QString angleText(double angle) { return QString::number(angle, 'g', 6) + QStringLiteral("°"); }

// The angle of an acquisition, or its angle's number when the angle was not recorded.
QString angleLabel(const RunArchive::Acquisition &acquisition)
{
    return acquisition.angle ? angleText(*acquisition.angle)
                             : QStringLiteral("第%1组").arg(acquisition.angleNumber);
}

QString acquisitionLabel(const RunArchive::Acquisition &acquisition)
{
    return angleLabel(acquisition) + QStringLiteral(" 第%1次").arg(acquisition.numberAtAngle);
}

// Stored times are UTC; the operator reads local time.
QString localTime(const QString &iso)
{
    if (iso.isEmpty())
        return QStringLiteral("未记录");
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : iso;
}

QString anglesText(const RunArchive::Run &run)
{
    if (run.angleCount == 0)
        return QStringLiteral("0");
    if (run.angles.size() != run.angleCount)
        return QStringLiteral("%1 个（角度未记录）").arg(run.angleCount);
    if (run.angles.size() <= 5) {
        QStringList parts;
        for (const double angle : run.angles)
            parts << angleText(angle);
        return parts.join(QStringLiteral(", "));
    }
    return QStringLiteral("%1 … %2（%3 个）")
        .arg(angleText(run.angles.first()), angleText(run.angles.last()))
        .arg(run.angleCount);
}

QString optionalValue(const std::optional<double> &value, char format, int precision)
{
    return value ? QString::number(*value, format, precision) : QString();
}

// Distinct, readable on white; further curves take hues around the circle.
QColor curveColour(int index)
{
    static const QColor palette[] = {
        QColor(0xd6, 0x27, 0x28), QColor(0x1f, 0x77, 0xb4), QColor(0x2c, 0xa0, 0x2c), QColor(0xff, 0x7f, 0x0e),
        QColor(0x94, 0x67, 0xbd), QColor(0x8c, 0x56, 0x4b), QColor(0xe3, 0x77, 0xc2), QColor(0x17, 0xbe, 0xcf),
        QColor(0xbc, 0xbd, 0x22), QColor(0x7f, 0x7f, 0x7f),
    };
    constexpr int paletteSize = sizeof palette / sizeof palette[0];
    if (index < paletteSize)
        return palette[index];
    return QColor::fromHsv((index * 137) % 360, 200, 190);
}

enum RunColumn { RunId, RunDate, RunCollections, RunDelay, RunIntegration, RunStep, RunCurrentAngle, RunAngles, RunAcquisitions, RunColumnCount };
enum AcquisitionColumn {
    AcqAngle, AcqNumber, AcqStarted, AcqSerials, AcqPoints, AcqTemperature, AcqDensity, AcqColumnCount
};

} // namespace

QString RunBrowser::defaultDatabasePath()
{
    return QDir::current().filePath(SqliteUtil::databasePath());
}

RunBrowser::RunBrowser(const QString &databasePath, QWidget *parent)
    : QWidget(parent, Qt::Window),
      m_archive(std::make_unique<RunArchive>(databasePath)),
      m_chooseFolder(oradel::window::ExportDialogs::chooseFolderWithDialog)
{
    setObjectName(QStringLiteral("run_browser"));
    setWindowTitle(QStringLiteral("历史数据"));
    resize(1500, 850);

    m_runTable = new QTableWidget(0, RunColumnCount, this);
    m_runTable->setObjectName(QStringLiteral("tw_runs"));
    m_runTable->setHorizontalHeaderLabels({QStringLiteral("编号"), QStringLiteral("日期"), QStringLiteral("采集次数"),
                                           QStringLiteral("延时时间"), QStringLiteral("积分时间"),
                                           QStringLiteral("步进角度"), QStringLiteral("当前角度"),
                                           QStringLiteral("角度"), QStringLiteral("采集数")});
    m_acquisitionTable = new QTableWidget(0, AcqColumnCount, this);
    m_acquisitionTable->setObjectName(QStringLiteral("tw_acquisitions"));
    m_acquisitionTable->setHorizontalHeaderLabels({QStringLiteral("角度"), QStringLiteral("序号"),
                                                   QStringLiteral("开始时间"), QStringLiteral("光谱仪"),
                                                   QStringLiteral("点数"), QStringLiteral("电子温度/K"),
                                                   QStringLiteral("电子密度/cm⁻³")});
    for (QTableWidget *table : {m_runTable, m_acquisitionTable}) {
        table->verticalHeader()->setVisible(false);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        table->horizontalHeader()->setStretchLastSection(true);
        table->setStyleSheet(QStringLiteral("font: 16px;"));
    }
    m_runTable->setSelectionMode(QAbstractItemView::SingleSelection);
    // Several acquisitions selected are drawn over each other.
    m_acquisitionTable->setSelectionMode(QAbstractItemView::ExtendedSelection);

    m_refreshButton = new QPushButton(QStringLiteral("刷新"), this);
    m_refreshButton->setObjectName(QStringLiteral("but_refresh"));
    m_exportButton = new QPushButton(QStringLiteral("导出所选测量"), this);
    m_exportButton->setObjectName(QStringLiteral("but_export_run"));
    m_exportButton->setEnabled(false);
    m_rawCheck = new QCheckBox(QStringLiteral("显示各光谱仪原始光谱"), this);
    m_rawCheck->setObjectName(QStringLiteral("cb_raw_spectra"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("la_history_status"));
    for (QWidget *control : {static_cast<QWidget *>(m_refreshButton), static_cast<QWidget *>(m_exportButton),
                             static_cast<QWidget *>(m_rawCheck), static_cast<QWidget *>(m_status)})
        control->setStyleSheet(QStringLiteral("font: 18px;"));

    m_plot = new QwtPlot(this);
    m_plot->setObjectName(QStringLiteral("plot_history"));
    m_plot->setCanvasBackground(Qt::white);
    m_plot->setAxisTitle(QwtPlot::xBottom, QwtText(QStringLiteral("波长 [nm]")));
    m_plot->setAxisTitle(QwtPlot::yLeft, QwtText(QStringLiteral("强度")));
    m_plot->insertLegend(new QwtLegend(m_plot), QwtPlot::BottomLegend);
    auto *panner = new QwtPlotPanner(m_plot->canvas());
    panner->setMouseButton(Qt::LeftButton, Qt::NoModifier);
    new QwtPlotMagnifier(m_plot->canvas());

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_refreshButton);
    buttons->addWidget(m_exportButton);
    buttons->addStretch(1);
    auto *tables = new QSplitter(Qt::Vertical, this);
    tables->addWidget(m_runTable);
    tables->addWidget(m_acquisitionTable);
    auto *left = new QVBoxLayout;
    left->addLayout(buttons);
    left->addWidget(tables, 1);
    auto *right = new QVBoxLayout;
    right->addWidget(m_rawCheck);
    right->addWidget(m_plot, 1);
    right->addWidget(m_status);
    auto *layout = new QHBoxLayout(this);
    layout->addLayout(left, 2);
    layout->addLayout(right, 3);

    connect(m_refreshButton, &QPushButton::clicked, this, &RunBrowser::reload);
    connect(m_exportButton, &QPushButton::clicked, this, &RunBrowser::onExportClicked);
    connect(m_runTable, &QTableWidget::itemSelectionChanged, this, &RunBrowser::onRunSelectionChanged);
    connect(m_acquisitionTable, &QTableWidget::itemSelectionChanged, this,
            &RunBrowser::onAcquisitionSelectionChanged);
    connect(m_rawCheck, &QCheckBox::toggled, this, &RunBrowser::replot);

    reload();
}

RunBrowser::~RunBrowser() = default;

void RunBrowser::setFolderChooser(oradel::window::ExportDialogs::FolderChooser chooser) { m_chooseFolder = std::move(chooser); }

QString RunBrowser::statusText() const { return m_status->text(); }

void RunBrowser::setStatus(const QString &text) { m_status->setText(text); }

void RunBrowser::reload()
{
    qDebug() << "读取历史数据：" << m_archive->databasePath();
    const auto runs = m_archive->runs();
    if (!runs) {
        m_runs.clear();
        setStatus(QStringLiteral("无法读取数据库：") + m_archive->errorText());
    } else {
        m_runs = *runs;
        setStatus(QStringLiteral("共 %1 次测量").arg(m_runs.size()));
    }
    fillRunTable();
}

void RunBrowser::fillRunTable()
{
    const bool hadRun = m_haveShownRun;
    const qlonglong previous = m_shownRunId;
    {
        const QSignalBlocker blocker(m_runTable);
        m_runTable->clearSelection();
        m_runTable->setRowCount(m_runs.size());
        for (int row = 0; row < m_runs.size(); ++row) {
            const RunArchive::Run &run = m_runs[row];
            const QString texts[RunColumnCount] = {
                QString::number(run.measureId),      localTime(run.startedAt),
                QString::number(run.collectionsCount), QString::number(run.delayTime),
                QString::number(run.integrationTime), QString::number(run.rotationAngle) + QStringLiteral("°"),
                QString::number(run.currentAngle) + QStringLiteral("°"), anglesText(run),
                QString::number(run.acquisitionCount),
            };
            for (int column = 0; column < RunColumnCount; ++column)
                m_runTable->setItem(row, column, cell(texts[column]));
        }
    }
    int keep = -1;
    for (int row = 0; hadRun && row < m_runs.size() && keep < 0; ++row) {
        if (m_runs[row].measureId == previous)
            keep = row;
    }
    if (keep >= 0)
        m_runTable->selectRow(keep);
    else
        onRunSelectionChanged();
}

const RunArchive::Run *RunBrowser::selectedRun() const
{
    const QList<QTableWidgetItem *> items = m_runTable->selectedItems();
    if (items.isEmpty())
        return nullptr;
    const int row = items.first()->row();
    return row >= 0 && row < m_runs.size() ? &m_runs[row] : nullptr;
}

void RunBrowser::onRunSelectionChanged()
{
    const RunArchive::Run *run = selectedRun();
    m_exportButton->setEnabled(run != nullptr);
    m_haveShownRun = run != nullptr;
    m_shownRunId = run ? run->measureId : -1;
    loadAcquisitions();
}

void RunBrowser::loadAcquisitions()
{
    // Reading the same run again (刷新) keeps the acquisitions on the plot.
    QSet<qlonglong> keep;
    if (m_haveShownRun && m_acquisitionsRunId == m_shownRunId) {
        for (const QModelIndex &index : m_acquisitionTable->selectionModel()->selectedRows()) {
            if (index.row() < m_acquisitions.size())
                keep.insert(m_acquisitions[index.row()].rowId);
        }
    }
    m_acquisitionsRunId = m_haveShownRun ? m_shownRunId : -1;
    m_acquisitions.clear();
    if (const RunArchive::Run *run = selectedRun()) {
        const auto acquisitions = m_archive->acquisitions(run->measureId);
        if (acquisitions)
            m_acquisitions = *acquisitions;
        else
            setStatus(QStringLiteral("无法读取数据库：") + m_archive->errorText());
    }
    {
        const QSignalBlocker blocker(m_acquisitionTable);
        m_acquisitionTable->clearSelection();
        m_acquisitionTable->setRowCount(m_acquisitions.size());
        for (int row = 0; row < m_acquisitions.size(); ++row) {
            const RunArchive::Acquisition &acquisition = m_acquisitions[row];
            const QString texts[AcqColumnCount] = {
                angleLabel(acquisition),
                QString::number(acquisition.numberAtAngle),
                acquisition.startedAt.isEmpty() ? QString() : localTime(acquisition.startedAt),
                acquisition.serials.join(QStringLiteral(", ")),
                QString::number(acquisition.points),
                optionalValue(acquisition.temperatureK, 'f', 0),
                optionalValue(acquisition.electronDensityCm3, 'e', 3),
            };
            for (int column = 0; column < AcqColumnCount; ++column)
                m_acquisitionTable->setItem(row, column, cell(texts[column]));
            if (keep.contains(acquisition.rowId)) {
                m_acquisitionTable->selectionModel()->select(m_acquisitionTable->model()->index(row, 0),
                                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        }
    }
    replot();
}

void RunBrowser::onAcquisitionSelectionChanged() { replot(); }

void RunBrowser::replot()
{
    m_plot->detachItems(QwtPlotItem::Rtti_PlotCurve, true);

    QVector<int> rows;
    for (const QModelIndex &index : m_acquisitionTable->selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());

    int curves = 0;
    auto addCurve = [this, &curves](const QString &title, const std::vector<double> &x, const std::vector<double> &y) {
        auto *curve = new QwtPlotCurve(title);
        curve->setPen(QPen(curveColour(curves), 1));
        curve->setRenderHint(QwtPlotItem::RenderAntialiased, true);
        curve->setSamples(x.data(), y.data(), static_cast<int>(std::min(x.size(), y.size())));
        curve->attach(m_plot);
        ++curves;
    };

    const bool raw = m_rawCheck->isChecked();
    QString problem;
    for (const int row : rows) {
        if (row < 0 || row >= m_acquisitions.size())
            continue;
        const RunArchive::Acquisition &acquisition = m_acquisitions[row];
        if (raw) {
            const auto spectra = m_archive->rawSpectra(acquisition.spectrometerId);
            if (!spectra) {
                problem = QStringLiteral("无法读取数据库：") + m_archive->errorText();
                continue;
            }
            if (spectra->isEmpty())
                problem = QStringLiteral("所选采集没有保存原始光谱");
            for (const RunArchive::RawSpectrum &spectrum : *spectra)
                addCurve(acquisitionLabel(acquisition) + QStringLiteral(" ") + spectrum.serial, spectrum.wavelengths,
                         spectrum.intensities);
        } else {
            const auto spectrum = m_archive->spectrum(acquisition.rowId);
            if (!spectrum) {
                problem = QStringLiteral("无法读取数据库：") + m_archive->errorText();
                continue;
            }
            addCurve(acquisitionLabel(acquisition), spectrum->wavelengths, spectrum->intensities);
        }
    }
    if (!problem.isEmpty())
        setStatus(problem);
    else if (!rows.isEmpty())
        setStatus(QStringLiteral("显示 %1 条曲线").arg(curves));

    m_plot->setAxisAutoScale(QwtPlot::xBottom);
    m_plot->setAxisAutoScale(QwtPlot::yLeft);
    m_plot->replot();
}

void RunBrowser::onExportClicked()
{
    const RunArchive::Run *run = selectedRun();
    if (!run)
        return;
    const RunArchive::Run chosen = *run;
    oradel::window::ExportDialogs::exportRun(this, *m_archive, chosen, m_chooseFolder);
}

} // namespace oradel::window
