/*
 * Shows the stored runs of a database, the acquisitions of the selected runs, and their spectra,
 * angle profile and angle map. Control runs downwards: reload() fills the run table, the run
 * selection fills the acquisition table, and the acquisition selection draws the curves. The
 * profile and map share one set of samples, read for a single selected run when a tab or a report
 * needs it, and the outlier marks come from that set. Each stage keeps its own problem text, and
 * updateStatus() picks the one to show.
 */
#include "runbrowser.h"

#include "anglemapview.h"
#include "angleprofileview.h"
#include "runreport.h"
#include "spectrumplot.h"
#include "sqliteutil.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <qwt_legend.h>

#include <algorithm>

using namespace oradel::storage;

namespace oradel::window {

namespace {

// The flags leave out editing, so the text can be selected but not changed. The table that
// receives the item owns it.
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
    // A text that does not parse as a time is shown as it was stored.
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : iso;
}

QString anglesText(const RunArchive::Run &run)
{
    if (run.angleCount == 0)
        return QStringLiteral("0");
    // With fewer angles on record than the run counted, a list would mislead, so only the count is
    // given.
    if (run.angles.size() != run.angleCount)
        return QStringLiteral("%1 个（角度未记录）").arg(run.angleCount);
    // Up to five angles are listed one by one; seven from 0 to 60 would read "0° … 60°（7 个）".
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
    // An absent value leaves the cell blank, so it can't be taken for a measured 0.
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
    // Steps of 137 degrees put neighbouring curves far apart on the circle: index 10 gets hue 290
    // and index 11 hue 67.
    return QColor::fromHsv((index * 137) % 360, 200, 190);
}

// The order is the column order. The header labels and the array of texts in fillRunTable() are
// matched to it by position, so a new column has to go into all three at the same place, before
// RunColumnCount.
enum RunColumn {
    RunId, RunDate, RunCollections, RunDelay, RunIntegration, RunStep, RunCurrentAngle, RunAngles, RunAcquisitions,
    RunSample, RunNote, RunColumnCount
};
// Matched by position to the header labels and to the texts in loadAcquisitions(), as with the run
// columns.
enum AcquisitionColumn {
    AcqAngle, AcqNumber, AcqStarted, AcqSerials, AcqPoints, AcqTemperature, AcqDensity, AcqRun, AcqMarks, AcqColumnCount
};

// The values are tab indices and must follow the order of the addTab() calls in the constructor.
enum Tab { SpectraTab, ProfileTab, MapTab };

const QString kOutlierMark = QStringLiteral("离群");

// The spectrometers of an acquisition whose spectrum reached full scale; nothing when none did
// or it was not recorded.
QString saturationMark(const RunArchive::Acquisition &acquisition)
{
    // Not recorded and recorded as none both give an empty text, so the table does not tell them
    // apart.
    if (!acquisition.saturatedSerials || acquisition.saturatedSerials->isEmpty())
        return QString();
    return QStringLiteral("饱和：") + acquisition.saturatedSerials->join(QStringLiteral(", "));
}

} // namespace

QString RunBrowser::defaultDatabasePath()
{
    // A relative database path is resolved against the working directory; an absolute one comes
    // back unchanged.
    return QDir::current().filePath(SqliteUtil::databasePath());
}

