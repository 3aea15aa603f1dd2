#include "runwatchdog.h"

#include <algorithm>
#include <limits>

namespace oradel::run {

RunWatchdog::RunWatchdog(QObject *parent) : QObject(parent)
{
    m_acquisition.setSingleShot(true);
    m_positioning.setSingleShot(true);
    connect(&m_acquisition, &QTimer::timeout, this, &RunWatchdog::acquisitionExpired);
    connect(&m_positioning, &QTimer::timeout, this, &RunWatchdog::positioningExpired);
}

int RunWatchdog::acquisitionDeadlineMs(int exposureUs)
{
    const long long exposureMs = std::max(exposureUs, 0) / 1000;
    const long long driverTimeoutMs = std::max<long long>(exposureMs + 2000, 3000);
    const long long deadline = driverTimeoutMs + 2000 + kAcquisitionMarginMs;
    return static_cast<int>(std::min<long long>(deadline, std::numeric_limits<int>::max()));
}

void RunWatchdog::armAcquisition(int exposureUs)
{
    m_acquisition.start(acquisitionDeadlineMs(exposureUs));
}

void RunWatchdog::armPositioning()
{
    m_positioning.start(kPositioningTimeoutMs);
}

void RunWatchdog::disarmAcquisition()
{
    m_acquisition.stop();
}

void RunWatchdog::disarmPositioning()
{
    m_positioning.stop();
}

void RunWatchdog::reset()
{
    m_acquisition.stop();
    m_positioning.stop();
    m_acquisitionFailures = 0;
    m_positioningFailures = 0;
}

bool RunWatchdog::acquisitionFailed()
{
    m_acquisition.stop();
    return ++m_acquisitionFailures <= kAcquisitionRetries;
}

bool RunWatchdog::positioningFailed()
{
    m_positioning.stop();
    return ++m_positioningFailures <= kPositioningResends;
}

} // namespace oradel::run
