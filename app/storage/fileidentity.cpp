#include "fileidentity.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/types.h>

namespace oradel::storage {

std::optional<FileIdentity> FileIdentity::of(const QString &path)
{
#ifdef _WIN32
    // No inode numbers there, and a file that is open cannot be deleted: its existence is what
    // can be told.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    return FileIdentity{};
#else
    struct stat info{};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino),
                        static_cast<qint64>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
#endif
}

} // namespace oradel::storage
