#pragma once

#include "angleprofile.h"
#include "runcontroller.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace oradel::storage {
class RunArchive;
}

namespace oradel::window {

class AngleProfileView;

// The angle profile of the sweep under way, growing as each angle completes: a small window
// beside the main plot that opens when a sweep of more than one angle starts and stays until
// closed (Esc). It reads what the run stored, through a read-only connection of its own, when
// the tube moves on to the next angle and when the run ends, so it shows exactly what a browser
// would show of the run; only the new acquisitions' spectra are read each time.
class LiveProfileWindow : public QWidget
{
    Q_OBJECT
public:
    // `lineTargets` gives the element targets when a run starts (the lines to follow); the
    // window opens over `owner`'s lower right. A window of its own: `owner` does not own it.
    LiveProfileWindow(oradel::run::RunController &run, const QString &databasePath,
                      std::function<QString()> lineTargets, QWidget *owner);
    ~LiveProfileWindow() override;

    AngleProfileView *view() const { return m_view; }
    qint64 measureId() const { return m_measureId; }
    // Reads the acquisitions the run stored since the last read and the analysis values of all.
    void refresh();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // The window goes when its owner goes (closed or hidden), so it never keeps the program on.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onStateChanged(oradel::run::RunController::State state);
    void placeBesidePlot();

    oradel::run::RunController &m_run;
    QWidget *m_owner;
    std::unique_ptr<oradel::storage::RunArchive> m_archive;
    std::function<QString()> m_lineTargets;
    qint64 m_measureId = -1;
    std::shared_ptr<std::vector<oradel::analysis::ProfileSample>> m_samples;
    std::vector<qlonglong> m_rowIds; // the `spectrometer` rows read, one per sample
    bool m_wasRunning = false;
    AngleProfileView *m_view = nullptr;
};

} // namespace oradel::window
