#pragma once

#include "peakfinder.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <vector>

// Electron temperature and electron density of a laser-induced plasma from one combined
// spectrum (baseline-corrected and stitched): every line of the line table is fitted with a
// Voigt profile whose Gaussian part is the instrument (and Doppler) width; the integrated
// intensities of each element's lines give a Boltzmann plot, the Lorentzian width of the
// density line gives the electron density. Pure computation: no state, nothing logged.
class PlasmaAnalysis
{
public:
    // One line of the line table (all lines are of neutral atoms).
    struct TableLine
    {
        QString element;
        double wavelengthNm = 0.0;  // in air
        double upperEnergyEv = 0.0; // E_k
        double gA = 0.0;            // g_k * A_ki, 1/s
        double massU = 0.0;         // emitter mass, for the Doppler width
        double starkFwhmNm = 0.0;   // electron-impact FWHM at starkRefDensityCm3; 0 when unknown
        double starkRefDensityCm3 = 0.0;
        double starkDensityExponent = 1.0; // FWHM ~ (n_e / reference)^exponent
        bool hasStarkData() const { return starkFwhmNm > 0.0; }
    };

    struct Settings
    {
        // Gaussian FWHM of the spectrometers' instrument function; the default is the resolution
        // of the stand-in rig.
        double instrumentFwhmNm = 0.25;
        // Largest distance between a table wavelength and the fitted centre of its line.
        double matchToleranceNm = 0.15;
        // A line counts as present when its fitted peak is this many noise deviations high.
        double minSignalToNoise = 6.0;
        // The table line (it must carry Stark data) whose width gives the electron density.
        double densityLineNm = 656.279;
        // Temperature for the Doppler widths when the spectrum yields none.
        double assumedTemperatureK = 10000.0;
    };

    // A table line found in the spectrum.
    struct FoundLine
    {
        TableLine line;
        double wavelengthNm = 0.0;   // fitted centre
        double peakIntensity = 0.0;  // fitted height above the local baseline
        double area = 0.0;           // integrated intensity, counts x nm
        double areaError = 0.0;      // its standard deviation from the spectrum's noise
        double lorentzFwhmNm = 0.0;  // fitted Lorentzian (Stark) width
        double gaussianFwhmNm = 0.0; // instrument and Doppler width used in the fit
        double signalToNoise = 0.0;
        bool saturated = false;      // flat, clipped top: its area and width are not trusted
        bool usedForTemperature = false;
        double boltzmannY = 0.0;     // ln(area x wavelength / gA), when used for the temperature
    };

    // Least-squares line through ln(I lambda / gA) against E_k for one element, each point
    // weighted by the inverse variance of its intensity's logarithm.
    struct BoltzmannFit
    {
        QString element;
        int lineCount = 0;           // usable lines of the element
        double energySpanEv = 0.0;
        double slope = 0.0;          // 1/eV
        double slopeError = 0.0;
        double intercept = 0.0;
        std::optional<double> temperatureK; // with three lines or more and a falling slope
        double temperatureErrorK = 0.0;
    };

    enum class DensityStatus
    {
        Measured,
        NoStarkData,    // the chosen density line is not in the table with Stark data
        LineOutOfRange, // the spectrum does not reach it
        LineAbsent,
        LineSaturated,
        NotResolved,    // its Stark width is too small to tell from the instrument width
    };

    struct Result
    {
        std::optional<double> temperatureK;
        double temperatureErrorK = 0.0;
        int temperatureLineCount = 0;
        QString temperatureElement;         // element whose Boltzmann plot gave the temperature
        std::optional<double> electronDensityCm3;
        DensityStatus densityStatus = DensityStatus::LineOutOfRange;
        double starkFwhmNm = 0.0;           // of the density line, when measured
        double noiseSigma = 0.0;            // noise of the spectrum, counts
        QVector<FoundLine> lines;           // in wavelength order
        QVector<BoltzmannFit> boltzmannFits; // one per element with usable lines
    };

    // Analyses the spectrum (equally long arrays; extra points of the longer one are ignored,
    // as are points that are not finite or do not continue the ascending wavelengths).
    static Result analyse(const std::vector<double> &wavelengths, const std::vector<double> &intensities,
                          const QVector<TableLine> &table, const Settings &settings);
    // Same with the built-in line table, with the given or the default settings.
    static Result analyse(const std::vector<double> &wavelengths, const std::vector<double> &intensities,
                          const Settings &settings);
    static Result analyse(const std::vector<double> &wavelengths, const std::vector<double> &intensities);

    // The line table shipped with the application.
    static const QVector<TableLine> &builtInLineTable();
    // Reads a line table in the shipped format ('#' comments, one header line, eight fields
    // per row); rows that cannot be read are skipped and described in `errors`.
    static QVector<TableLine> parseLineTable(const QString &text, QStringList *errors = nullptr);
    // The table as peak finder targets, one per element in table order.
    static QVector<PeakFinder::ElementTarget> lineTargets(const QVector<TableLine> &table);

    // Area-normalised Voigt profile: Gaussian of standard deviation sigma convolved with a
    // Lorentzian of half width gamma, at offset x from the centre.
    static double voigt(double x, double sigma, double gamma);

    // "1.23×10¹⁷" for (1.23e17, 3); NO_VALUE for a value that is not finite.
    static QString formatScientific(double value, int significantDigits = 3);
    // "11980 ± 240 K", or NO_VALUE.
    static QString temperatureText(const Result &result);
    // "1.02×10¹⁷ cm⁻³", or NO_VALUE.
    static QString densityText(const Result &result);
    // What the window shows for a value the spectrum does not give.
    static const QString NO_VALUE;
};
