#pragma once

// The application's table of neutral-atom lines for plasma diagnostics, compiled into the
// stand-in so that its spectra follow the same atomic data the analysis uses.

#include <string>
#include <vector>

namespace oradel::sim {

struct PlasmaLine
{
    std::string element;
    double wavelengthNm = 0.0;   // in air
    double upperEnergyEv = 0.0;  // E_k
    double gA = 0.0;             // g_k * A_ki, 1/s
    double massU = 0.0;          // emitter mass, atomic mass units
    double starkFwhmNm = 0.0;    // 0: no width data
    double starkRefDensityCm3 = 0.0;
    double starkDensityExponent = 1.0;
};

// Parses the table's CSV text ('#' comments, one header line, then one line per row). Rows
// that cannot be read are skipped and described in `errors` when given.
std::vector<PlasmaLine> parsePlasmaLines(const std::string &text, std::vector<std::string> *errors = nullptr);

// The compiled-in table, parsed once.
const std::vector<PlasmaLine> &plasmaLines();

// The compiled-in table's text, as the build read it from the application's data folder.
const char *plasmaLineTableText();

} // namespace oradel::sim
