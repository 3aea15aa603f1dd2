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

void PlasmaRowBatch::committed(int riding)
{
    m_rows.remove(0, riding);
    for (int i = 0; i < riding; ++i)
        qDebug() << "plasma表数据保存成功";
}

void PlasmaRowBatch::flush()
{
    const QVector<PlasmaStore::Row> rows = std::exchange(m_rows, {});
    for (const PlasmaStore::Row &row : rows)
        PlasmaStore::save(row);
}

} // namespace oradel::run
