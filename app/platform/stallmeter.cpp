#include "stallmeter.h"

#include <QDebug>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace oradel::platform {

StallMeter *StallMeter::fromEnvironment(QObject *parent)
{
    const QString file = qEnvironmentVariable("ORADEL_STALL_METER");
    return file.isEmpty() ? nullptr : new StallMeter(file, parent);
}

StallMeter::StallMeter(const QString &samplesFile, QObject *parent) : QObject(parent), m_samplesFile(samplesFile)
{
    m_samples.reserve(1 << 16);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &StallMeter::tick);
    m_timer.start();
    m_sinceTick.start();
}

StallMeter::~StallMeter()
{
    std::vector<double> lateness;
    lateness.reserve(m_samples.size());
    for (const Sample &sample : m_samples)
        lateness.push_back(sample.latenessMs);
    const Summary summary = summarise(std::move(lateness));
    qDebug().noquote() << QStringLiteral("GUI线程事件循环停顿：最长 %1 ms，99%分位 %2 ms，计时 %3 次")
                              .arg(summary.longestMs, 0, 'f', 1)
                              .arg(summary.p99Ms, 0, 'f', 1)
                              .arg(summary.samples);

    QFile file(m_samplesFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    QTextStream out(&file);
    for (const Sample &sample : m_samples)
        out << QString::number(sample.epochUs / 1e6, 'f', 6) << ' ' << QString::number(sample.latenessMs, 'f', 3)
            << '\n';
}

void StallMeter::tick()
{
    const qint64 elapsedNs = m_sinceTick.nsecsElapsed();
    m_sinceTick.start();
    const double lateness = std::max(0.0, elapsedNs / 1e6 - kIntervalMs);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    m_samples.push_back({std::chrono::duration_cast<std::chrono::microseconds>(now).count(),
                         static_cast<float>(lateness)});
}

StallMeter::Summary StallMeter::summarise(std::vector<double> latenessMs)
{
    Summary summary;
    summary.samples = static_cast<int>(latenessMs.size());
    if (latenessMs.empty())
        return summary;
    std::sort(latenessMs.begin(), latenessMs.end());
    summary.longestMs = latenessMs.back();
    // Nearest rank: the smallest value with at least 99 % of the samples at or below it.
    const size_t rank = static_cast<size_t>(std::ceil(0.99 * latenessMs.size()));
    summary.p99Ms = latenessMs[std::max<size_t>(rank, 1) - 1];
    return summary;
}

} // namespace oradel::platform
