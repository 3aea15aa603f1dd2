#pragma once

#include <QString>

#include <optional>

namespace oradel::storage {

// Which file a path names, and when it last changed hands. A file deleted and another made under
// the same name is noticed even when its name came back, and even when the new file got the
// freed inode number.
struct FileIdentity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 statusChangedNs = 0; // renamed, linked, written or its mode changed

    // Empty when nothing is at path.
    static std::optional<FileIdentity> of(const QString &path);

    // The same file, whatever was written to it since: for a file held open (the database),
    // whose inode cannot be handed to another file meanwhile.
    bool sameFile(const FileIdentity &other) const { return device == other.device && inode == other.inode; }
    // The same file, untouched since: for a file written once and closed (a CSV file).
    bool operator==(const FileIdentity &other) const
    {
        return sameFile(other) && statusChangedNs == other.statusChangedNs;
    }
    bool operator!=(const FileIdentity &other) const { return !(*this == other); }
};

} // namespace oradel::storage
