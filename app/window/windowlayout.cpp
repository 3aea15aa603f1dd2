#include "windowlayout.h"

#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace oradel::window {

namespace {

// The form's margins and gaps at 1920 × 1080.
constexpr int kMargin = 20;
constexpr int kPanelGap = 19;      // between the left panel and the plot area, and at the right
constexpr int kPlotAreaTop = 90;
constexpr int kFormBottom = 89;    // below the plot area at the form's height
constexpr int kStatusHeight = 30;
constexpr int kStatusGap = 6;
constexpr int kInnerMargin = 10;   // around the plot and the side panel in the plot area
constexpr int kProgressX = 700;    // where the run progress starts on the top strip
constexpr int kProgressWidth = 700;
constexpr int kProgressMinimum = 420; // what "测量进度：角度 12/31（-12.5°），采集 10/10" takes
constexpr int kStripButtonWidth = 140;
constexpr int kStripRightMargin = 11;
constexpr int kStripGap = 10;
constexpr int kStripValuesEnd = 705;  // the electron density's value ends before this

} // namespace

WindowLayout::WindowLayout(QWidget *window, const Parts &parts) : QObject(window), m_parts(parts)
{
    m_pageScroller = new QScrollArea(window);
    m_pageScroller->setObjectName(QStringLiteral("sa_page"));
    m_pageScroller->setFrameShape(QFrame::NoFrame);
    m_pageScroller->setWidgetResizable(true);
    m_page = new QWidget;
    m_page->setObjectName(QStringLiteral("page"));
    m_page->setMinimumSize(minimumPage());

    // Every child the form gave the window moves onto the page, in the same order.
    const QList<QWidget *> children = window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        if (child == m_pageScroller || child->isWindow())
            continue;
        const QRect geometry = child->geometry();
        const bool visible = !child->isHidden();
        child->setParent(m_page);
        child->setGeometry(geometry);
        child->setVisible(visible);
    }

    m_panelSize = parts.controlPanel->size();
    m_controlScroller = new QScrollArea(m_page);
    m_controlScroller->setObjectName(QStringLiteral("sa_worktop"));
    m_controlScroller->setFrameShape(QFrame::NoFrame);
    m_controlScroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_controlScroller->setWidgetResizable(false);
    m_controlScroller->setGeometry(parts.controlPanel->geometry());
    m_controlScroller->setWidget(parts.controlPanel);
    m_controlScroller->lower();
    m_controlScroller->show();

    m_statusStrip = new QWidget(m_page);
    m_statusStrip->setObjectName(QStringLiteral("widget_status"));
    auto *statusLayout = new QHBoxLayout(m_statusStrip);
    statusLayout->setContentsMargins(10, 0, 10, 0);
    m_cursorLabel = new QLabel(m_statusStrip);
    m_cursorLabel->setObjectName(QStringLiteral("la_plot_cursor"));
    m_cursorLabel->setStyleSheet(QStringLiteral("font-size: 18px;"));
    m_cursorLabel->setMinimumWidth(360);
    m_warningLabel = new QLabel(m_statusStrip);
    m_warningLabel->setObjectName(QStringLiteral("la_plot_warning"));
    m_warningLabel->setStyleSheet(QStringLiteral("color: #c04000; font-size: 18px;"));
    // Its text never widens the strip: the label takes the room left and the text is cut to it.
    m_warningLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_warningLabel->installEventFilter(this);
    statusLayout->addWidget(m_cursorLabel);
    statusLayout->addWidget(m_warningLabel, 1);
    for (QWidget *button : parts.statusButtons)
        statusLayout->addWidget(button);

    m_pageScroller->setWidget(m_page);
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pageScroller);

    m_page->installEventFilter(this);
    arrange();
}

bool WindowLayout::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_page && event->type() == QEvent::Resize)
        arrange();
    if (watched == m_warningLabel && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
        elideWarning();
    return QObject::eventFilter(watched, event);
}

