#pragma once

// Physical constants and the limits that more than one step of the plasma analysis relies on;
// each step keeps its own tuning beside its code.
namespace oradel::analysis {

constexpr double PI = 3.14159265358979323846;
constexpr double FWHM_PER_SIGMA = 2.3548200450309493; // 2 sqrt(2 ln 2)
constexpr double BOLTZMANN_EV_PER_K = 8.617333262e-5;
constexpr double MIN_GAMMA_NM = 1e-5;
constexpr double MAX_GAMMA_NM = 20.0;
constexpr double MIN_INSTRUMENT_FWHM_NM = 1e-3;
// hc in eV nm, for the photon energy of a line.
constexpr double PHOTON_ENERGY_EV_NM = 1239.841984;
// A line closer than this many Voigt widths to a brighter self-absorbed or clipped line shares
// its misfit; farther out, its widened wing's bend across the line's window may reach this
// fraction of the line's peak.
constexpr double THICK_NEIGHBOUR_REACH = 1.5;
// Largest half window of a line fit.
constexpr double MAX_HALF_WINDOW_NM = 10.0;

} // namespace oradel::analysis
