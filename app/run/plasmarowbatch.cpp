#include "plasmarowbatch.h"

#include <QDebug>

#include <utility>

using namespace oradel::storage;

namespace oradel::run {

int PlasmaRowBatch::attachTo(AcquisitionRecord &record) const
{
    if (m_rows.isEmpty())
        return 0;
    record.alsoStore = [rows = m_rows](qint64) { return PlasmaStore::saveWithin(rows); };
    return m_rows.size();
}

void PlasmaRowBatch::rideWith(quint64 ticket, int riding)
{
    if (riding <= 0)
        return;
    m_inFlight[ticket] = m_rows.mid(0, riding);
    m_rows.remove(0, riding);
}

void PlasmaRowBatch::committed(quint64 ticket)
{
    const auto found = m_inFlight.find(ticket);
    if (found == m_inFlight.end())
        return;
    for (int i = 0; i < found->second.size(); ++i)
        qDebug() << "plasma表数据保存成功";
    m_inFlight.erase(found);
}

void PlasmaRowBatch::notStored(quint64 ticket)
{
    const auto found = m_inFlight.find(ticket);
    if (found == m_inFlight.end())
        return;
    m_rows = found->second + m_rows;
    m_inFlight.erase(found);
}

void PlasmaRowBatch::flush()
{
    const QVector<PlasmaStore::Row> rows = std::exchange(m_rows, {});
    for (const PlasmaStore::Row &row : rows)
        PlasmaStore::save(row);
}

} // namespace oradel::run
