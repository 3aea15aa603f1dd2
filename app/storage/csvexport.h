#pragma once

#include <QDateTime>
#include <QString>

namespace oradel::storage {

class ProgressSink;

// Writes a run's spectra, read back from the measurement database, as a CSV file under
// "csv" in the working directory: UTF-8 with a byte order mark, one line per wavelength
// and one intensity column per acquisition of the angle.
class CsvExport
{
public:
    // What an angle's export came to.
    struct Written
    {
        QString file;  // empty when none was written
        QString error; // why none was written
        bool complete = false; // false also when the operator cancelled
    };

    // Writes the spectra of run measureId from the spectrum row firstSpectrumId on (the
    // angle just finished), so the work does not grow with the angles before it; an
    // acquisition number without a row there is 0 on every line. Returns the path of the file
    // written. The file is named after `now` ("yyyyMMdd_hhmmss.csv"); a name already taken
    // gets "_2", "_3", ... so a fast angle never replaces the previous one's file.
    // The lines go to a hidden file beside it that takes the final name only once they are all
    // on disk, so a crash or a failure never leaves a short file under a CSV name. On failure
    // returns an empty string and error says which file or database and why. complete is false
    // when nothing was written or the operator cancelled through progress (the file then keeps
    // the lines written so far). progress, when given, goes from 0 to 100 per cent.
    static QString saveLocalStorage(qint64 measureId, qint64 firstSpectrumId, const QDateTime &now, QString *error,
                                    bool *complete, ProgressSink *progress = nullptr);

    // The spectrum rows the last export read and decoded.
    static int lastDecodedRowCount();
};

} // namespace oradel::storage
