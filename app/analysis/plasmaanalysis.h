#pragma once

#include "atomicdata.h"
#include "instrumentprofile.h"
#include "linemeasurement.h"
#include "peakfinder.h"
#include "sahaboltzmann.h"

#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <vector>

namespace oradel::analysis {

// Electron temperature, electron density and composition of a laser-induced plasma from one
// combined spectrum (baseline-corrected and stitched): every line of the line table is measured
// (linemeasurement), the integrated intensities of each element's neutral and ion lines give a
// Saha-Boltzmann plot (sahaboltzmann, selfabsorption), iterated with the electron density from
// the Lorentzian width of the density line; the plots' intercepts give the composition. Pure
// computation: no state, nothing logged.
class PlasmaAnalysis
{
public:
    using TableLine = oradel::analysis::TableLine;
    using InstrumentProfile = oradel::analysis::InstrumentProfile;
    using FoundLine = oradel::analysis::FoundLine;
    using BoltzmannFit = oradel::analysis::BoltzmannFit;
    using ElementFraction = oradel::analysis::ElementFraction;

    struct Settings
    {
        // Gaussian FWHM of the instrument function where no profile covers a wavelength; the
        // default is the resolution of the stand-in rig.
        double instrumentFwhmNm = 0.25;
        // Per spectrometer. Where ranges overlap, each profile serves from where the stitched
        // spectrum's point spacing changes, or else from halfway between the range centres.
        QVector<InstrumentProfile> instruments;
        // Largest distance between a table wavelength and the fitted centre of its line.
        double matchToleranceNm = 0.15;
        // A line counts as present when its fitted peak is this many noise deviations high.
        double minSignalToNoise = 6.0;
        // The table line (it must carry Stark data) whose width gives the electron density.
        double densityLineNm = 656.279;
        // Temperature for the Doppler widths when the spectrum yields none.
        double assumedTemperatureK = 10000.0;
        // A width is a harder measurement than a height: the density line must stand this many
        // noise deviations high, and its density come out within this relative uncertainty.
        double minDensitySignalToNoise = 20.0;
        double maxDensityRelativeError = 0.2;
    };



    enum class DensityStatus
    {
        Measured,
        NoStarkData,    // the chosen density line is not in the table with Stark data
        LineOutOfRange, // the spectrum does not reach it
        LineAbsent,
        LineSaturated,
        NotResolved,    // its Stark width is too small to tell from the instrument width
        TooFaint,       // present, but too weak for its width to be measured
    };

    // Where the electron density came from.
    enum class DensitySource
    {
        None,
        StarkWidth,  // the density line's Lorentzian width
        SahaBalance, // the ratio of one element's ion and neutral lines at the plasma's temperature
    };

    // Why a value is shown greyed: bits of Result::temperatureFlags and densityFlags.
    enum ValueFlag : unsigned
    {
        McWhirterNotMet = 1u << 0,   // n_e below the McWhirter bound for the T and levels found
        LargeUncertainty = 1u << 1,  // T beyond 10 % (n_e: its bound) relative uncertainty
        AssumedDensity = 1u << 2,    // T: the Saha terms used the assumed n_e, none was measured
        SmallEnergySpan = 1u << 3,   // T: the element's levels span less than 2 eV
        FewLines = 1u << 4,          // element: fewer than two lines behind its fraction
        CorrectedOnly = 1u << 5,     // element: only self-absorption-corrected areas
        NotQuantified = 1u << 6,     // element: lines found, no fraction given
        Interference = 1u << 7,      // element: its lines share light with another element's
        TemperatureUnsure = 1u << 8, // element: the temperature behind it is itself greyed
        ThickLines = 1u << 9,        // value: optically thick lines had to be left out or corrected
        LargeScatter = 1u << 10,     // value: its lines disagree beyond their stated errors
    };
    // Machine-readable names of the flag bits, in bit order ("assumed_density", ...).
    static QStringList flagNames(unsigned flags);


    struct Result
    {
        std::optional<double> temperatureK;
        double temperatureErrorK = 0.0;
        int temperatureLineCount = 0;
        QString temperatureElement;         // element whose Saha-Boltzmann plot gave the temperature
        unsigned temperatureFlags = 0;
        std::optional<double> electronDensityCm3;
        double electronDensityErrorCm3 = 0.0;
        DensityStatus densityStatus = DensityStatus::LineOutOfRange;
        DensitySource densitySource = DensitySource::None;
        unsigned densityFlags = 0;
        double starkFwhmNm = 0.0;           // of the density line, when measured
        // McWhirter's bound 1.6e12 T^1/2 (dE)^3 cm^-3 for the temperature and the largest
        // transition energy dE of the lines used; met or not when a density was measured.
        std::optional<double> mcWhirterMinimumCm3;
        std::optional<bool> mcWhirterMet;
        double noiseSigma = 0.0;            // noise of the spectrum, counts
        QVector<FoundLine> lines;           // in wavelength order
        QVector<BoltzmannFit> boltzmannFits; // one per element with usable lines
        QVector<ElementFraction> composition; // largest first; empty without a temperature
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
    // Reads a line table in the shipped format ('#' comments, one header line naming the
    // columns, one row per line; a header without the known names stands for the original
    // eight columns); rows that cannot be read are skipped and described in `errors`.
    static QVector<TableLine> parseLineTable(const QString &text, QStringList *errors = nullptr);
    // The table as peak finder targets, one per element in table order.
    static QVector<PeakFinder::ElementTarget> lineTargets(const QVector<TableLine> &table);

    // Ionisation energy of the neutral atom, eV (0 when the element is not in the shipped table).
    static double ionisationEnergyEv(const QString &element);
    // Partition function of the neutral atom (ion 1) or ion (ion 2) at temperatureK from the
    // shipped polynomial fits; 1 for a species not in the table.
    static double partitionFunction(const QString &element, int ion, double temperatureK);

    // Reads the instrument file of one spectrometer ("instrument_<serial>.txt" beside the
    // calibration files): `fwhm_nm = <nm>`, `range_nm = <first> <last>`, then optional response
    // rows "<nm> <relative response>". Nothing when it cannot be used; why in `error`.
    static std::optional<InstrumentProfile> parseInstrumentFile(const QString &name, const QString &text,
                                                                QString *error = nullptr);
    // The settings with every readable instrument file of the folder; what was read or skipped
    // goes to `messages`, one line each.
    static Settings settingsFromFolder(const QString &folder, QStringList *messages);

    // Area-normalised Voigt profile: Gaussian of standard deviation sigma convolved with a
    // Lorentzian of half width gamma, at offset x from the centre.
    static double voigt(double x, double sigma, double gamma);
};

} // namespace oradel::analysis
