#pragma once

#include "atomicdata.h"
#include "instrumentprofile.h"
#include "plasmaconstants.h"
#include "plasmaspectrum.h"

#include <QVector>

#include <functional>
#include <vector>

// The lines of the table measured in the spectrum: each fitted with a Voigt profile whose
// Gaussian part is the instrument (and Doppler) width, lines whose fit windows overlap
// together; what each line's fit gives.
namespace oradel::analysis {

// A table line found in the spectrum.
struct FoundLine
{
    TableLine line;
    double wavelengthNm = 0.0;   // fitted centre
    double peakIntensity = 0.0;  // fitted height above the local baseline, counts
    double area = 0.0;           // integrated intensity over the spectral response, counts x nm
    double areaError = 0.0;      // its standard deviation from the spectrum's noise
    double lorentzFwhmNm = 0.0;  // fitted Lorentzian (Stark) width
    double lorentzRelativeError = 0.0;
    double gaussianFwhmNm = 0.0; // instrument and Doppler width used in the fit
    double signalToNoise = 0.0;
    bool saturated = false;      // flat, clipped top: its area and width are not trusted
    bool fitConverged = true;    // false: the line is left out of every result
    bool selfAbsorbed = false;   // failed a self-absorption check: left out of the plots
    bool usedForTemperature = false;
    bool usedForComposition = false;
    // Shares its light with a line of another element of the sample that the fit cannot tell
    // from it (a known interference): kept out of every plot.
    bool interfered = false;
    // Estimated optical depth at the line centre (thin-line estimate scaled by the plasma's
    // Planck function); 0 until the temperature is known.
    double opticalDepth = 0.0;
    double boltzmannX = 0.0;     // E_k, plus the ionisation energy for an ion line
    double boltzmannY = 0.0;     // ln(area x wavelength / gA), Saha-corrected for an ion line
};

// What the line fits of one spectrum share: the spectrum, the table, the instruments and the
// widths learnt from the lines fitted so far.
struct Context
{
    const Spectrum &spectrum;
    const QVector<TableLine> &table;
    double defaultInstrumentFwhm;
    const QVector<InstrumentProfile> &instruments; // by their first wavelength
    // Where each profile takes over from the one before it in a stitched overlap.
    const std::vector<double> &takesOverNm;
    double tolerance;
    double minSignalToNoise;
    double noise;
    // Prior of the Lorentzian widths of lines without Stark data: ln(gamma / nm) and spread;
    // no prior while the spread is 0.
    double widthPriorLogGamma = 0.0;
    double widthPriorSpread = 0.0;

    const InstrumentProfile *profileAt(double wavelengthNm) const
    {
        const InstrumentProfile *best = nullptr;
        for (int k = 0; k < instruments.size(); ++k)
            if (wavelengthNm >= takesOverNm[size_t(k)] && wavelengthNm <= instruments[k].lastNm)
                best = &instruments[k];
        return best;
    }
    double instrumentFwhm(double wavelengthNm) const
    {
        const InstrumentProfile *p = profileAt(wavelengthNm);
        return p ? std::max(p->fwhmNm, MIN_INSTRUMENT_FWHM_NM) : defaultInstrumentFwhm;
    }
    double response(double wavelengthNm) const
    {
        const InstrumentProfile *p = profileAt(wavelengthNm);
        return p ? interpolatedResponse(p->response, wavelengthNm) : 1.0;
    }
};

// Fits the given table lines (indices into context.table) in the spectrum, the Doppler widths
// taken at temperatureK.
//
// A weak line's own pixels hardly tell its Lorentzian width, and a width free to follow the
// noise or a neighbour's wing takes area with it. The groups with a strong line are fitted
// first, with free widths; the widths their well-measured lines show (the first time, kept in
// the context) then serve as a prior for the other groups and for groups fitted first whose
// lines' widths came out loose.
std::vector<FoundLine> measureLines(Context &context, const std::vector<int> &tableIndices, double temperatureK);

// Lines of one ion closer than a fraction of the instrument width are one line to the fit:
// their sum, at the gA-weighted wavelength and energies.
QVector<TableLine> mergedTable(const QVector<TableLine> &table, const std::function<double(double)> &instrumentFwhm);

} // namespace oradel::analysis
