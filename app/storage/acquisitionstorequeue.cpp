#include "acquisitionstorequeue.h"

#include "sqliteutil.h"

#include <utility>

namespace oradel::storage {

AcquisitionStoreQueue::AcquisitionStoreQueue(std::function<void()> outcomesReady)
    : m_outcomesReady(std::move(outcomesReady))
{
}

AcquisitionStoreQueue::~AcquisitionStoreQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_queued.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void AcquisitionStoreQueue::submit(Job job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable())
        m_thread = std::thread(&AcquisitionStoreQueue::run, this);
    m_jobs.push_back(std::move(job));
    ++m_unsettled;
    m_queued.notify_one();
}

std::vector<AcquisitionStoreQueue::Outcome> AcquisitionStoreQueue::takeOutcomes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unsettled -= static_cast<int>(m_outcomes.size());
    return std::exchange(m_outcomes, {});
}

void AcquisitionStoreQueue::waitUntilStored()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_drained.wait(lock, [this] { return m_jobs.empty() && !m_storing; });
}

int AcquisitionStoreQueue::unsettled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unsettled;
}

void AcquisitionStoreQueue::run()
{
    SqliteUtil::useConnectionOfThisThread(QStringLiteral("oradel-acquisition-store"));
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_queued.wait(lock, [this] { return !m_jobs.empty() || m_ending; });
        if (m_jobs.empty())
            break; // ending, with everything stored
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_storing = true;
        lock.unlock();

        if (job.firstOfRun) {
            m_runFailure.clear();
            SqliteUtil::reopenIfVanished();
        }
        Outcome outcome;
        outcome.ticket = job.ticket;
        if (m_runFailure.isEmpty()) {
            outcome.stored = MeasurementStore::saveSpectra(job.measureId, job.measureIndex, job.wavelengths,
                                                           job.intensities, &outcome.spectrumId, &outcome.error,
                                                           &job.record);
            outcome.fileVanished = !outcome.stored && SqliteUtil::databaseFileVanished();
            if (!outcome.stored)
                m_runFailure = outcome.error.isEmpty() ? QStringLiteral("not stored") : outcome.error;
        } else {
            outcome.error = m_runFailure;
        }
        job = Job(); // the record's rows ride along by value: release them here, not under the lock

        lock.lock();
        m_outcomes.push_back(std::move(outcome));
        m_storing = false;
        if (m_jobs.empty())
            m_drained.notify_all();
        lock.unlock();
        if (m_outcomesReady)
            m_outcomesReady();
        lock.lock();
    }
    lock.unlock();
    SqliteUtil::closeConnectionOfThisThread();
}

} // namespace oradel::storage
