#pragma once

#include "algorithmanalysis.h"

#include <map>
#include <utility>
#include <vector>

// Turns the raw spectra of one or more acquisitions (one spectrum per spectrometer key in
// each) into one combined spectrum: average per spectrometer, order by wavelength, subtract
// the baseline, trim and stitch.
class SpectrumAlgorithm
{
public:
    using RawSpectrum = std::vector<std::pair<double, double>>;
    using RawAcquisitions = std::vector<std::map<int, RawSpectrum>>;
    using ChannelList = std::vector<std::pair<int, std::vector<SpectrumChannelData>>>;

    // The combined spectrum as (wavelength, intensity) pairs; empty for empty input.
    std::vector<std::pair<double, double>> handleRawSpectrumList(RawAcquisitions raw);

    // Averages the spectra of every key over the acquisitions and orders the averaged
    // spectra by their first wavelength.
    ChannelList baseHandle(RawAcquisitions raw);
};
