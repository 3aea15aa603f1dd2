#pragma once

#include <QByteArray>

#include <vector>

// The measurement database: one `measure` row per run, one `spectrometer` row per processed
// acquisition. Ids are MAX + 1 of their table; every insert commits on its own, so rows
// written before a failure stay.
class MeasurementStore
{
public:
    // Writes the run row. The angles are stored truncated toward zero (0.5 -> 0, -1.7 -> -1).
    static bool saveBasicData(int collectionsCount, int delayTime, int integrationTime,
                              double rotationAngle, double currentAngle);

    // Writes one acquisition of the run started last; measureIndex counts from 1 at every angle.
    static bool saveSpectra(int measureIndex, const std::vector<double> &wavelengths,
                            const std::vector<double> &intensities);

    // Byte array format of the spectrum columns: big-endian IEEE-754 doubles, back to back.
    static QByteArray encodeDoubles(const std::vector<double> &values);
    // Reads whole doubles only; a trailing fragment shorter than 8 bytes is ignored.
    static std::vector<double> decodeDoubles(const QByteArray &bytes);
};
