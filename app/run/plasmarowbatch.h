#pragma once

#include "measurementstore.h"
#include "plasmastore.h"

#include <QVector>

#include <map>

namespace oradel::run {

// The plasma rows of stored spectra whose analysis came back during a run. Each commit costs a
// disk sync: the rows ride along in the next acquisition's transaction, and are flushed when
// no acquisition follows (the run ended, the live view, the program closing). The acquisition
// is stored on the storing thread: its rows are in flight until its outcome comes back. GUI
// thread only.
class PlasmaRowBatch
{
public:
    void add(oradel::storage::PlasmaStore::Row row) { m_rows.push_back(std::move(row)); }
    int size() const { return m_rows.size(); }
    // Lets every waiting row ride along with the record's acquisition; the number that do.
    int attachTo(oradel::storage::AcquisitionRecord &record) const;
    // The acquisition with this ticket took the first `riding` waiting rows along: they are in
    // flight with it.
    void rideWith(quint64 ticket, int riding);
    // The acquisition with this ticket was stored: its rows are done.
    void committed(quint64 ticket);
    // It was not: its rows wait again, ahead of the others.
    void notStored(quint64 ticket);
    // Stores every waiting row, each in a transaction of its own. A row that fails is told in
    // the log and not tried again: it must not hold up every later acquisition.
    void flush();

private:
    QVector<oradel::storage::PlasmaStore::Row> m_rows;
    std::map<quint64, QVector<oradel::storage::PlasmaStore::Row>> m_inFlight;
};

} // namespace oradel::run
