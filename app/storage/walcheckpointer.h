#pragma once

#include <atomic>

#include <QObject>
#include <QString>

class QThread;

namespace oradel::storage {

// Copies the database's write-ahead log back into the database file on a thread of its own, so
// that no commit of the GUI thread has to. Once installed (SqliteUtil::setCheckpointer) the GUI
// connection no longer checkpoints by itself, and every COMMITS_PER_CHECKPOINT-th commit asks
// this thread for a passive checkpoint instead. A passive checkpoint neither waits for nor holds
// up the writer, and it only copies what the log already holds synced, so what a commit
// promises does not change.
class WalCheckpointer : public QObject
{
    Q_OBJECT
public:
    // With the rows of an acquisition at 3 x 2048 pixels, of the order of SQLite's own threshold
    // of 1000 log pages.
    static constexpr int COMMITS_PER_CHECKPOINT = 32;

    explicit WalCheckpointer(QObject *parent = nullptr);
    ~WalCheckpointer() override;

    // A transaction on databasePath (relative to the working directory or absolute) was
    // committed; from any thread that stores.
    void committed(const QString &databasePath);

signals:
    // After each checkpoint, in the thread this object lives in: the log pages now in the
    // database file, or -1 when the checkpoint failed.
    void checkpointed(int pagesCopied);

private:
    QThread *m_thread = nullptr;
    QObject *m_worker = nullptr;
    std::atomic<unsigned> m_commits{0}; // the storing thread commits too
};

} // namespace oradel::storage