void WindowLayout::arrange()
{
    const int width = m_page->width();
    const int height = m_page->height();
    // The form leaves 89 pixels below the plot area; a lower window gives up all but what
    // the status strip needs.
    const int bottom = std::clamp(height - (kFormHeight - kFormBottom), kStatusHeight + 2 * kStatusGap + 12, kFormBottom);

    const int panelRoom = height - 2 * kMargin;
    scalePanel(std::clamp(double(panelRoom) / m_panelSize.height(), kMinimumPanelScale, 1.0));
    const QSize panel = m_parts.controlPanel->size();
    const int panelHeight = std::min(panel.height(), panelRoom);
    const bool scrolls = panelHeight < panel.height();
    const int scrollBar = scrolls ? m_controlScroller->verticalScrollBar()->sizeHint().width() : 0;
    m_controlScroller->setGeometry(kMargin, kMargin, panel.width() + scrollBar, panelHeight);

    const int left = m_controlScroller->geometry().right() + 1 + kPanelGap;
    const int right = width - kPanelGap; // one past the plot area's last column
    const int areaWidth = right - left;
    m_parts.topStrip->setGeometry(left - 1, kMargin, areaWidth, m_parts.topStrip->height());
    m_parts.topStripBackground->setGeometry(left, kMargin, areaWidth, m_parts.topStripBackground->height());
    m_parts.topStripTitle->move(left + 10, m_parts.topStripTitle->y());
    // The strip's button keeps its distance from the strip's right end, where the form has it,
    // and the run progress fills what is left before it; a strip too short for the progress
    // leaves it to the status strip below the plot.
    // Right-aligned as the form's width has them; narrower when the strip is too short for
    // them beside the plasma values, which end at kStripValuesEnd.
    int progressEnd = areaWidth - 10;
    const int buttons = m_parts.stripButtons.size();
    if (buttons > 0) {
        int end = areaWidth - kStripRightMargin;
        const int share = (end - kStripValuesEnd) / buttons - kStripGap;
        for (int i = buttons - 1; i >= 0; --i) {
            QWidget *button = m_parts.stripButtons[i];
            const int w = std::min(kStripButtonWidth, share);
            button->setGeometry(end - w, button->y(), w, button->height());
            end = end - w - kStripGap;
        }
        progressEnd = end;
    }
    if (m_parts.progressLabel) {
        const int room = std::min(kProgressWidth, progressEnd - kProgressX);
        placeProgress(room >= kProgressMinimum);
        if (m_progressOnTop) {
            const QRect progress = m_parts.progressLabel->geometry();
            m_parts.progressLabel->setGeometry(kProgressX, progress.y(), room, progress.height());
        }
    }

    const int areaHeight = height - bottom - kPlotAreaTop;
    m_parts.plotArea->setGeometry(left, kPlotAreaTop, areaWidth, areaHeight);
    m_parts.plotAreaBackground->setGeometry(0, 0, areaWidth, areaHeight);
    const int sideWidth = m_parts.sidePanel->width();
    const int innerHeight = areaHeight - 2 * kInnerMargin;
    m_parts.plotHost->setGeometry(kInnerMargin, kInnerMargin, areaWidth - 2 * kInnerMargin - sideWidth - kInnerMargin,
                                  innerHeight);
    m_parts.sidePanel->setGeometry(areaWidth - kInnerMargin - sideWidth, kInnerMargin, sideWidth, innerHeight);

    m_statusStrip->setGeometry(left, kPlotAreaTop + areaHeight + kStatusGap, areaWidth, kStatusHeight);
}

void WindowLayout::collectPanelWidgets(QWidget *container)
{
    for (QWidget *child : container->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isWindow())
            continue;
        m_panelForm.push_back({child, child->geometry(), child->styleSheet()});
        // The form places the widgets of its group boxes and plain containers itself; what a
        // layout or a compound widget (a spin box's field) places is left to them.
        const bool placedByForm = qobject_cast<QGroupBox *>(child) || child->metaObject() == &QWidget::staticMetaObject;
        if (placedByForm && !child->layout())
            collectPanelWidgets(child);
    }
}

void WindowLayout::scalePanel(double scale)
{
    if (scale == m_panelScale)
        return;
    if (m_panelForm.isEmpty())
        collectPanelWidgets(m_parts.controlPanel);
    m_panelScale = scale;
    const auto scaled = [scale](int value) { return static_cast<int>(std::lround(value * scale)); };
    static const QRegularExpression pixels(QStringLiteral("(\\d+(?:\\.\\d+)?)px"));
    for (const FormGeometry &form : m_panelForm) {
        if (!form.widget)
            continue;
        if (scale == 1.0) {
            form.widget->setGeometry(form.geometry);
            form.widget->setStyleSheet(form.styleSheet);
            continue;
        }
        const QRect g = form.geometry;
        form.widget->setGeometry(g.x(), scaled(g.y()), g.width(), std::max(1, scaled(g.height())));
        QString style = form.styleSheet;
        QString shrunk;
        int last = 0;
        for (auto match = pixels.globalMatch(style); match.hasNext();) {
            const QRegularExpressionMatch m = match.next();
            const double value = m.captured(1).toDouble();
            shrunk += style.mid(last, m.capturedStart() - last);
            shrunk += QStringLiteral("%1px").arg(std::max<long>(1, std::lround(value * scale)));
            last = m.capturedEnd();
        }
        shrunk += style.mid(last);
        form.widget->setStyleSheet(shrunk);
    }
    m_parts.controlPanel->resize(m_panelSize.width(), scaled(m_panelSize.height()));
    if (scale == 1.0)
        m_panelForm.clear();
}

void WindowLayout::placeProgress(bool onTopStrip)
{
    if (onTopStrip == m_progressOnTop)
        return;
    m_progressOnTop = onTopStrip;
    QLabel *progress = m_parts.progressLabel;
    const QRect geometry = progress->geometry();
    if (onTopStrip) {
        m_statusStrip->layout()->removeWidget(progress);
        progress->setParent(m_parts.topStrip);
        progress->setGeometry(kProgressX, m_topProgressY, geometry.width(), m_topProgressHeight);
    } else {
        m_topProgressY = geometry.y();
        m_topProgressHeight = geometry.height();
        static_cast<QHBoxLayout *>(m_statusStrip->layout())->insertWidget(1, progress);
    }
    progress->show();
}

void WindowLayout::showWarning(const QString &text)
{
    m_warningText = text;
    m_warningLabel->setToolTip(text);
    elideWarning();
}

void WindowLayout::elideWarning()
{
    const QString shown = m_warningLabel->fontMetrics().elidedText(m_warningText, Qt::ElideRight,
                                                                   m_warningLabel->contentsRect().width());
    if (shown != m_warningLabel->text())
        m_warningLabel->setText(shown);
}

void WindowLayout::showFitted(QWidget *window)
{
    const QScreen *screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize(kFormWidth, kFormHeight);
    if (available.width() < kFormWidth || available.height() < kFormHeight) {
        // Without a window manager to maximise it the window still takes the free area.
        if (screen)
            window->setGeometry(screen->availableGeometry());
        window->showMaximized();
    }
    else
        window->show();
}

} // namespace oradel::window
