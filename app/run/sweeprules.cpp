#include "sweeprules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace oradel::run {

int angleToPosition(double angle)
{
    return truncateToInt(10.0 * angle + 150.0);
}

double positionToAngle(int position)
{
    return (position - 150) / 10.0;
}

bool sweepEndReached(double currentAngle, double endAngle)
{
    return !(currentAngle < endAngle);
}

double nextSweepAngle(double currentAngle, double step, double endAngle)
{
    const double next = std::round((currentAngle + step) * 1e9) / 1e9;
    return std::min(next, endAngle);
}

int sweepAngleCount(double start, double end, double step)
{
    if (!(step > 0))
        return 1;
    int count = 1;
    double angle = start;
    while (!sweepEndReached(angle, end) && count < 100000) {
        angle = nextSweepAngle(angle, step, end);
        ++count;
    }
    return count;
}

int truncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

} // namespace oradel::run