// Builds the widgets, lays them out, connects them and only then loads the runs. Qt::Window makes
// this a window of its own even with a parent, which still deletes it.
RunBrowser::RunBrowser(const QString &databasePath, QWidget *parent)
    : QWidget(parent, Qt::Window),
      m_archive(std::make_unique<RunArchive>(databasePath)),
      m_chooseFolder(oradel::window::ExportDialogs::chooseFolderWithDialog)
{
    setObjectName(QStringLiteral("run_browser"));
    setWindowTitle(QStringLiteral("历史数据"));

    m_runTable = new QTableWidget(0, RunColumnCount, this);
    m_runTable->setObjectName(QStringLiteral("tw_runs"));
    m_runTable->setHorizontalHeaderLabels({QStringLiteral("编号"), QStringLiteral("日期"), QStringLiteral("采集次数"),
                                           QStringLiteral("延时时间"), QStringLiteral("积分时间"),
                                           QStringLiteral("步进角度"), QStringLiteral("当前角度"),
                                           QStringLiteral("角度"), QStringLiteral("采集数"),
                                           QStringLiteral("样品名称"), QStringLiteral("备注")});
    m_acquisitionTable = new QTableWidget(0, AcqColumnCount, this);
    m_acquisitionTable->setObjectName(QStringLiteral("tw_acquisitions"));
    m_acquisitionTable->setHorizontalHeaderLabels({QStringLiteral("角度"), QStringLiteral("序号"),
                                                   QStringLiteral("开始时间"), QStringLiteral("光谱仪"),
                                                   QStringLiteral("点数"), QStringLiteral("电子温度/K"),
                                                   QStringLiteral("电子密度/cm⁻³"), QStringLiteral("测量编号"),
                                                   QStringLiteral("标记")});
    // Both tables are read-only and select whole rows, so a click on any cell picks its run or
    // acquisition.
    for (QTableWidget *table : {m_runTable, m_acquisitionTable}) {
        table->verticalHeader()->setVisible(false);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        table->horizontalHeader()->setStretchLastSection(true);
        table->setStyleSheet(QStringLiteral("font: 16px;"));
    }
    // Several runs selected list their acquisitions together, to overlay them; several
    // acquisitions selected are drawn over each other.
    m_runTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_acquisitionTable->setSelectionMode(QAbstractItemView::ExtendedSelection);

    m_refreshButton = new QPushButton(QStringLiteral("刷新"), this);
    m_refreshButton->setObjectName(QStringLiteral("but_refresh"));
    m_exportButton = new QPushButton(QStringLiteral("导出所选测量"), this);
    m_exportButton->setObjectName(QStringLiteral("but_export_run"));
    // Export and report work on exactly one run; onRunSelectionChanged() enables both buttons when
    // that holds.
    m_exportButton->setEnabled(false);
    m_reportButton = new QPushButton(QStringLiteral("生成报告"), this);
    m_reportButton->setObjectName(QStringLiteral("but_report"));
    m_reportButton->setEnabled(false);
    m_rawCheck = new QCheckBox(QStringLiteral("显示各光谱仪原始光谱"), this);
    m_rawCheck->setObjectName(QStringLiteral("cb_raw_spectra"));
    m_resetButton = new QPushButton(QStringLiteral("光谱重置"), this);
    m_resetButton->setObjectName(QStringLiteral("but_history_reset"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("la_history_status"));
    m_cursor = new QLabel(this);
    m_cursor->setObjectName(QStringLiteral("la_history_cursor"));
    // The casts give the list one element type, without which it could not be deduced.
    for (QWidget *control : {static_cast<QWidget *>(m_refreshButton), static_cast<QWidget *>(m_exportButton),
                             static_cast<QWidget *>(m_reportButton), static_cast<QWidget *>(m_rawCheck),
                             static_cast<QWidget *>(m_resetButton), static_cast<QWidget *>(m_status),
                             static_cast<QWidget *>(m_cursor)})
        control->setStyleSheet(QStringLiteral("font: 18px;"));

    m_plot = new SpectrumPlot(this);
    m_plot->setObjectName(QStringLiteral("plot_history"));
    m_plot->setCanvasBackground(Qt::white);
    // Small screens get a smaller plot rather than a window larger than the screen.
    m_plot->setMinimumSize(300, 200);
    m_plot->insertLegend(new QwtLegend(m_plot), QwtPlot::BottomLegend);
    connect(m_plot, &SpectrumPlot::cursorTextChanged, m_cursor, &QLabel::setText);
    connect(m_resetButton, &QPushButton::clicked, m_plot, &SpectrumPlot::resetView);

    m_profile = new AngleProfileView(this);
    m_map = new AngleMapView(this);

    auto *spectra = new QWidget(this);
    auto *spectraControls = new QHBoxLayout;
    spectraControls->addWidget(m_rawCheck);
    spectraControls->addStretch(1);
    spectraControls->addWidget(m_resetButton);
    auto *spectraLayout = new QVBoxLayout(spectra);
    spectraLayout->addLayout(spectraControls);
    spectraLayout->addWidget(m_plot, 1);
    spectraLayout->addWidget(m_cursor);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tab_history"));
    m_tabs->addTab(spectra, QStringLiteral("光谱"));
    m_tabs->addTab(m_profile, QStringLiteral("角度分布"));
    m_tabs->addTab(m_map, QStringLiteral("波长×角度"));

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_refreshButton);
    buttons->addWidget(m_exportButton);
    buttons->addWidget(m_reportButton);
    buttons->addStretch(1);
    auto *tables = new QSplitter(Qt::Vertical, this);
    tables->addWidget(m_runTable);
    tables->addWidget(m_acquisitionTable);
    auto *left = new QWidget(this);
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addLayout(buttons);
    leftLayout->addWidget(tables, 1);
    auto *split = new QSplitter(Qt::Horizontal, this);
    split->addWidget(left);
    split->addWidget(m_tabs);
    // Extra width is shared 2 to 3 between the tables and the tabs.
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(split, 1);
    layout->addWidget(m_status);

    connect(m_refreshButton, &QPushButton::clicked, this, &RunBrowser::reload);
    connect(m_exportButton, &QPushButton::clicked, this, &RunBrowser::onExportClicked);
    connect(m_reportButton, &QPushButton::clicked, this, &RunBrowser::onReportClicked);
    // Filling a table would set this signal off as well, so the filling code blocks it and calls
    // the follow-up itself, once.
    connect(m_runTable, &QTableWidget::itemSelectionChanged, this, &RunBrowser::onRunSelectionChanged);
    connect(m_acquisitionTable, &QTableWidget::itemSelectionChanged, this,
            &RunBrowser::onAcquisitionSelectionChanged);
    connect(m_rawCheck, &QCheckBox::toggled, this, &RunBrowser::replot);
    connect(m_tabs, &QTabWidget::currentChanged, this, &RunBrowser::onTabChanged);
    // The outlier marks depend on the rows of the profile, so they are set again when these
    // change.
    connect(m_profile, &AngleProfileView::profileChanged, this, &RunBrowser::markAcquisitions);
    // The outlier box belongs to the profile view, but the map has to follow it too. The pointer
    // passed shares ownership of the whole sample set while pointing at its vector, so the vector
    // lives as long as the map holds it.
    connect(m_profile->outliersCheck(), &QCheckBox::toggled, this, [this](bool include) {
        if (m_samples)
            m_map->setSamples({m_samples, &m_samples->samples}, include);
    });

    // Within the screen it opens on, whatever its size: the form's 1500 x 850 where it fits.
    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1500, 850);
    // At most nine tenths of the screen: on 1280 x 800 the window opens at 1152 x 720.
    const QSize size(std::min(1500, available.width() * 9 / 10), std::min(850, available.height() * 9 / 10));
    resize(size);
    move(available.center() - QPoint(size.width() / 2, size.height() / 2));

    // Last, because it fills the tables and reaches the plot, the tabs and the status label, which
    // must all exist by then.
    reload();
}

