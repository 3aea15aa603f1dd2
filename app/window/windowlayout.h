#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVector>

class QLabel;
class QScrollArea;
class QWidget;

namespace oradel::window {

// Fits the form, drawn for 1920 × 1080, to the window it is shown in. At the form's size every
// widget stands where the form puts it; a window of another size gives the plot area what it
// gains or loses. The control panel on the left keeps its width; in a window too low for it, its
// rows and their type shrink together (down to kMinimumPanelScale), so that at 1366 × 768 and
// 1280 × 720 every control shows without scrolling; lower still, it scrolls. Below the smallest
// size the page the form sits on scrolls as a whole, so every control stays reachable on any
// screen.
class WindowLayout : public QObject
{
    Q_OBJECT

public:
    // The widgets of the form (and those added to it) that move or change size.
    struct Parts
    {
        QWidget *controlPanel = nullptr;     // the left-hand panel
        QWidget *topStrip = nullptr;         // the strip above the plot area
        QWidget *topStripBackground = nullptr;
        QWidget *topStripTitle = nullptr;    // a title standing on the strip, a sibling of it
        QWidget *plotArea = nullptr;         // the spectrum area
        QWidget *plotAreaBackground = nullptr;
        QWidget *plotHost = nullptr;         // holds the plot's layout
        QWidget *sidePanel = nullptr;        // at the right of the plot, inside the plot area
        QLabel *progressLabel = nullptr;     // on the top strip, from the form's x to its end
        QList<QWidget *> stripButtons;       // on the top strip, right of the progress, in order
        QList<QWidget *> statusButtons;      // at the right end of the status strip, in order
    };

    static constexpr int kFormWidth = 1920;
    static constexpr int kFormHeight = 1080;
    // The smallest the control panel's rows and type shrink to, against the form's.
    static constexpr double kMinimumPanelScale = 0.6;
    static QSize minimumPage() { return {1280, 720}; }

    // Moves the parts onto a page inside a scroll area that fills `window`, and adds the status
    // strip below the plot area. The parts must be children of `window`.
    WindowLayout(QWidget *window, const Parts &parts);

    QWidget *page() const { return m_page; }
    QScrollArea *pageScroller() const { return m_pageScroller; }
    QScrollArea *controlScroller() const { return m_controlScroller; }
    QWidget *statusStrip() const { return m_statusStrip; }
    // The wavelength and intensity under the cursor.
    QLabel *cursorLabel() const { return m_cursorLabel; }
    // A warning about the latest acquisition (saturation), empty when there is none.
    QLabel *warningLabel() const { return m_warningLabel; }
    // Shows a warning in the status strip: cut with an ellipsis to the room the strip leaves it
    // (never over the cursor readout or the run progress), the whole text as its tool tip.
    void showWarning(const QString &text);
    QString warningText() const { return m_warningText; }

    // How far the control panel is shrunk now: 1 at the form's size.
    double panelScale() const { return m_panelScale; }

    // Shows `window` maximised on a screen whose free area is smaller than the form, else at
    // the form's size.
    static void showFitted(QWidget *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void arrange();
    void placeProgress(bool onTopStrip);
    // Heights, vertical positions and type sizes of everything on the control panel times
    // `scale` of the form's; widths stay.
    void scalePanel(double scale);
    void collectPanelWidgets(QWidget *container);
    void elideWarning();

    Parts m_parts;
    QWidget *m_page = nullptr;
    QScrollArea *m_pageScroller = nullptr;
    QScrollArea *m_controlScroller = nullptr;
    QWidget *m_statusStrip = nullptr;
    QLabel *m_cursorLabel = nullptr;
    QLabel *m_warningLabel = nullptr;
    QString m_warningText; // in full; the label may show it cut
    bool m_progressOnTop = true;
    QSize m_panelSize; // the control panel at the form's size
    double m_panelScale = 1.0;
    struct FormGeometry
    {
        QPointer<QWidget> widget;
        QRect geometry;
        QString styleSheet;
    };
    QVector<FormGeometry> m_panelForm; // as the form has them, while the panel is shrunk
    int m_topProgressY = 0;
    int m_topProgressHeight = 0;
};

} // namespace oradel::window
