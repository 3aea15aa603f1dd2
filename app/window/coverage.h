#pragma once

#include "plotinterval.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <map>
#include <optional>
#include <vector>

// Which wavelengths the spectrometers at hand cover, against those the rig is known to have:
// the ones found at start-up and the ones with a calibration file. A missing spectrometer
// leaves a gap that the plot must not bridge and the analysis must not pretend to have seen.
namespace oradel::window {

// Serial number → the wavelengths the spectrometer covers, when known.
using SpectrometerRanges = std::map<QString, std::optional<Interval>>;

struct Coverage
{
    QStringList expected; // every spectrometer the rig is known to have, present ones included
    QStringList missing;  // expected, but not present
    int present = 0;
    QVector<Interval> covered; // what the present ones cover, merged, in ascending order
    // Within the span of every known range, what no present spectrometer covers.
    QVector<Interval> gaps;
};

// The wavelengths a table covers: from its first to its last value, widened by half a pixel
// on either side, so that two devices that abut cover their common edge. Nothing for a table
// without a finite value.
std::optional<Interval> tableRange(const std::vector<double> &wavelengths);

Coverage coverageOf(const SpectrometerRanges &expected, const SpectrometerRanges &present);

// Indices of the points that start a new piece of the curve: where two neighbouring points lie
// on either side of a gap. The first point starts the first piece and is not listed.
std::vector<int> pieceStarts(const std::vector<double> &wavelengths, const QVector<Interval> &gaps);

// The wavelength range of each piece of the curve (pieceStarts), in order.
QVector<Interval> pieceRanges(const std::vector<double> &wavelengths, const std::vector<int> &starts);

bool withinAny(double wavelength, const QVector<Interval> &ranges);

// "180.0–420.0 nm" or "180.0–420.0、630.0–900.0 nm"; empty without a range.
QString rangesText(const QVector<Interval> &ranges);

// Serial numbers with a file "wavelength_calibrated_<serial>.txt" in `folder`, each with the
// range of its values (none when they cannot be read). Read without a word to the run log:
// the device manager reports on the files of the devices it finds.
SpectrometerRanges calibrationFileRanges(const QString &folder);

} // namespace oradel::window
