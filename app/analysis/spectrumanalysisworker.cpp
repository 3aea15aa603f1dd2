#include "spectrumanalysisworker.h"

#include "drawnpeaks.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

namespace oradel::analysis {

SpectrumAnalysisWorker::SpectrumAnalysisWorker(QObject *parent) : QObject(parent)
{
    m_pool.setMaxThreadCount(1);
    // The line table is read once, here, before any worker needs it.
    PlasmaAnalysis::builtInLineTable();
}

SpectrumAnalysisWorker::~SpectrumAnalysisWorker()
{
    m_pool.waitForDone();
}

quint64 SpectrumAnalysisWorker::submit(Job job)
{
    const quint64 sequence = ++*m_latest;
    QPointer<SpectrumAnalysisWorker> self(this);
    auto latest = m_latest;
    m_pool.start([self, latest, sequence, job = std::move(job)] {
        // A live spectrum superseded before its turn is not worth the work.
        if (job.spectrumId < 0 && sequence != latest->load())
            return;
        Outcome outcome = analyse(job, sequence);
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(), [self, outcome = std::move(outcome)] {
                if (self)
                    self->deliver(outcome);
            },
            Qt::QueuedConnection);
    });
    return sequence;
}

void SpectrumAnalysisWorker::waitForDone()
{
    m_pool.waitForDone();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void SpectrumAnalysisWorker::deliver(const Outcome &outcome)
{
    if (outcome.spectrumId >= 0)
        emit stored(outcome);
    if (outcome.sequence == m_latest->load())
        emit analysed(outcome);
}

SpectrumAnalysisWorker::Outcome SpectrumAnalysisWorker::analyse(const Job &job, quint64 sequence)
{
    Outcome outcome;
    outcome.sequence = sequence;
    outcome.spectrumId = job.spectrumId;
    outcome.measureId = job.measureId;
    outcome.measureIndex = job.measureIndex;
    outcome.plasma = PlasmaAnalysis::analyse(job.wavelengths, job.intensities, job.settings);

    const std::size_t points = std::min(job.wavelengths.size(), job.intensities.size());
    QVector<float> wavelengths(static_cast<int>(points));
    QVector<float> intensities(static_cast<int>(points));
    for (std::size_t i = 0; i < points; ++i) {
        wavelengths[static_cast<int>(i)] = static_cast<float>(job.wavelengths[i]);
        intensities[static_cast<int>(i)] = static_cast<float>(job.intensities[i]);
    }
    // Without a prominence test every noise wiggle near a target line would count as that
    // line: a peak must stand out as far as the plasma analysis asks of a present line.
    PeakFinder::Options options;
    options.minProminence = PlasmaAnalysis::Settings().minSignalToNoise * outcome.plasma.noiseSigma;
    const QList<PeakFinder::PeakInfo> found =
        PeakFinder::DetectPeaks(wavelengths, intensities, PeakFinder::parseElementTargets(job.targets), options).peaks;
    outcome.peaks = DrawnPeaks::onDrawnCurve(found, job.wavelengths, job.intensities, options.tolerance);
    return outcome;
}

} // namespace oradel::analysis
