#pragma once

#include "exportprogress.h"
#include "runarchive.h"
#include "runprofile.h"

#include <QString>
#include <QVector>
#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTableWidget;

namespace oradel::window {

class AngleMapView;
class AngleProfileView;
class SpectrumPlot;

// The window "历史数据": the stored runs of a measurement database, the acquisitions of the
// selected runs by angle and number, and three tabs: the selected acquisitions' spectra on the
// main window's own plot (same zoom, pan, readout and reset), overlaid in distinct colours with
// a legend, combined or as each spectrometer's raw spectrum; the angle profile of the run; and
// its wavelength x angle map. The selected run exports to a folder and writes its report. It
// reads through a read-only connection of its own, so it may stay open while a run writes;
// 刷新 reads again.
class RunBrowser : public QWidget
{
    Q_OBJECT
public:
    // The application's database, as the measurement run writes it (relative to the current
    // working directory, like the run's own connection).
    static QString defaultDatabasePath();

    // A window of its own (parent only owns it), sized to fit the screen it opens on. The runs
    // are listed at once.
    explicit RunBrowser(const QString &databasePath, QWidget *parent = nullptr);
    ~RunBrowser() override;

    // Where exports and reports go is asked through this; the standard folder chooser by default.
    void setFolderChooser(oradel::window::ExportDialogs::FolderChooser chooser);
    // The lines the profile offers, as the element-target field writes them.
    void setLineTargets(const QString &targets);

    QTableWidget *runTable() const { return m_runTable; }
    QTableWidget *acquisitionTable() const { return m_acquisitionTable; }
    SpectrumPlot *plot() const { return m_plot; }
    QCheckBox *rawSpectraCheck() const { return m_rawCheck; }
    QPushButton *exportButton() const { return m_exportButton; }
    QPushButton *reportButton() const { return m_reportButton; }
    QPushButton *refreshButton() const { return m_refreshButton; }
    QPushButton *resetButton() const { return m_resetButton; }
    QTabWidget *tabs() const { return m_tabs; }
    AngleProfileView *profileView() const { return m_profile; }
    AngleMapView *mapView() const { return m_map; }
    QString statusText() const;
    QString cursorText() const;

public slots:
    // Reads the run list again, keeping the selected runs when they are still there.
    void reload();

private slots:
    void onRunSelectionChanged();
    void onAcquisitionSelectionChanged();
    void onExportClicked();
    void onReportClicked();
    void onTabChanged();

private:
    void fillRunTable();
    void loadAcquisitions();
    void replot();
    // The selected runs in the table's order.
    QVector<const oradel::storage::RunArchive::Run *> selectedRuns() const;
    // The run the profile, the map, the export and the report are about: the only one selected.
    const oradel::storage::RunArchive::Run *singleRun() const;
    // Reads the single run's spectra for the profile and the map when they are not read yet
    // (or the run has grown since); false with the status saying why.
    bool ensureSamples();
    void showProfile();
    void markAcquisitions();
    void setStatus(const QString &text);
    void updateStatus();

    std::unique_ptr<oradel::storage::RunArchive> m_archive;
    oradel::window::ExportDialogs::FolderChooser m_chooseFolder;
    QVector<oradel::storage::RunArchive::Run> m_runs;
    QVector<oradel::storage::RunArchive::Acquisition> m_acquisitions; // of every selected run
    QVector<qlonglong> m_shownRunIds;       // the selected runs, kept across 刷新
    QVector<qlonglong> m_acquisitionRunIds; // the runs whose acquisitions are listed
    std::shared_ptr<const RunSamples> m_samples; // the single run's, for the profile and the map
    std::shared_ptr<const RunSamples> m_viewSamples; // what the profile and map tabs show
    qlonglong m_samplesRunId = -1;
    int m_samplesCount = -1;
    int m_curves = 0;        // drawn on the spectra tab
    // Why something asked for could not be read: the run list, the spectra drawn, the run's
    // spectra for the profile. The status shows the first there is.
    QString m_readProblem;
    QString m_listProblem;
    QString m_plotProblem;
    QString m_sampleProblem;

    QTableWidget *m_runTable = nullptr;
    QTableWidget *m_acquisitionTable = nullptr;
    QTabWidget *m_tabs = nullptr;
    SpectrumPlot *m_plot = nullptr;
    AngleProfileView *m_profile = nullptr;
    AngleMapView *m_map = nullptr;
    QCheckBox *m_rawCheck = nullptr;
    QPushButton *m_refreshButton = nullptr;
    QPushButton *m_exportButton = nullptr;
    QPushButton *m_reportButton = nullptr;
    QPushButton *m_resetButton = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_cursor = nullptr;
};

} // namespace oradel::window
