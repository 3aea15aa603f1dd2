#pragma once

#include "measurementstore.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace oradel::storage {

// Stores acquisitions in the order they were handed in, on a thread of its own with a database
// connection of its own, one transaction per acquisition (MeasurementStore::saveSpectra), so
// the next acquisition does not wait for the disk. Each acquisition's outcome is kept for the
// owner, who is told on the storing thread that outcomes are ready. Once an acquisition is not
// stored, the later ones of its run are refused with the same reason without trying: they
// would follow a gap, and each would wait out a locked file again.
class AcquisitionStoreQueue
{
public:
    struct Job
    {
        quint64 ticket = 0; // the caller's name for this acquisition
        qint64 measureId = -1;
        int measureIndex = 0;
        std::vector<double> wavelengths;
        std::vector<double> intensities;
        AcquisitionRecord record;
        // The first acquisition of a run: a database file deleted since the last run is simply
        // opened anew at its path, as the run's own row was.
        bool firstOfRun = false;
    };

    struct Outcome
    {
        quint64 ticket = 0;
        bool stored = false;
        qint64 spectrumId = -1;
        QString error;             // why it was not stored
        bool fileVanished = false; // not stored because the database file was deleted or replaced
    };

    // outcomesReady runs on the storing thread after every acquisition stored or refused.
    explicit AcquisitionStoreQueue(std::function<void()> outcomesReady);
    // Stores what is still queued, then ends the storing thread.
    ~AcquisitionStoreQueue();
    AcquisitionStoreQueue(const AcquisitionStoreQueue &) = delete;
    AcquisitionStoreQueue &operator=(const AcquisitionStoreQueue &) = delete;

    void submit(Job job);
    // The outcomes come in the order the jobs were submitted, each once.
    std::vector<Outcome> takeOutcomes();
    // Blocks until every acquisition submitted so far is stored or refused.
    void waitUntilStored();
    // Acquisitions submitted whose outcome was not taken yet.
    int unsettled() const;

private:
    void run();

    std::function<void()> m_outcomesReady;
    mutable std::mutex m_mutex; //!< Protects everything below but m_thread
    std::condition_variable m_queued;
    std::condition_variable m_drained;
    std::deque<Job> m_jobs;
    std::vector<Outcome> m_outcomes;
    bool m_storing = false; // a job was taken and its outcome is not kept yet
    bool m_ending = false;
    QString m_runFailure; // storing thread only: why an acquisition of this run was not stored
    int m_unsettled = 0;
    std::thread m_thread; // started with the first job; owner's thread only
};

} // namespace oradel::storage
