#pragma once

#include <QIODevice>
#include <QString>
#include <QVector>

namespace oradel::analysis {

// The sample spectrum the start-up peak search reads: a header line, then
// "wavelength,intensity[,...]" per line. A line whose first two fields are not both numbers
// is skipped; the values read are appended to the two arrays, which stay equally long.
void readSampleSpectrum(QIODevice &device, QVector<float> &wavelengths, QVector<float> &intensities);

// The same from a file; a file that cannot be opened reads as no values.
void readSampleSpectrum(const QString &path, QVector<float> &wavelengths, QVector<float> &intensities);

} // namespace oradel::analysis
