#pragma once

#include "plasmaspectrum.h"

#include <QPointF>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <vector>

// What each spectrometer adds to the combined spectrum, and its instrument file.
namespace oradel::analysis {

// What one spectrometer adds to the spectrum over its range: its instrument width and its
// relative spectral response (counts per unit radiance, any scale).
struct InstrumentProfile
{
    QString name;
    double firstNm = 0.0;
    double lastNm = 0.0;
    double fwhmNm = 0.0;
    QVector<QPointF> response; // (nm, relative response), ascending; empty: flat
};

// The response at a wavelength, linear between rows and held beyond the ends; 1 when flat.
double interpolatedResponse(const QVector<QPointF> &response, double wavelengthNm);
// Where each instrument profile (ordered by first wavelength) takes over from the one before
// it in the stitched spectrum.
std::vector<double> stitchPoints(const Spectrum &spectrum, const QVector<InstrumentProfile> &instruments);
// Finite numbers, an ascending range, a positive width and response: what a fit can rely on.
bool isUsable(const InstrumentProfile &profile);

// Why a profile is no spectrometer's (FWHM outside 0.01-5 nm, range outside 100-1200 nm, a
// response that is not finite and positive); empty when it is within those bounds.
QString physicalBoundsProblem(const InstrumentProfile &profile);

// Reads the instrument file of one spectrometer ("instrument_<serial>.txt" beside the
// calibration files): `fwhm_nm = <nm>`, `range_nm = <first> <last>`, then optional response
// rows "<nm> <relative response>". Nothing when it cannot be read or is outside the physical
// bounds; why in `error`.
std::optional<InstrumentProfile> parseInstrumentFile(const QString &name, const QString &text,
                                                     QString *error = nullptr);
// Every readable instrument file of the folder within the physical bounds; what was read or
// skipped, and why, goes to `messages`, one line each.
QVector<InstrumentProfile> readInstrumentFolder(const QString &folder, QStringList *messages);

} // namespace oradel::analysis
