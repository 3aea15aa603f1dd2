#include "acquisitionset.h"

#include "sweeprules.h"

#include <algorithm>
#include <limits>

using namespace oradel::storage;

namespace oradel::run {

void AcquisitionSet::setDevices(const QStringList &serials)
{
    m_devices = serials;
}

void AcquisitionSet::begin()
{
    m_spectrumMap.clear();
    m_spectrumMapList.clear();
    m_receivedCount = 0;
    m_receivedSerials.clear();
    m_startedAt = QDateTime::currentDateTimeUtc();
}

bool AcquisitionSet::takeStartTicket(quint64 ticket)
{
    if (ticket != m_startTicket)
        return false; // an acquisition discarded since
    m_startTicket = 0;
    return true;
}

bool AcquisitionSet::add(const QString &serial, const QVector<float> &wavelengths, const QVector<float> &intensities)
{
    m_receivedSerials << serial;
    ++m_receivedCount;
    const int deviceCount = m_devices.size();
    if (deviceCount == 0)
        return false;
    for (const QString &device : m_devices) {
        if (device != serial)
            continue;
        const int points = std::min(wavelengths.size(), intensities.size());
        std::vector<SampleSpectrum> received(static_cast<size_t>(points));
        for (int j = 0; j < points; ++j)
            received[static_cast<size_t>(j)] = {wavelengths[j], intensities[j]};
        m_spectrumMap[spectrumKey(serial)] = std::move(received);
        if (m_receivedCount % deviceCount == 0)
            m_spectrumMapList.push_back(m_spectrumMap);
    }
    if (m_receivedCount != deviceCount)
        return false;
    m_receivedCount = 0;
    return true;
}

void AcquisitionSet::beginContinuous()
{
    begin();
}

bool AcquisitionSet::addLatest(const QString &serial, const QVector<float> &wavelengths,
                               const QVector<float> &intensities)
{
    if (!m_devices.contains(serial))
        return false;
    const int points = std::min(wavelengths.size(), intensities.size());
    std::vector<SampleSpectrum> &received = m_spectrumMap[spectrumKey(serial)];
    received.resize(static_cast<size_t>(points));
    for (int j = 0; j < points; ++j)
        received[static_cast<size_t>(j)] = {wavelengths[j], intensities[j]};
    if (!m_receivedSerials.contains(serial))
        m_receivedSerials << serial;
    if (m_receivedSerials.size() < m_devices.size())
        return false;
    m_spectrumMapList.assign(1, m_spectrumMap);
    m_receivedSerials.clear();
    m_startedAt = QDateTime::currentDateTimeUtc();
    return true;
}

void AcquisitionSet::discard()
{
    m_startTicket = 0;
    m_receivedCount = 0;
    m_spectrumMap.clear();
    m_spectrumMapList.clear();
}

const std::vector<SampleSpectrum> *AcquisitionSet::spectrumOf(const QString &serial) const
{
    const auto found = m_spectrumMap.find(spectrumKey(serial));
    return found == m_spectrumMap.end() ? nullptr : &found->second;
}

QStringList AcquisitionSet::silentDevices() const
{
    QStringList silent;
    for (const QString &serial : m_devices)
        if (!m_receivedSerials.contains(serial))
            silent << serial;
    return silent.isEmpty() ? m_devices : silent;
}

QStringList AcquisitionSet::saturatedDevices() const
{
    QStringList saturated;
    for (const QString &serial : m_devices) {
        const std::vector<SampleSpectrum> *points = spectrumOf(serial);
        if (points && std::any_of(points->begin(), points->end(),
                                  [](const SampleSpectrum &point) { return point.intensity >= kFullScaleCounts; }))
            saturated << serial;
    }
    return saturated;
}

AcquisitionRecord AcquisitionSet::record(int position, int integrationTime, bool storeRawSpectra) const
{
    AcquisitionRecord record;
    record.angle = positionToAngle(position);
    record.position = position;
    record.startedAt = m_startedAt;
    record.finishedAt = QDateTime::currentDateTimeUtc();
    record.integrationTime = integrationTime;
    // The devices that delivered, in the order they were detected (not the order they answered).
    for (const QString &serial : m_devices)
        if (m_receivedSerials.contains(serial))
            record.serials << serial;
    record.saturatedSerials = saturatedDevices();
    record.storeRawSpectra = storeRawSpectra;
    if (!storeRawSpectra)
        return record; // nothing reads the copies but the store
    for (const QString &serial : m_devices) {
        const std::vector<SampleSpectrum> *points = spectrumOf(serial);
        if (!points)
            continue;
        AcquisitionRecord::RawSpectrum raw;
        raw.serial = serial;
        raw.wavelengths.reserve(points->size());
        raw.intensities.reserve(points->size());
        for (const SampleSpectrum &point : *points) {
            raw.wavelengths.push_back(point.wavelength);
            raw.intensities.push_back(point.intensity);
        }
        record.rawSpectra.push_back(std::move(raw));
    }
    return record;
}

int AcquisitionSet::spectrumKey(const QString &serial) const
{
    bool numeric = false;
    const int number = serial.toInt(&numeric, 10);
    if (numeric && QString::number(number) == serial)
        return number;
    const int index = m_devices.indexOf(serial);
    if (index >= 0)
        return -1 - index;
    return std::numeric_limits<int>::min();
}

std::vector<AcquisitionSet::RawSpectrumMap> AcquisitionSet::toRawSpectra(const std::vector<SpectrumMap> &spectra)
{
    std::vector<RawSpectrumMap> raw;
    raw.reserve(spectra.size());
    for (const SpectrumMap &map : spectra) {
        RawSpectrumMap converted;
        for (const auto &[key, spectrum] : map) {
            auto &pairs = converted[key];
            pairs.reserve(spectrum.size());
            for (const SampleSpectrum &point : spectrum)
                pairs.emplace_back(point.wavelength, point.intensity);
        }
        raw.push_back(std::move(converted));
    }
    return raw;
}

std::vector<SampleSpectrum> AcquisitionSet::toSamples(const std::vector<std::pair<double, double>> &points)
{
    std::vector<SampleSpectrum> spectrum;
    spectrum.reserve(points.size());
    for (const auto &[wavelength, intensity] : points)
        spectrum.push_back({wavelength, intensity});
    return spectrum;
}

} // namespace oradel::run
