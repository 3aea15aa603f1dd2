#pragma once

#include "exportprogress.h"
#include "runarchive.h"

#include <QString>
#include <QVector>
#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QwtPlot;

namespace oradel::window {

// The window "历史数据": the stored runs of a measurement database, the acquisitions of the
// selected run by angle and number, and a plot of the selected acquisitions, overlaid in
// distinct colours with a legend, either combined or as each spectrometer's raw spectrum. The
// selected run exports to a folder. It reads through a read-only connection of its own, so it
// may stay open while a run writes; 刷新 reads again.
class RunBrowser : public QWidget
{
    Q_OBJECT
public:
    // The application's database, as the measurement run writes it (relative to the current
    // working directory, like the run's own connection).
    static QString defaultDatabasePath();

    // A window of its own (parent only owns it). The runs are listed at once.
    explicit RunBrowser(const QString &databasePath, QWidget *parent = nullptr);
    ~RunBrowser() override;

    // Where exports go is asked through this; the standard folder chooser by default.
    void setFolderChooser(oradel::window::ExportDialogs::FolderChooser chooser);

    QTableWidget *runTable() const { return m_runTable; }
    QTableWidget *acquisitionTable() const { return m_acquisitionTable; }
    QwtPlot *plot() const { return m_plot; }
    QCheckBox *rawSpectraCheck() const { return m_rawCheck; }
    QPushButton *exportButton() const { return m_exportButton; }
    QPushButton *refreshButton() const { return m_refreshButton; }
    QString statusText() const;

public slots:
    // Reads the run list again, keeping the selected run when it is still there.
    void reload();

private slots:
    void onRunSelectionChanged();
    void onAcquisitionSelectionChanged();
    void onExportClicked();

private:
    void fillRunTable();
    void loadAcquisitions();
    void replot();
    const oradel::storage::RunArchive::Run *selectedRun() const;
    void setStatus(const QString &text);

    std::unique_ptr<oradel::storage::RunArchive> m_archive;
    oradel::window::ExportDialogs::FolderChooser m_chooseFolder;
    QVector<oradel::storage::RunArchive::Run> m_runs;
    QVector<oradel::storage::RunArchive::Acquisition> m_acquisitions;
    qlonglong m_shownRunId = -1;
    bool m_haveShownRun = false;
    qlonglong m_acquisitionsRunId = -1; // the run whose acquisitions are listed

    QTableWidget *m_runTable = nullptr;
    QTableWidget *m_acquisitionTable = nullptr;
    QwtPlot *m_plot = nullptr;
    QCheckBox *m_rawCheck = nullptr;
    QPushButton *m_refreshButton = nullptr;
    QPushButton *m_exportButton = nullptr;
    QLabel *m_status = nullptr;
};

} // namespace oradel::window
