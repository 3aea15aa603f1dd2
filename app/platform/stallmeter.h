#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <vector>

namespace oradel::platform {

// Measures how late the GUI thread's event loop runs a 10 ms timer: every tick records how much
// longer than 10 ms it came after the previous one. A benchmark instrument, off unless asked for.
class StallMeter : public QObject
{
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 10;

    struct Summary
    {
        int samples = 0;
        double longestMs = 0;
        double p99Ms = 0; // the lateness 99 % of the ticks stay at or below
    };

    // Started when ORADEL_STALL_METER names a file; nullptr otherwise.
    static StallMeter *fromEnvironment(QObject *parent = nullptr);

    explicit StallMeter(const QString &samplesFile, QObject *parent = nullptr);
    // Logs the summary and writes every tick to the samples file as "<epoch seconds> <lateness ms>".
    ~StallMeter() override;

    static Summary summarise(std::vector<double> latenessMs);

private:
    void tick();

    struct Sample
    {
        qint64 epochUs;
        float latenessMs;
    };

    QString m_samplesFile;
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    std::vector<Sample> m_samples; // kept in memory: no file is written while it measures
};

} // namespace oradel::platform
