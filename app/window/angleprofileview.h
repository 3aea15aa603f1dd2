#pragma once

#include "angleprofile.h"
#include "runprofile.h"

#include <QString>
#include <QVector>
#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QwtPlot;

namespace oradel::window {

// The angle profile of one run: per angle the mean over its acquisitions of the chosen lines'
// heights above their local baseline, the electron temperature and density and each element's
// mass fraction, with the sample deviation as an error bar and the means the analysis did not
// vouch for drawn hollow. The lines come from a field written like the element targets and are
// ticked on or off in the list beside the plots. Outlier acquisitions stay out of the means
// unless the switch puts them back. The run browser's tab and the live profile beside the
// main plot are both this widget.
class AngleProfileView : public QWidget
{
    Q_OBJECT
public:
    explicit AngleProfileView(QWidget *parent = nullptr);
    ~AngleProfileView() override;

    // The lines to offer, as the element-target field writes them; text that lists no line
    // leaves the lines as they were and says why.
    void setLineTargets(const QString &text);
    // The acquisitions to profile (nothing: an empty profile). The samples are shared, not copied.
    void setSamples(std::shared_ptr<const std::vector<oradel::analysis::ProfileSample>> samples);

    // Compact, for a small window: the lines follow the targets given, the field and the list
    // are hidden and the legends go under their plots.
    void setCompact(bool compact);

    // The lines ticked in the list, in the list's order.
    QVector<NamedLine> chosenLines() const;
    oradel::analysis::ProfileOptions options() const;
    const std::vector<oradel::analysis::AngleProfileRow> &rows() const { return m_rows; }

    QLineEdit *linesEdit() const { return m_linesEdit; }
    QListWidget *linesList() const { return m_linesList; }
    QCheckBox *outliersCheck() const { return m_outliersCheck; }
    QwtPlot *temperaturePlot() const { return m_temperaturePlot; }
    QwtPlot *densityPlot() const { return m_densityPlot; }
    QwtPlot *linePlot() const { return m_linePlot; }
    QwtPlot *fractionPlot() const { return m_fractionPlot; }
    QString summaryText() const;

signals:
    // The rows were computed again (new samples, lines or the outlier switch).
    void profileChanged();

private:
    void onLinesEdited();
    void recompute();

    std::shared_ptr<const std::vector<oradel::analysis::ProfileSample>> m_samples;
    QVector<NamedLine> m_lines; // every line in the list, ticked or not
    std::vector<oradel::analysis::AngleProfileRow> m_rows;

    QLabel *m_linesLabel = nullptr;
    QLineEdit *m_linesEdit = nullptr;
    QListWidget *m_linesList = nullptr;
    QCheckBox *m_outliersCheck = nullptr;
    QLabel *m_summary = nullptr;
    QwtPlot *m_temperaturePlot = nullptr;
    QwtPlot *m_densityPlot = nullptr;
    QwtPlot *m_linePlot = nullptr;
    QwtPlot *m_fractionPlot = nullptr;
};

} // namespace oradel::window