RunBrowser::~RunBrowser() = default;

// Replaces the folder dialog for both the export and the report.
void RunBrowser::setFolderChooser(oradel::window::ExportDialogs::FolderChooser chooser) { m_chooseFolder = std::move(chooser); }

void RunBrowser::setLineTargets(const QString &targets) { m_profile->setLineTargets(targets); }

QString RunBrowser::statusText() const { return m_status->text(); }

QString RunBrowser::cursorText() const { return m_cursor->text(); }

void RunBrowser::setStatus(const QString &text) { m_status->setText(text); }

// Shows the first problem in the order of the list: reading the runs, listing acquisitions,
// drawing, reading samples. Without a problem it gives the number of curves, or the number of runs
// when none is drawn.
void RunBrowser::updateStatus()
{
    for (const QString *problem : {&m_readProblem, &m_listProblem, &m_plotProblem, &m_sampleProblem}) {
        if (!problem->isEmpty()) {
            setStatus(*problem);
            return;
        }
    }
    if (m_curves > 0)
        setStatus(QStringLiteral("显示 %1 条曲线").arg(m_curves));
    else
        setStatus(QStringLiteral("共 %1 次测量").arg(m_runs.size()));
}

// Reads the runs again and rebuilds everything below them, with the selection kept where the runs
// still exist.
void RunBrowser::reload()
{
    qDebug() << "读取历史数据：" << m_archive->databasePath();
    const auto runs = m_archive->runs();
    if (!runs) {
        // After a failed read the old runs are dropped, so the table does not show rows that the
        // status says could not be read.
        m_runs.clear();
        m_readProblem = QStringLiteral("无法读取数据库：") + m_archive->errorText();
    } else {
        m_runs = *runs;
        m_readProblem.clear();
    }
    fillRunTable();
    updateStatus();
}

