#pragma once

#include <QString>

#include <utility>
#include <vector>

// The run parameters, their checks and the angle text of their fields; nothing here needs a
// widget.
namespace oradel::run {

// The parameters of one run, fixed when it starts: controls changed later cannot touch it.
struct RunParameters
{
    int integrationTime = 0;
    int delayTime = 0;
    int collectionsCount = 0;
    double rotationAngle = 0.0;
    double maxElevation = 0.0;
    double maxAngleDepression = 0.0;
    double angleBeforeRun = 0.0; // stored with the run row, as the window showed it at the start
    QString sample; // what the operator said the run measures; empty: not given
    QString note;
    // Each spectrometer's serial and calibration state as the run starts, in detection order.
    std::vector<std::pair<QString, QString>> spectrometers;
};

// The most acquisitions a run takes per angle: a laser at 10 Hz fills 1000 s with them, and
// the angle's CSV file, one column per acquisition, stays a file a spreadsheet opens.
constexpr int kMaxCollectionsCount = 10000;

// "2.5°", "-15°", "0°": six significant digits and the degree sign.
QString formatAngle(double angle);
// An angle field's text without one trailing degree sign; text that is no number gives 0
// (and *ok false when ok is given).
double readAngleText(const QString &text, bool *ok = nullptr);
// The message of the first parameter check that fails, or an empty string. NaN (an angle
// field whose text is no number) fails its field's check.
QString collectionParameterError(int integrationTime, int collectionsCount, double rotationAngle,
                                 double maxElevation, double maxAngleDepression);
// The warning for a step the drive cannot make: above zero but below one drive position.
QString stepBelowResolutionError();
// The warning for more acquisitions per angle than a run takes.
QString collectionsAboveLimitError();

// The run's fields as the operator left them, read and checked: the values (0 where a field
// holds no number) and the first check that fails, or an empty error.
struct RunParameterReading
{
    RunParameters parameters;
    QString error;
};
RunParameterReading readRunParameters(int integrationTime, const QString &collectionsCount,
                                      const QString &rotationAngle, const QString &maxElevation,
                                      const QString &maxAngleDepression);

// One press of an angle step button on a value limited to [low, high].
struct AngleStep
{
    double value = 0.0;
    int clamped = 0; // -1: set to the low limit, +1: set to the high limit, 0: unchanged
};
AngleStep stepAngle(double value, double step, double low, double high);

} // namespace oradel::run
