// The start-up peak search on an arbitrary sample file: the reader of Data/1.csv (text mode,
// as the file is opened), then the peak finder with the window's default targets on what it
// read. Input: the file's bytes.
//
// Properties: the two arrays stay equally long, with no more values than lines after the
// header; writing the values back in the same format and reading them again gives the same
// floats (NaN stays NaN); on wavelengths in ascending order, the search's peaks lie within
// half a step of them.

#include "fuzz_check.h"
#include "peakfinder.h"
#include "samplespectrumfile.h"

#include <QBuffer>
#include <QByteArray>

#include <cmath>
#include <cstring>

using namespace oradel::analysis;

namespace {

bool sameFloat(float a, float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void read(const QByteArray &bytes, QVector<float> &wavelengths, QVector<float> &intensities)
{
    QBuffer buffer;
    buffer.setData(bytes);
    FUZZ_CHECK(buffer.open(QIODevice::ReadOnly | QIODevice::Text));
    readSampleSpectrum(buffer, wavelengths, intensities);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    QVector<float> wavelengths;
    QVector<float> intensities;
    read(bytes, wavelengths, intensities);
    FUZZ_CHECK(wavelengths.size() == intensities.size());
    // A line ends at \n, \r\n or a lone \r (the text stream's line ends).
    FUZZ_CHECK(wavelengths.size() <= bytes.count('\n') + bytes.count('\r'));

    QByteArray again = "wavelength,intensity\n";
    for (int i = 0; i < wavelengths.size(); ++i)
        again += QByteArray::number(wavelengths[i], 'g', 9) + ',' + QByteArray::number(intensities[i], 'g', 9) + '\n';
    QVector<float> wavelengthsAgain;
    QVector<float> intensitiesAgain;
    read(again, wavelengthsAgain, intensitiesAgain);
    FUZZ_CHECK(wavelengthsAgain.size() == wavelengths.size());
    for (int i = 0; i < wavelengths.size(); ++i)
        FUZZ_CHECK(sameFloat(wavelengthsAgain[i], wavelengths[i]) && sameFloat(intensitiesAgain[i], intensities[i]));

    const PeakFinder::DetectResult result = PeakFinder::DetectPeaks(
        wavelengths, intensities, PeakFinder::parseElementTargets(QStringLiteral("Al:394.40,396.15")),
        PeakFinder::Options());
    // A peak is the vertex of a parabola through three neighbours, at most half a step from
    // its middle one: on wavelengths in ascending order (as a sample file is) it stays within
    // half the widest step of the range; unordered values have no such range.
    bool ascending = true;
    float widestStep = 0.0f;
    for (int i = 1; i < wavelengths.size(); ++i) {
        ascending = ascending && wavelengths[i - 1] < wavelengths[i];
        widestStep = std::fmax(widestStep, wavelengths[i] - wavelengths[i - 1]);
    }
    if (ascending && std::isfinite(widestStep)) {
        const double margin = 0.5 * double(widestStep) * (1.0 + 1e-9);
        for (const PeakFinder::PeakInfo &peak : result.peaks)
            FUZZ_CHECK(peak.wavelength >= wavelengths.first() - margin && peak.wavelength <= wavelengths.last() + margin);
    }
    return 0;
}
