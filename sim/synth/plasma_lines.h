#pragma once

// The application's tables of emission lines and of ionisation energies and partition
// functions for plasma diagnostics, compiled into the stand-in so that its spectra follow the
// same atomic data the analysis uses (the data only: the stand-in's physics is its own code).

#include <array>
#include <string>
#include <vector>

namespace oradel::sim {

struct PlasmaLine
{
    std::string element;
    int ion = 1;                 // 1 neutral atom, 2 singly charged ion
    double wavelengthNm = 0.0;   // in air
    double lowerEnergyEv = 0.0;  // E_i
    double upperEnergyEv = 0.0;  // E_k
    double gA = 0.0;             // g_k * A_ki, 1/s
    double massU = 0.0;          // emitter mass, atomic mass units
    double starkFwhmNm = 0.0;    // 0: no width data
    double starkRefDensityCm3 = 0.0;
    double starkDensityExponent = 1.0;
    std::string flags;           // "R" self-absorbing resonance or low-level line, "A" ambient gas
    double doubletNm = 0.0;      // the other line of a fixed-ratio doublet, 0 when none
};

// Parses the table's CSV text ('#' comments, one header line, then one line per row). The
// header names the columns; a header without the known names means the first eight columns
// of the original layout (element, wavelength, E_k, gA, mass, Stark FWHM, reference density,
// exponent). Rows that cannot be read are skipped and described in `errors` when given.
std::vector<PlasmaLine> parsePlasmaLines(const std::string &text, std::vector<std::string> *errors = nullptr);

// The compiled-in table, parsed once.
const std::vector<PlasmaLine> &plasmaLines();

// The compiled-in table's text, as the build read it from the application's data folder.
const char *plasmaLineTableText();

// Ionisation energy and partition function polynomial of one species.
struct SpeciesData
{
    std::string element;
    int ion = 1;
    double ionisationEnergyEv = 0.0;
    std::array<double, 6> coefficients{}; // ln U = sum a_i (ln T)^i
};

// The compiled-in species table (same CSV conventions as the line table).
const std::vector<SpeciesData> &plasmaSpecies();
const char *plasmaSpeciesTableText();

} // namespace oradel::sim
