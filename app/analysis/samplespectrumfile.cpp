/*
 * Parses comma-separated text into two parallel arrays; the path overload opens the file and
 * leaves the parsing to the device overload.
 */
#include "samplespectrumfile.h"

#include <QDebug>
#include <QFile>
#include <QStringList>
#include <QTextStream>

namespace oradel::analysis {

void readSampleSpectrum(QIODevice &device, QVector<float> &wavelengths, QVector<float> &intensities)
{
    QTextStream in(&device);
    // The first line is dropped whatever it holds, numbers included.
    in.readLine();
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(',');
        if (fields.size() < 2)
            continue;
        bool wavelengthOk = false;
        bool intensityOk = false;
        const float wavelength = fields[0].trimmed().toFloat(&wavelengthOk);
        const float intensity = fields[1].trimmed().toFloat(&intensityOk);
        // Both must parse before either is appended, or the arrays would lose step.
        if (wavelengthOk && intensityOk) {
            wavelengths.append(wavelength);
            intensities.append(intensity);
        }
    }
}

void readSampleSpectrum(const QString &path, QVector<float> &wavelengths, QVector<float> &intensities)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "Cannot open file:" << path;
        // The caller sees a failure only as arrays left unchanged.
        return;
    }
    readSampleSpectrum(file, wavelengths, intensities);
}

} // namespace oradel::analysis
