#pragma once

#include "peakfinder.h"
#include "plasmaanalysis.h"
#include "plotinterval.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace oradel::window {

// The strip at the right of the plot: the element targets the peak finder looks for, the
// lines it matched in the latest spectrum (self-absorbed ones marked), the plasma's values with
// their checks and composition, and the dark background button.
class AnalysisPanel : public QWidget
{
    Q_OBJECT

public:
    static constexpr int PANEL_WIDTH = 330;

    // Placed inside `plotArea` at the right of `plotHost`, which is narrowed to make room.
    AnalysisPanel(QWidget *plotArea, QWidget *plotHost);

    // The accepted target text, shown in the field.
    void setTargetText(const QString &text);
    QString targetText() const { return m_accepted; }

    // Lists the matched peaks (others are left out), one row each. Targets that lie in `gaps`,
    // where no spectrometer covers, follow as "未覆盖" rows: a line nobody could see is not
    // left out silently.
    void showPeaks(const QList<PeakFinder::PeakInfo> &peaks, const QVector<Interval> &gaps = {});

    // Which wavelengths the latest analysis had, and which of the rig's it went without.
    void showAnalysedRange(const QVector<Interval> &analysed, const QVector<Interval> &gaps);

    // Shows temperature, density, the McWhirter verdict and the composition of the latest
    // spectrum; values that failed a check are grey with the reason as tool tip. Marks the
    // matched lines the analysis found self-absorbed. Call after showPeaks.
    void showPlasma(const oradel::analysis::PlasmaAnalysis::Result &result);

    // The analysis settings of this rig: instrument files beside the calibration files, read
    // at the first call (what was read, or that the defaults apply, goes to the log once).
    const oradel::analysis::PlasmaAnalysis::Settings &plasmaSettings();

    // The reasons behind a value's flags, one line each (empty when it passed every check).
    static QString flagReasons(unsigned flags);

    QPushButton *darkButton() const { return m_darkButton; }

    // Why the peak finder's parser would read `text` other than as written, or an empty string
    // when it reads it fully. Empty text means no targets and is fine.
    static QString targetTextProblem(const QString &text);

signals:
    // The operator finished editing and the text parses; it replaces the old one.
    void targetTextAccepted(const QString &text);

private:
    void onEditingFinished();

    QLineEdit *m_targetField = nullptr;
    QTableWidget *m_table = nullptr;
    QTableWidget *m_plasmaTable = nullptr;
    QLabel *m_rangeLabel = nullptr;
    std::optional<oradel::analysis::PlasmaAnalysis::Settings> m_plasmaSettings;
    QPushButton *m_darkButton = nullptr;
    QString m_accepted;
    bool m_warning = false; // a warning box is open: focus moving to it must not warn again
};

} // namespace oradel::window
