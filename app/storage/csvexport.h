#pragma once

#include <QDateTime>
#include <QString>

// Writes the latest run, read back from the measurement database, as a CSV file under
// "csv" in the working directory: UTF-8 with a byte order mark, one line per wavelength
// and one intensity column per acquisition of the angle.
class CsvExport
{
public:
    // Returns the path of the file written, or an empty string when none was written.
    // The file is named after `now` ("yyyyMMdd_hhmmss.csv"); a name already taken gets
    // "_2", "_3", ... so a fast angle never replaces the previous one's file.
    static QString saveLocalStorage(const QDateTime &now = QDateTime::currentDateTime());
};
