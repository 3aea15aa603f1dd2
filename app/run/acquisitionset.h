#pragma once

#include "measurementstore.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <utility>
#include <vector>

// One point of a spectrum as the window handles it.
struct SampleSpectrum
{
    double wavelength = 0.0;
    double intensity = 0.0;
};

namespace oradel::run {

// The spectrometers' converter gives 16 bits: 65535 counts is the most a pixel reads (the
// emulated devices clip there too). The driver does not report a full scale of its own.
constexpr double kFullScaleCounts = 65535.0;

// The spectra of one acquisition as the spectrometers deliver them: which device delivered,
// the set handed on for averaging and stitching once every device did, the record stored with
// the result and the devices still silent when the watchdog expires. GUI thread only.
class AcquisitionSet
{
public:
    using SpectrumMap = std::map<int, std::vector<SampleSpectrum>>;
    using RawSpectrumMap = std::map<int, std::vector<std::pair<double, double>>>;

    // The detected spectrometers' serial numbers, in the order they were detected.
    void setDevices(const QStringList &serials);
    const QStringList &devices() const { return m_devices; }

    // A new acquisition: nothing received yet, its start time now. A device that failed to
    // deliver in an earlier acquisition cannot shift this one's set.
    void begin();
    // The driver's queued start of the acquisition under way; 0: none.
    void setStartTicket(quint64 ticket) { m_startTicket = ticket; }
    // Whether a refusal with this ticket concerns the acquisition under way; it is then used up.
    bool takeStartTicket(quint64 ticket);
    // One device's spectrum (an intensity list shorter than the wavelength list is cut to the
    // common length). True when the set is complete: as many spectra as devices arrived.
    bool add(const QString &serial, const QVector<float> &wavelengths, const QVector<float> &intensities);
    // A continuous acquisition: the devices deliver cycle after cycle, each at its own pace.
    // A frame is complete once every device delivered since the last frame; a device that
    // delivers again before that replaces its spectrum, so the frame holds the newest of each.
    void beginContinuous();
    // add() of a continuous acquisition: true when the spectrum completes a frame, which then
    // is the only set in spectrumMapList().
    bool addLatest(const QString &serial, const QVector<float> &wavelengths, const QVector<float> &intensities);
    // Drops everything received; a refusal of the start just stopped ends nothing more.
    void discard();

    // The completed sets, as the averaging takes them.
    const std::vector<SpectrumMap> &spectrumMapList() const { return m_spectrumMapList; }
    // A device's latest spectrum in this acquisition, or null when it delivered none.
    const std::vector<SampleSpectrum> *spectrumOf(const QString &serial) const;
    // The devices that have not delivered; every device when each has (then the processed
    // result is what is missing, and any of them may be to blame).
    QStringList silentDevices() const;
    // The devices whose spectrum in this acquisition reached full scale, in detection order.
    QStringList saturatedDevices() const;
    // What is stored with the processed result: when it was taken, where the drive was sent
    // (the position and the angle it stands for, so the two always agree), the devices that
    // delivered (in detection order), those whose spectrum reached full scale and, when asked
    // for, each one's spectrum as delivered.
    oradel::storage::AcquisitionRecord record(int position, int integrationTime, bool storeRawSpectra) const;

    // The key of a device's spectrum in a set. Keyed by the serial's text: serials with letters
    // must not all fall on one key. Numeric serials keep their number, so a rig of them
    // stitches exactly as before.
    int spectrumKey(const QString &serial) const;

    static std::vector<RawSpectrumMap> toRawSpectra(const std::vector<SpectrumMap> &spectra);
    static std::vector<SampleSpectrum> toSamples(const std::vector<std::pair<double, double>> &points);

private:
    QStringList m_devices;
    int m_receivedCount = 0;
    QStringList m_receivedSerials; // devices that delivered in the acquisition under way
    SpectrumMap m_spectrumMap;
    std::vector<SpectrumMap> m_spectrumMapList;
    QDateTime m_startedAt;
    quint64 m_startTicket = 0;
};

} // namespace oradel::run
