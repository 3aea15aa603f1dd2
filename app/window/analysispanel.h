#pragma once

#include "peakfinder.h"

#include <QList>
#include <QString>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QTableWidget;

// The strip at the right of the plot: the element targets the peak finder looks for, the
// lines it matched in the latest spectrum, and the dark background button.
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

    // Lists the matched peaks (others are left out), one row each.
    void showPeaks(const QList<PeakFinder::PeakInfo> &peaks);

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
    QPushButton *m_darkButton = nullptr;
    QString m_accepted;
    bool m_warning = false; // a warning box is open: focus moving to it must not warn again
};
