#pragma once

#include "angleprofile.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>
#include <vector>

class QwtPlot;

// How the angle profile and the wavelength x angle map are drawn, the same in the run browser's
// tabs and on the report's pages.
namespace oradel::window {

// One value across the angles: (angle, mean ± sd) per angle.
struct ProfileSeries
{
    QString name;
    std::vector<std::pair<double, oradel::analysis::ProfileValue>> points;
};

ProfileSeries profileSeries(const QString &name, const std::vector<oradel::analysis::AngleProfileRow> &rows,
                            const std::function<oradel::analysis::ProfileValue(const oradel::analysis::AngleProfileRow &)> &value);
// Every element's mass fraction in per cent, elements in name order.
std::vector<ProfileSeries> massFractionSeries(const std::vector<oradel::analysis::AngleProfileRow> &rows);
// The chosen lines' intensities, one series per line (names in the lines' order).
std::vector<ProfileSeries> lineIntensitySeries(const std::vector<oradel::analysis::AngleProfileRow> &rows,
                                               const QStringList &lineNames);

// The series replace whatever the plot drew: each mean as points joined by a line in its own
// colour, mean ± sd as an error bar (Qwt's interval curve), a mean the analysis did not vouch for
// drawn hollow. The plot's legend, if any, lists one entry per series.
void drawProfile(QwtPlot *plot, const std::vector<ProfileSeries> &series);

// The map replaces whatever the plot drew: a spectrogram of the per-angle mean spectra on at
// most `columns` evenly spaced wavelengths (each the mean of its bin), the angles ascending on
// the left axis, the intensity's colour bar on the right axis.
void drawAngleMap(QwtPlot *plot, const oradel::analysis::AngleMap &map, int columns = 1500);

} // namespace oradel::window
