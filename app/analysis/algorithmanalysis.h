#pragma once

#include <utility>
#include <vector>

// One point of a spectrum as the preprocessing sees it.
struct SpectrumChannelData
{
    double wavelength = 0.0; // nm
    double intensity = 0.0;  // counts
};

// The steps of the preprocessing pipeline: averaging, baseline subtraction and stitching.
// Every function works on its own copies or the one array it is handed; nothing is shared.
class AlgorithmAnalysis
{
public:
    // Point-by-point mean of the spectra. Spectra of unequal length are averaged over the
    // length they have in common; an empty list or an empty spectrum gives an empty result.
    static std::vector<SpectrumChannelData> average(const std::vector<std::vector<SpectrumChannelData>> &spectra);

    // Subtracts in place a running baseline: the 11th smallest intensity of the 100 points
    // starting at each point, or of the 99 points before it near the end; negative
    // differences become 0. Spectra shorter than the windows use the part that exists.
    static void background(std::vector<SpectrumChannelData> &spectrum);

    // Drops `trim` points from both ends of every spectrum and joins the spectra (already in
    // ascending order of first wavelength), each overlap taken from one spectrum only.
    static std::vector<SpectrumChannelData>
    cutRepeatSpecture(std::vector<std::pair<int, std::vector<SpectrumChannelData>>> spectra, int trim);

    // Orders spectra by their first wavelength; empty spectra first, NaN wavelengths last,
    // so that the ordering stays strict and weak for any input.
    static bool cmp(const std::pair<int, std::vector<SpectrumChannelData>> &a,
                    const std::pair<int, std::vector<SpectrumChannelData>> &b);
};
