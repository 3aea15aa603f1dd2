#include "spectrumalgorithm.h"

#include <algorithm>

std::vector<std::pair<double, double>> SpectrumAlgorithm::handleRawSpectrumList(RawAcquisitions raw)
{
    ChannelList channels = baseHandle(std::move(raw));
    for (auto &channel : channels)
        AlgorithmAnalysis::background(channel.second);
    const std::vector<SpectrumChannelData> joined = AlgorithmAnalysis::cutRepeatSpecture(std::move(channels), 30);

    std::vector<std::pair<double, double>> result;
    result.reserve(joined.size());
    for (const SpectrumChannelData &point : joined)
        result.emplace_back(point.wavelength, point.intensity);
    return result;
}

SpectrumAlgorithm::ChannelList SpectrumAlgorithm::baseHandle(RawAcquisitions raw)
{
    // Each input spectrum is released as soon as it is converted, and each key's spectra as
    // soon as they are averaged, so the memory of one feeds the next.
    std::map<int, std::vector<std::vector<SpectrumChannelData>>> byKey;
    for (auto &acquisition : raw) {
        for (auto &[key, pairs] : acquisition) {
            std::vector<SpectrumChannelData> spectrum;
            spectrum.reserve(pairs.size());
            for (const auto &[wavelength, intensity] : pairs)
                spectrum.push_back({wavelength, intensity});
            RawSpectrum().swap(pairs);
            byKey[key].push_back(std::move(spectrum));
        }
    }

    ChannelList channels;
    channels.reserve(byKey.size());
    for (auto &[key, spectra] : byKey) {
        channels.emplace_back(key, AlgorithmAnalysis::average(spectra));
        std::vector<std::vector<SpectrumChannelData>>().swap(spectra);
    }
    std::sort(channels.begin(), channels.end(), AlgorithmAnalysis::cmp);
    return channels;
}
