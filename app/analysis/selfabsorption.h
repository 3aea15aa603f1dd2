#pragma once

#include "linemeasurement.h"
#include "sahaboltzmann.h"

#include <optional>
#include <vector>

// Lines that absorb their own light: which pass as optically thin, and the thin equivalent of
// those that do not from the curve of growth of a homogeneous plasma in LTE.
namespace oradel::analysis {

// The element's lines that pass as optically thin at this temperature: every line not known
// to self-absorb; of the others, a doublet whose intensity ratio is the optically thin one, and
// a line that does not fall short of the other lines' plot. The rest are marked or left out.
std::vector<FoundLine *> opticallyThinLines(std::vector<FoundLine *> lines, double temperatureK, bool temperatureKnown);
// One factor K turns B(lambda, T) W(tau) into a line's area for every line of the plasma; a
// doublet from one lower level whose ratio is off its thin one tells tau of both, hence K.
std::optional<double> planckScale(const std::vector<FoundLine> &found, double temperatureK, double starkGamma);
// A self-absorbed line's optically thin area: with K its area gives its own tau; none for a line
// that kept less than a third of its light, which says too little.
std::optional<FoundLine> thinEquivalent(const FoundLine &f, double scale, double temperatureK, double starkGamma);
// Elements of which no line passes as thin, from their self-absorbed lines corrected.
std::vector<ElementPlot> correctedPlots(const std::vector<FoundLine> &found, const std::vector<ElementPlot> &plots,
                                        double temperatureK, double electronDensityCm3, double starkGamma);

} // namespace oradel::analysis
