#pragma once

#include "atomicdata.h"
#include "linemeasurement.h"

#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The Saha-Boltzmann plot of each element from its lines' areas, the plasma's temperature from
// their slopes and the composition from their intercepts.
namespace oradel::analysis {

// Weighted least-squares line through the Saha-Boltzmann points of one element (each
// weighted by the inverse variance of its logarithm).
struct BoltzmannFit
{
    QString element;
    int lineCount = 0;           // usable lines of the element
    int ionLineCount = 0;        // of them, lines of the ion
    double energySpanEv = 0.0;
    double slope = 0.0;          // 1/eV
    double slopeError = 0.0;
    double intercept = 0.0;
    std::optional<double> temperatureK; // with three lines or more and a falling slope
    double temperatureErrorK = 0.0;
};

// Mass fraction of one element of the sample (ambient gas left out), from the
// Saha-Boltzmann intercept of its lines at the plasma's temperature and density.
struct ElementFraction
{
    QString element;
    double massFraction = 0.0; // of the quantified elements; their fractions add up to 1
    int lineCount = 0;
    double uncertainty = 0.0;  // standard uncertainty of massFraction (absolute, fraction of 1)
    unsigned flags = 0;        // PlasmaAnalysis::ValueFlag bits; 0: every check passed
    // False: the element's lines were found but gave no usable intercept; massFraction is 0
    // and the other elements' fractions do not account for it.
    bool quantified = true;
};

// Weighted least-squares line through one element's plot points.
struct LineFit
{
    int count = 0;
    int ionCount = 0;
    double span = 0.0;
    double slope = 0.0;
    double slopeError = 0.0;
    double intercept = 0.0;
    double meanX = 0.0;
    double weightSum = 0.0;
    bool hasSlope = false;
};

// The Saha-Boltzmann plot of one element: its points and the line through them.
struct ElementPlot
{
    QString element;
    std::vector<FoundLine *> points;
    LineFit fit;
    // Copies of self-absorbed lines with their areas corrected, which the points point into.
    std::shared_ptr<std::vector<FoundLine>> corrected;
};

// The temperature of the plasma: one slope through the plots of the elements that give it,
// each with its own intercept. The element whose own temperature is the most certain (which
// rewards both its energy span and its lines' quality) leads; others with three lines or more
// over enough energy join when their own temperature agrees with it.
struct PooledTemperature
{
    std::vector<const ElementPlot *> members;
    double slope = 0.0;
    double slopeError = 0.0;
    int lineCount = 0;
    int ionLineCount = 0;
    double span = 0.0;
    double temperatureK() const { return -1.0 / (BOLTZMANN_EV_PER_K * slope); }
    double temperatureErrorK() const { return slopeError / (BOLTZMANN_EV_PER_K * slope * slope); }
};

// ln of 2 (2 pi m_e k T / h^2)^(3/2) / n_e: the Saha equation's free-electron term.
double sahaLogTerm(double temperatureK, double electronDensityCm3);
// A converged, unclipped fit with a finite positive area: a line that can enter a plot.
bool measurable(const FoundLine &f);
// Variance of ln(area): the area's own relative variance plus that of the transition data.
double logVariance(const FoundLine &f);
// The line's point in the Saha-Boltzmann plot at the given electron density and temperature;
// false for an ion line of an element without an ionisation energy.
bool plotPoint(FoundLine &f, double temperatureK, double electronDensityCm3);
// Weighted least squares through the plot points; the slope's error is scaled by the scatter
// when that exceeds what the weights promise.
LineFit fitLine(const std::vector<FoundLine *> &points);
// Intercept of the element's points for a fixed slope, and its standard deviation.
std::pair<double, double> interceptAtSlope(const std::vector<FoundLine *> &points, double slope);
// One Saha-Boltzmann plot per element of the found lines, in table order.
std::vector<ElementPlot> elementPlots(const QVector<TableLine> &table, std::vector<FoundLine> &found,
                                      double temperatureK, double electronDensityCm3, bool temperatureKnown,
                                      double typicalGamma);
// The plot as the result reports it; a temperature from three lines or more and a falling slope.
BoltzmannFit boltzmannFitOf(const ElementPlot &plot);
// Nothing when no plot gives a temperature.
std::optional<PooledTemperature> pooledTemperature(const std::vector<ElementPlot> &plots);
// Whether an element's lines found so far are its own: given its intercept at the plasma's
// slope (kT in eV) from lineCount lines, its other lines must be where that intercept puts them.
using ElementCheck = std::function<bool(const QString &element, double intercept, double kT, int lineCount)>;
// The mass fractions of the sample's elements from the plots' intercepts at the plasma's slope,
// each element's atoms, singly and doubly charged ions counted; largest first, then the elements
// `confirmed` refused, listed with quantified false and left out of the sum.
QVector<ElementFraction> composition(const std::vector<ElementPlot> &plots, double temperatureK,
                                     double electronDensityCm3, const ElementCheck &confirmed = {});

} // namespace oradel::analysis
