#pragma once

#include "measurementstore.h"
#include "plasmastore.h"

#include <QVector>

namespace oradel::run {

// The plasma rows of stored spectra whose analysis came back during a run. Each commit costs a
// disk sync: the rows ride along in the next acquisition's transaction, and are flushed when
// no acquisition follows (the run ended, the live view, the program closing). GUI thread only.
class PlasmaRowBatch
{
public:
    void add(oradel::storage::PlasmaStore::Row row) { m_rows.push_back(std::move(row)); }
    int size() const { return m_rows.size(); }
    // Lets every waiting row ride along with the record's acquisition; the number that do.
    int attachTo(oradel::storage::AcquisitionRecord &record) const;
    // The acquisition that took `riding` rows along was stored: they are done.
    void committed(int riding);
    // Stores every waiting row, each in a transaction of its own. A row that fails is told in
    // the log and not tried again: it must not hold up every later acquisition.
    void flush();

private:
    QVector<oradel::storage::PlasmaStore::Row> m_rows;
};

} // namespace oradel::run