void RunBrowser::fillRunTable()
{
    // The selection is remembered by run id, since a run may stand in another row after the
    // reload.
    const QVector<qlonglong> previous = m_shownRunIds;
    {
        // Without the blocker, clearing and each restored row would set off
        // onRunSelectionChanged(), and with it another read of the acquisitions.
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
                QString::number(run.acquisitionCount), run.sample, run.note,
            };
            for (int column = 0; column < RunColumnCount; ++column)
                m_runTable->setItem(row, column, cell(texts[column]));
        }
        for (int row = 0; row < m_runs.size(); ++row) {
            // Select adds to the selection instead of replacing it, so several runs can be
            // restored one after the other.
            if (previous.contains(m_runs[row].measureId))
                m_runTable->selectionModel()->select(m_runTable->model()->index(row, 0),
                                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    // Called by hand because the signal was blocked; it also refreshes the acquisitions when the
    // same runs are selected again.
    onRunSelectionChanged();
}

// The pointers lead into m_runs and hold only until the next reload(); copy the run to keep it
// longer. The runs come in table order.
QVector<const RunArchive::Run *> RunBrowser::selectedRuns() const
{
    QVector<int> rows;
    for (const QModelIndex &index : m_runTable->selectionModel()->selectedRows())
        rows.append(index.row());
    // The selection model gives no fixed order, so the rows are sorted to keep the list
    // independent of the order of clicks.
    std::sort(rows.begin(), rows.end());
    QVector<const RunArchive::Run *> runs;
    for (const int row : rows)
        if (row >= 0 && row < m_runs.size())
            runs.append(&m_runs[row]);
    return runs;
}

const RunArchive::Run *RunBrowser::singleRun() const
{
    const QVector<const RunArchive::Run *> runs = selectedRuns();
    // Null for no run and for several, which is what switches off the export, the report and the
    // profile.
    return runs.size() == 1 ? runs.first() : nullptr;
}

// The shown ids are set first because loadAcquisitions() and replot() read them. The acquisition
// table is filled before showProfile(), which writes the marks into its rows.
void RunBrowser::onRunSelectionChanged()
{
    const QVector<const RunArchive::Run *> runs = selectedRuns();
    m_exportButton->setEnabled(runs.size() == 1);
    m_reportButton->setEnabled(runs.size() == 1);
    m_shownRunIds.clear();
    for (const RunArchive::Run *run : runs)
        m_shownRunIds.append(run->measureId);
    loadAcquisitions();
    showProfile();
}

void RunBrowser::loadAcquisitions()
{
    // Reading the same runs again (刷新) keeps the acquisitions on the plot.
    QSet<qlonglong> keep;
    // Must be tested before the two lists are made equal below. For other runs nothing is kept,
    // and the plot starts empty.
    if (m_acquisitionRunIds == m_shownRunIds) {
        for (const QModelIndex &index : m_acquisitionTable->selectionModel()->selectedRows()) {
            if (index.row() < m_acquisitions.size())
                keep.insert(m_acquisitions[index.row()].rowId);
        }
    }
    m_acquisitionRunIds = m_shownRunIds;
    m_acquisitions.clear();
    m_listProblem.clear();
    for (const RunArchive::Run *run : selectedRuns()) {
        const auto acquisitions = m_archive->acquisitions(run->measureId);
        // A run that can't be read does not hide the acquisitions of the others; its problem goes
        // to the status.
        if (acquisitions)
            m_acquisitions += *acquisitions;
        else
            m_listProblem = QStringLiteral("无法读取数据库：") + m_archive->errorText();
    }
    {
        // Keeps the plot from being redrawn for each row selected again; replot() runs once at the
        // end.
        const QSignalBlocker blocker(m_acquisitionTable);
        m_acquisitionTable->clearSelection();
        m_acquisitionTable->setRowCount(m_acquisitions.size());
        for (int row = 0; row < m_acquisitions.size(); ++row) {
            const RunArchive::Acquisition &acquisition = m_acquisitions[row];
            // The last text, the marks, stays empty here and is filled by markAcquisitions().
            const QString texts[AcqColumnCount] = {
                angleLabel(acquisition),
                QString::number(acquisition.numberAtAngle),
                acquisition.startedAt.isEmpty() ? QString() : localTime(acquisition.startedAt),
                acquisition.serials.join(QStringLiteral(", ")),
                QString::number(acquisition.points),
                optionalValue(acquisition.temperatureK, 'f', 0),
                optionalValue(acquisition.electronDensityCm3, 'e', 3),
                QString::number(acquisition.measureId),
                QString(),
            };
            for (int column = 0; column < AcqColumnCount; ++column)
                m_acquisitionTable->setItem(row, column, cell(texts[column]));
            if (keep.contains(acquisition.rowId)) {
                m_acquisitionTable->selectionModel()->select(m_acquisitionTable->model()->index(row, 0),
                                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        }
        // The run number tells rows apart only when several runs are listed together.
        m_acquisitionTable->setColumnHidden(AcqRun, m_shownRunIds.size() < 2);
    }
    replot();
}

void RunBrowser::onAcquisitionSelectionChanged() { replot(); }

// Collects the curves of all selected acquisitions and hands them to the plot in one go. The
// spectra are read from the archive on each call, so a change of selection costs one read per
// selected acquisition.
void RunBrowser::replot()
{
    QVector<int> rows;
    for (const QModelIndex &index : m_acquisitionTable->selectionModel()->selectedRows())
        rows.append(index.row());
    // Curves and colours follow the order of the table, not that of the clicks.
    std::sort(rows.begin(), rows.end());

    // Acquisitions of several runs say whose they are.
    const bool severalRuns = m_shownRunIds.size() > 1;
    QVector<SpectrumPlot::Overlay> curves;
    auto addCurve = [&curves](const QString &title, const std::vector<double> &x, const std::vector<double> &y) {
        // The number of curves so far is the colour index, so several raw spectra of one
        // acquisition also differ in colour.
        curves.append({title, curveColour(curves.size()), x, y});
    };

    const bool raw = m_rawCheck->isChecked();
    QString problem;
    for (const int row : rows) {
        if (row < 0 || row >= m_acquisitions.size())
            continue;
        const RunArchive::Acquisition &acquisition = m_acquisitions[row];
        const bool saturated = acquisition.saturatedSerials && !acquisition.saturatedSerials->isEmpty();
        const QString label = (severalRuns ? QStringLiteral("测量%1 ").arg(acquisition.measureId) : QString())
                              + acquisitionLabel(acquisition) + (saturated ? QStringLiteral("（饱和）") : QString());
        if (raw) {
            // Raw spectra are looked up by spectrometerId, the processed spectrum below by rowId;
            // the two are not interchangeable.
            const auto spectra = m_archive->rawSpectra(acquisition.spectrometerId);
            if (!spectra) {
                // The remaining acquisitions are still drawn. The status shows one problem, the
                // last one met.
                problem = QStringLiteral("无法读取数据库：") + m_archive->errorText();
                continue;
            }
            // An empty list is no read error: the query worked, but no raw spectra were stored for
            // this acquisition.
            if (spectra->isEmpty())
                problem = QStringLiteral("所选采集没有保存原始光谱");
            for (const RunArchive::RawSpectrum &spectrum : *spectra)
                addCurve(label + QStringLiteral(" ") + spectrum.serial, spectrum.wavelengths, spectrum.intensities);
        } else {
            const auto spectrum = m_archive->spectrum(acquisition.rowId);
            if (!spectrum) {
                problem = QStringLiteral("无法读取数据库：") + m_archive->errorText();
                continue;
            }
            addCurve(label, spectrum->wavelengths, spectrum->intensities);
        }
    }
    m_plot->showOverlays(curves, true);
    // Asked of the plot rather than taken from the list, so the status counts what the plot holds.
    m_curves = m_plot->overlayCount();
    m_plotProblem = problem;
    updateStatus();
}

// Makes m_samples hold the samples of the single selected run and tells whether it does. Samples
// already read for that run are used again; on failure the reason is left in m_sampleProblem.
bool RunBrowser::ensureSamples()
{
    const RunArchive::Run *run = singleRun();
    if (!run) {
        m_samples.reset();
        // -1 stands for no run.
        m_samplesRunId = -1;
        m_sampleProblem.clear();
        return false;
    }
    // The acquisition count is part of the test, so a run that has grown since the last read is
    // read again after a reload.
    if (m_samples && m_samplesRunId == run->measureId && m_samplesCount == run->acquisitionCount)
        return true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString error;
    auto read = readRunSamples(*m_archive, run->measureId, &error);
    // Restored before any return, since each override has to be matched or the wait cursor would
    // stay.
    QApplication::restoreOverrideCursor();
    m_samplesRunId = run->measureId;
    m_samplesCount = run->acquisitionCount;
    if (!read) {
        // With m_samples empty the test above fails, so the next call tries the read again.
        m_samples.reset();
        m_sampleProblem = QStringLiteral("无法显示测量 %1 的角度分布：%2").arg(run->measureId).arg(error);
        return false;
    }
    m_sampleProblem.clear();
    // A new object is made for each read instead of changing the old one: the views may still hold
    // that, and showProfile() detects new samples by comparing pointers.
    m_samples = std::make_shared<const RunSamples>(std::move(*read));
    return true;
}

void RunBrowser::onTabChanged() { showProfile(); }

// Brings the profile and the map up to date with the selected run, then the marks and the status.
void RunBrowser::showProfile()
{
    // The run's spectra are read when a tab needs them: browsing runs stays quick.
    const int tab = m_tabs->currentIndex();
    const RunArchive::Run *run = singleRun();
    if (tab == ProfileTab || tab == MapTab) {
        ensureSamples();
    } else if (!run || run->measureId != m_samplesRunId) {
        // On the spectra tab nothing is read, but samples of another run are dropped, or their
        // problem text would stay in the status. Samples of the run still selected are kept for
        // the next change of tab.
        m_samples.reset();
        m_samplesRunId = -1;
        m_sampleProblem.clear();
    }
    // Switching tabs with the same samples skips the work in both views. m_viewSamples keeps the
    // old set alive, so a new one can't come to lie at the same address and pass for it.
    if (m_samples != m_viewSamples) {
        m_viewSamples = m_samples;
        std::shared_ptr<const std::vector<oradel::analysis::ProfileSample>> samples;
        if (m_samples)
            samples = {m_samples, &m_samples->samples};
        m_profile->setSamples(samples);
        m_map->setSamples(samples, m_profile->outliersCheck()->isChecked());
    }
    // After the profile got its samples, because the marks are worked out from its rows.
    markAcquisitions();
    updateStatus();
}

void RunBrowser::markAcquisitions()
{
    // Outliers are known once the run's spectra were read for its profile.
    std::vector<bool> outliers;
    // One flag per sample, in the order of the samples; rowIds runs parallel to them and leads
    // from a table row to its flag.
    if (m_samples)
        outliers = outlierFlags(m_samples->samples, m_profile->rows());
    for (int row = 0; row < m_acquisitions.size() && row < m_acquisitionTable->rowCount(); ++row) {
        bool outlier = false;
        if (m_samples && m_acquisitions[row].measureId == m_samplesRunId) {
            const auto found = std::find(m_samples->rowIds.begin(), m_samples->rowIds.end(), m_acquisitions[row].rowId);
            // An acquisition without a sample in the set stays unmarked.
            if (found != m_samples->rowIds.end())
                outlier = outliers[size_t(found - m_samples->rowIds.begin())];
        }
        QStringList marks;
        if (outlier)
            marks << kOutlierMark;
        const QString saturation = saturationMark(m_acquisitions[row]);
        if (!saturation.isEmpty())
            marks << saturation;
        QTableWidgetItem *item = m_acquisitionTable->item(row, AcqMarks);
        if (item) {
            item->setText(marks.join(QStringLiteral("；")));
            // One colour serves the whole cell, and saturation wins: orange when it is noted, red
            // when the mark is only that of an outlier.
            item->setForeground(saturation.isEmpty() ? QBrush(QColor(0xb0, 0x30, 0x30)) : QBrush(QColor(0xd0, 0x60, 0x00)));
        }
    }
}

void RunBrowser::onExportClicked()
{
    const RunArchive::Run *run = singleRun();
    if (!run)
        return;
    // Copied, because the pointer leads into m_runs, which a reload during the export would
    // replace.
    const RunArchive::Run chosen = *run;
    oradel::window::ExportDialogs::exportRun(this, *m_archive, chosen, m_chooseFolder);
}

// Asks for a folder, makes sure the run's samples are loaded, and writes the profile as CSV and
// the report as PDF. The first failing step ends the work, and its text appears in the closing
// message.
void RunBrowser::onReportClicked()
{
    const RunArchive::Run *selected = singleRun();
    if (!selected)
        return;
    // A copy, since the folder dialog may let other events in and the list of runs may change
    // meanwhile.
    const RunArchive::Run run = *selected;
    const QString folder = m_chooseFolder(this, QStringLiteral("选择报告的存储目录"), QDir::homePath());
    // An empty folder means the choice was cancelled; nothing is written and no message appears.
    if (folder.isEmpty())
        return;

    // The empty button text leaves out the cancel button. The three steps are reading the samples,
    // computing the report and writing the files.
    QProgressDialog progress(QStringLiteral("正在生成报告..."), QString(), 0, 3, this);
    progress.setWindowTitle(QStringLiteral("生成报告"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.setValue(0);
    QString error;
    const QString pdf = QDir(folder).filePath(QStringLiteral("run_%1_report.pdf").arg(run.measureId));
    const QString csv = QDir(folder).filePath(QStringLiteral("run_%1_profile.csv").arg(run.measureId));
    // Needed here because on the spectra tab the samples may not have been read yet; if they have,
    // this returns at once.
    const bool read = ensureSamples();
    progress.setValue(1);
    bool written = false;
    if (!read) {
        error = m_sampleProblem;
    } else if (!QDir().mkpath(folder)) {
        error = QStringLiteral("%1：无法创建目录").arg(folder);
    } else {
        const QVector<NamedLine> lines = m_profile->chosenLines();
        // Uses the lines and options currently set in the profile view, so the report agrees with
        // what that tab shows.
        const RunReport report = makeRunReport(run, m_archive->databasePath(), *m_samples, lines, m_profile->options());
        progress.setValue(2);
        // The PDF is tried only after the CSV was written; if the PDF then fails, the CSV stays in
        // the folder.
        if (!writeProfileCsv(csv, report.rows, lines, &error))
            error = QStringLiteral("%1：%2").arg(csv, error);
        else if (!writeRunReportPdf(pdf, report, &error))
            error = QStringLiteral("%1：%2").arg(pdf, error);
        else
            written = true;
    }
    progress.setValue(3);
    // Closed before the message box opens, so that the two don't lie over each other.
    progress.close();
    // ensureSamples() may have set or cleared its problem text, so the status is renewed whatever
    // the outcome.
    updateStatus();
    if (written) {
        qDebug() << "报告已生成：" << pdf;
        QMessageBox::information(this, QStringLiteral("完成"), QStringLiteral("报告已生成：") + pdf);
    } else {
        qDebug() << "报告生成失败：" << error;
        QMessageBox::warning(this, QStringLiteral("警告"), QStringLiteral("报告生成失败！") + error);
    }
}

} // namespace oradel::window
