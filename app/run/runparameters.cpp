/*
 * Converts angle fields between text and numbers, validates the parameters a run needs and
 * computes single angle steps. readRunParameters() ties the pieces together: it parses the fields
 * through readAngleText(), passes the values to collectionParameterError(), then tests the step
 * against the drive's resolution. Errors travel as message strings, where an empty one means
 * acceptance. No state is kept between calls, so results depend on the arguments alone.
 */
#include "runparameters.h"

#include "sweeprules.h"

#include <cmath>
#include <limits>

namespace oradel::run {

QString formatAngle(double angle)
{
    // The 'g' format drops trailing zeros, so 2.50 is shown as 2.5°.
    return QString::number(angle, 'g', 6) + QStringLiteral("°");
}

double readAngleText(const QString &text, bool *ok)
{
    QString number = text;
    if (number.endsWith(QStringLiteral("°")))
        number.chop(1);
    return number.toDouble(ok);
}

QString stepBelowResolutionError()
{
    return QStringLiteral("采集参数的步进角度小于探针管的最小步距%1！").arg(formatAngle(kDriveResolutionDegrees));
}

QString collectionsAboveLimitError()
{
    return QStringLiteral("每个角度的采集次数不能超过%1次！").arg(kMaxCollectionsCount);
}

// Checks run in order and the first failure decides the message. A step of 0 passes here.
QString collectionParameterError(int integrationTime, int collectionsCount, double rotationAngle,
                                 double maxElevation, double maxAngleDepression)
{
    if (integrationTime <= 0)
        return QStringLiteral("采集参数的积分时间不合法！");
    if (collectionsCount <= 0)
        return QStringLiteral("采集参数的采集次数不合法！");
    if (collectionsCount > kMaxCollectionsCount)
        return collectionsAboveLimitError();
    // Written so that NaN, which stands for text that is no number, fails as well.
    if (!(rotationAngle >= 0 && rotationAngle <= 15))
        return QStringLiteral("采集参数的步进角度不合法！");
    if (!(maxElevation >= -15 && maxElevation <= 15))
        return QStringLiteral("采集参数的最大仰角不合法！");
    if (!(maxAngleDepression >= -15 && maxAngleDepression <= 15))
        return QStringLiteral("采集参数的最大俯角不合法！");
    // Both limits share one signed scale with elevation at the lower end: -5 and 10 pass, 10 and
    // -5 fail, equal values pass.
    if (maxElevation > maxAngleDepression)
        return QStringLiteral("采集参数的最大俯角不能小于最大仰角！");
    return {};
}

// Fields not read here, such as delayTime and sample, keep their defaults. The values are returned
// even when error is set, so check error before using them.
RunParameterReading readRunParameters(int integrationTime, const QString &collectionsCount,
                                      const QString &rotationAngle, const QString &maxElevation,
                                      const QString &maxAngleDepression)
{
    RunParameterReading reading;
    RunParameters &p = reading.parameters;
    bool countOk = false;
    bool stepOk = false;
    bool elevationOk = false;
    bool depressionOk = false;
    p.integrationTime = integrationTime;
    p.collectionsCount = collectionsCount.toInt(&countOk, 10);
    p.rotationAngle = readAngleText(rotationAngle, &stepOk);
    p.maxElevation = readAngleText(maxElevation, &elevationOk);
    p.maxAngleDepression = readAngleText(maxAngleDepression, &depressionOk);

    // Text that is no number fails its field's check instead of running as 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    reading.error = collectionParameterError(p.integrationTime, countOk ? p.collectionsCount : 0,
                                             stepOk ? p.rotationAngle : nan, elevationOk ? p.maxElevation : nan,
                                             depressionOk ? p.maxAngleDepression : nan);
    // A step the drive cannot resolve would never advance the sweep.
    if (reading.error.isEmpty() && p.rotationAngle > 0 && p.rotationAngle < kDriveResolutionDegrees - 1e-9)
        reading.error = stepBelowResolutionError();
    return reading;
}

// Only the limit in the direction of the step is tested. With high 15, 14.5 plus 1 gives 15 and
// clamped 1; landing exactly on 15 leaves clamped 0.
AngleStep stepAngle(double value, double step, double low, double high)
{
    AngleStep result{value + step, 0};
    // Repeated 0.1 steps drift around zero; an exact zero needs no limit test.
    if (std::fabs(result.value) < 1e-10) {
        // Without this, stepping from -0.3 by 0.1 three times would leave about 2.8e-17, which
        // formatAngle() would show in exponent form.
        result.value = 0.0;
        return result;
    }
    if (step < 0 && result.value < low) {
        result.value = low;
        result.clamped = -1;
    } else if (step > 0 && result.value > high) {
        result.value = high;
        result.clamped = 1;
    }
    return result;
}

} // namespace oradel::run
