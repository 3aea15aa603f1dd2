#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace oradel::sim {

// One atomic emission line of a laser-induced plasma, drawn as a Lorentzian profile.
struct EmissionLine
{
    const char *element;
    double wavelengthNm;
    double amplitude;   // peak height above the continuum, in counts
    double halfWidthNm; // half width at half maximum
};

// Lines commonly seen in LIBS of soils, alloys and air (180-1000 nm), with plausible
// relative heights. Aluminium 394.40 and 396.15 nm are always among them.
const std::vector<EmissionLine> &libsLines();

// Full width at half maximum of the stand-in rig's instrument function (a Gaussian): the
// slit image on a 2048-pixel channel of about 250 nm covers about two pixels.
constexpr double STANDIN_INSTRUMENT_FWHM_NM = 0.25;

// Electron-impact Stark FWHM the stand-in gives a line that has no width data of its own, at
// 1e16 cm^-3 and growing linearly with the electron density: a typical magnitude for neutral
// metal lines, not a measured value.
constexpr double GENERIC_STARK_FWHM_NM_AT_1E16 = 0.01;

// One element of the plasma and how bright it is.
struct PlasmaElement
{
    std::string element;         // symbol as in the line table, e.g. "Fe"
    double strongestPeakCounts;  // peak height of the element's brightest line above the continuum
};

// One element of the plasma by its share of the mass.
struct ElementShare
{
    std::string element;
    double massFraction; // any positive weights; they are normalised to a sum of 1
};

// A plasma in local thermodynamic equilibrium seen through the stand-in's optics: the lines of
// the shared line table, their populations from the Saha and Boltzmann distributions at
// temperatureK and electronDensityCm3 (neutral atoms and singly charged ions), Lorentzian Stark
// widths from electronDensityCm3, and a Gaussian of the instrument width and the Doppler width,
// which makes every line a Voigt profile.
struct PlasmaConditions
{
    double temperatureK = 10000.0;
    double electronDensityCm3 = 1e17;
    double instrumentFwhmNm = STANDIN_INSTRUMENT_FWHM_NM;
    // Elements present; a table element not listed is absent. The brightness stands in for
    // the element's number density, which this mode does not model.
    std::vector<PlasmaElement> elements = {{"Fe", 12000.0}, {"Ca", 9000.0}, {"Mg", 7000.0}, {"Al", 6000.0},
                                           {"Cu", 5000.0},  {"Na", 10000.0}, {"H", 4000.0}};
    // Detector full scale: every pixel is clipped to it (after the noise); 0 means no clipping.
    double fullScaleCounts = 0.0;

    // When not empty, the plasma's composition replaces `elements`: number densities follow
    // from the mass fractions and charge neutrality (n_e = the density of singly charged ions),
    // and one scale brings the brightest line of the spectrum to brightestPeakCounts.
    std::vector<ElementShare> composition;
    double brightestPeakCounts = 20000.0;
    // Depth of the plasma along the line of sight with a composition: each line absorbs its
    // own light as a homogeneous slab does, I = S (1 - exp(-tau)), which bends the line's
    // curve of growth and flattens its top. 0: optically thin.
    double pathLengthCm = 0.0;
    // Relative sensitivity of the optics and detector by wavelength, (nm, factor) pairs in
    // ascending order, linearly interpolated and held at the ends; it multiplies the lines and
    // the continuum. Empty: 1 everywhere.
    std::vector<std::pair<double, double>> spectralResponse;
    // With a composition: doubly charged ions take part in the Saha balance (they hold atoms
    // that none of the drawn lines shows, and give two electrons each to the density).
    bool doublyChargedIons = false;
    // Also draw real lines the shared line table does not list, some right beside its lines,
    // as a sample's spectrum has them.
    bool unlistedLines = false;
};

struct SynthOptions
{
    double darkLevel = 800.0;         // sensor offset, counts
    double continuumPeak = 1500.0;    // height of the plasma's broad continuum, counts
    double continuumCentreNm = 450.0; // where the continuum is highest
    double lineScale = 1.0;           // multiplies every line amplitude
    double noiseSigma = 12.0;         // Gaussian read noise, counts
    // Without it the lines are those of libsLines(); with it, the physically consistent lines
    // of these plasma conditions (lineScale still multiplies them).
    std::optional<PlasmaConditions> plasma;
};

// Intensity of every pixel for the given wavelength table; deterministic for a given rng state.
std::vector<float> synthesizeSpectrum(const std::vector<float> &wavelengths, const SynthOptions &options,
                                      std::mt19937 &rng);

// Same, without noise: the expected value of every pixel.
std::vector<float> synthesizeSpectrumNoiseFree(const std::vector<float> &wavelengths, const SynthOptions &options);

// Area-normalised Voigt profile at offset x from the line centre: a Gaussian of standard
// deviation sigma convolved with a Lorentzian of half width gamma (same unit as x).
double voigtProfile(double x, double sigma, double gamma);

// Doppler FWHM in nm of a line of an emitter of the given mass (atomic mass units).
double dopplerFwhmNm(double wavelengthNm, double temperatureK, double massU);

// One line of the plasma as synthesized: where it is, its shape and its integrated intensity.
struct SynthesizedLine
{
    std::string element;
    double wavelengthNm;
    double areaCountsNm;   // integrated intensity above the continuum, counts x nm
    double gaussianFwhmNm; // instrument and Doppler
    double lorentzFwhmNm;  // Stark
    double peakCounts;     // height of the profile at its centre
    int ion = 1;
    double opticalDepth = 0.0;          // at the line centre; 0 when optically thin
    double selfAbsorptionFactor = 1.0;  // emitted area over the optically thin area
};

// Partition function of a species of the compiled-in table at temperatureK (1 when the
// species is not in the table).
double partitionFunction(const std::string &element, int ion, double temperatureK);

// The relative response at a wavelength (1 without a table).
double responseAt(const std::vector<std::pair<double, double>> &response, double wavelengthNm);

// The lines these conditions produce, in line table order (absent elements left out).
std::vector<SynthesizedLine> plasmaLineList(const PlasmaConditions &conditions);

} // namespace oradel::sim
