#pragma once

#include "peakfinder.h"
#include "plasmaanalysis.h"

#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <vector>

namespace oradel::analysis {

// Runs the analysis of each combined spectrum (plasma values, matched element lines measured on
// the drawn curve) on a worker thread, so the next acquisition does not wait for it. Results
// come back in the thread that owns the analyser; only the newest spectrum's result is shown.
class SpectrumAnalysisWorker : public QObject
{
    Q_OBJECT

public:
    struct Job
    {
        qint64 spectrumId = -1; // the stored row the values belong to; -1: none (nothing to store)
        qint64 measureId = -1;
        int measureIndex = 0;
        std::vector<double> wavelengths;
        std::vector<double> intensities;
        QString targets; // element targets, as the peak finder parses them
        PlasmaAnalysis::Settings settings;
    };

    struct Outcome
    {
        quint64 sequence = 0;
        qint64 spectrumId = -1;
        qint64 measureId = -1;
        int measureIndex = 0;
        PlasmaAnalysis::Result plasma;
        QList<PeakFinder::PeakInfo> peaks;
    };

    explicit SpectrumAnalysisWorker(QObject *parent = nullptr);
    ~SpectrumAnalysisWorker() override;

    // Queues the analysis; returns its sequence number. A queued job for a spectrum nobody
    // stores is skipped once a newer one is queued.
    quint64 submit(Job job);
    quint64 latestSequence() const { return m_latest->load(); }
    // Blocks until every queued analysis has run and its result has been handed over.
    void waitForDone();

    // The work itself: pure, on any thread.
    static Outcome analyse(const Job &job, quint64 sequence);

signals:
    // Every result of a stored spectrum (its values belong in the database), newest or not.
    void stored(const oradel::analysis::SpectrumAnalysisWorker::Outcome &outcome);
    // The result of the newest spectrum submitted; older results are not shown.
    void analysed(const oradel::analysis::SpectrumAnalysisWorker::Outcome &outcome);

private:
    void deliver(const Outcome &outcome);

    QThreadPool m_pool; // one thread: analyses run one at a time, oldest first
    std::shared_ptr<std::atomic<quint64>> m_latest = std::make_shared<std::atomic<quint64>>(0);
};

} // namespace oradel::analysis
