/*
 * Shows the angle profile of a sweep while it is still running. onStateChanged() sets up an empty
 * sample list when a sweep begins, each move to another angle triggers refresh(), and the return
 * to Idle triggers a last one. refresh() reads the spectra back from the database through an
 * archive of its own, adding new acquisitions and updating the derived values of known ones.
 * m_samples and m_rowIds are parallel lists and must grow together.
 */
#include "liveprofile.h"

#include "angleprofileview.h"
#include "runarchive.h"

#include <QDebug>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

using oradel::run::RunController;
using oradel::storage::RunArchive;

namespace oradel::window {

// The window has no Qt parent, so the owner does not delete it and is only watched through an
// event filter. The controller is held by reference and must outlive the window.
LiveProfileWindow::LiveProfileWindow(RunController &run, const QString &databasePath,
                                     std::function<QString()> lineTargets, QWidget *owner)
    : QWidget(nullptr, Qt::Tool),
      m_run(run),
      m_owner(owner),
      m_archive(std::make_unique<RunArchive>(databasePath)),
      m_lineTargets(std::move(lineTargets))
{
    setObjectName(QStringLiteral("live_profile"));
    setWindowTitle(QStringLiteral("角度分布（实时）"));
    // It must not take the keyboard from the window that runs the sweep.
    setAttribute(Qt::WA_ShowWithoutActivating);
    m_view = new AngleProfileView(this);
    m_view->setCompact(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_view);
    if (m_owner)
        m_owner->installEventFilter(this);
    connect(&m_run, &RunController::stateChanged, this, &LiveProfileWindow::onStateChanged);
    // The tube leaving for the next angle: the angle before it is complete and stored.
    connect(&m_run, &RunController::angleChanged, this, [this] {
        if (m_wasRunning && m_run.running() && !m_run.live())
            refresh();
    });
}

LiveProfileWindow::~LiveProfileWindow()
{
    if (m_owner)
        m_owner->removeEventFilter(this);
}

bool LiveProfileWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Having no parent, the window has to follow the owner's hiding by itself. The event is only
    // observed and still reaches the owner.
    if (watched == m_owner && event->type() == QEvent::Hide)
        hide();
    return QWidget::eventFilter(watched, event);
}

void LiveProfileWindow::onStateChanged(RunController::State state)
{
    const bool sweeping = m_run.running() && !m_run.live();
    // State changes within a sweep arrive here too; m_wasRunning lets only the first one through,
    // so the samples gathered so far are not wiped.
    if (sweeping && !m_wasRunning) {
        m_wasRunning = true;
        m_measureId = m_run.measureId();
        // A new list instead of a cleared one: whoever still holds the last sweep's pointer keeps
        // its data unchanged.
        m_samples = std::make_shared<std::vector<oradel::analysis::ProfileSample>>();
        m_rowIds.clear();
        if (m_lineTargets)
            m_view->setLineTargets(m_lineTargets());
        m_view->setSamples(m_samples);
        // A single angle makes no profile, so the window stays down although its samples are still
        // collected.
        if (m_run.angleCount() > 1) {
            placeBesidePlot();
            show();
        }
    } else if (state == RunController::State::Idle && m_wasRunning) {
        m_wasRunning = false;
        // No move to another angle follows the last one, so its spectra are picked up here.
        refresh();
    }
}

void LiveProfileWindow::refresh()
{
    if (m_measureId < 0 || !m_samples)
        return;
    const auto acquisitions = m_archive->acquisitions(m_measureId);
    const auto plasma = m_archive->plasmaRecords(m_measureId);
    if (!acquisitions || !plasma) {
        qDebug() << "实时角度分布无法读取数据库：" << m_archive->errorText();
        return;
    }
    for (const RunArchive::Acquisition &a : *acquisitions) {
        if (!a.angle)
            continue;
        // Each spectrum is loaded once. A row found at position 4 of m_rowIds only has the derived
        // values of sample 4 updated below.
        auto known = std::find(m_rowIds.begin(), m_rowIds.end(), a.rowId);
        if (known == m_rowIds.end()) {
            auto spectrum = m_archive->spectrum(a.rowId);
            // A spectrum that cannot be read enters neither list, so the next refresh tries it
            // again.
            if (!spectrum)
                continue;
            oradel::analysis::ProfileSample s;
            s.angleDeg = *a.angle;
            s.wavelengths = std::move(spectrum->wavelengths);
            s.intensities = std::move(spectrum->intensities);
            m_samples->push_back(std::move(s));
            m_rowIds.push_back(a.rowId);
            known = m_rowIds.end() - 1;
        }
        // The analysis stores its values beside the run: an acquisition's may come a read later.
        oradel::analysis::ProfileSample &s = (*m_samples)[size_t(known - m_rowIds.begin())];
        s.temperatureK = a.temperatureK;
        s.electronDensityCm3 = a.electronDensityCm3;
        // Plasma records are keyed by spectrometer and measure index, not by row; without one, the
        // flags and mass fractions stay as they are.
        const auto record = plasma->constFind({a.spectrometerId, a.measureIndex});
        if (record != plasma->constEnd()) {
            s.temperatureFlagged = record->temperatureFlags != 0;
            s.densityFlagged = record->densityFlags != 0;
            s.massFractions = record->massFractions;
        }
    }
    m_view->setSamples(m_samples);
}

void LiveProfileWindow::placeBesidePlot()
{
    // Over the lower right of the main window (where the plot is), never off its screen.
    QWidget *owner = m_owner;
    const QScreen *screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
    // On an available area of 1280×720 this gives 640×432; on 1920×1080 the caps of 760×540 apply.
    const QSize size(std::min(760, available.width() / 2), std::min(540, available.height() * 3 / 5));
    resize(size);
    const QRect frame = owner ? owner->frameGeometry() : available;
    QPoint at(frame.right() - size.width() - 40, frame.bottom() - size.height() - 60);
    // std::clamp needs an upper bound no lower than the lower one, which the inner max guarantees
    // even if the window is larger than the screen.
    at.setX(std::clamp(at.x(), available.left(), std::max(available.left(), available.right() - size.width())));
    at.setY(std::clamp(at.y(), available.top(), std::max(available.top(), available.bottom() - size.height())));
    move(at);
}

void LiveProfileWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Closing only hides the window: refreshes go on, and the next sweep over several angles
        // shows it again.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace oradel::window
