#pragma once

#include "peakfinder.h"

#include <QList>

#include <vector>

// The matched lines of the window's table, measured on the spectrum as it is drawn. The peak
// finder matches targets on a smoothed, baseline-corrected copy, whose heights and widths are
// not what the operator sees; here each matched line is moved to the drawn curve's own maximum
// nearest its target, and its intensity and width are read off the drawn curve.
namespace oradel::analysis::DrawnPeaks {

inline const QString kUnresolvedSuffix = QStringLiteral("（未分辨）");

// For every matched peak: the drawn curve's local maximum nearest the target line within
// `tolerance` nm of it (or of the found peak), its height above the straight line between the
// valleys on either side, and its full width at half that height (interpolated). Two targets
// that land on the same drawn maximum are never both shown as that peak: the farther one is
// marked unresolved (its element gets kUnresolvedSuffix). Unmatched peaks pass unchanged.
QList<PeakFinder::PeakInfo> onDrawnCurve(const QList<PeakFinder::PeakInfo> &peaks,
                                         const std::vector<double> &wavelengths,
                                         const std::vector<double> &intensities, double tolerance);

} // namespace oradel::analysis::DrawnPeaks
