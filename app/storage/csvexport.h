#pragma once

#include <QDateTime>
#include <QString>

// Writes a run's spectra, read back from the measurement database, as a CSV file under
// "csv" in the working directory: UTF-8 with a byte order mark, one line per wavelength
// and one intensity column per acquisition of the angle.
class CsvExport
{
public:
    // How long an export runs before its progress dialog appears.
    static constexpr int PROGRESS_DELAY_MS = 1000;

    // Writes the latest run (MAX(measure_id)), keeping per acquisition number the spectrum
    // stored last. Returns the path of the file written, or an empty string when none was
    // written. The file is named after `now` ("yyyyMMdd_hhmmss.csv"); a name already taken
    // gets "_2", "_3", ... so a fast angle never replaces the previous one's file.
    static QString saveLocalStorage(const QDateTime &now = QDateTime::currentDateTime());

    // Writes the spectra of run measureId from the spectrum row firstSpectrumId on (the
    // angle just finished), so the work does not grow with the angles before it; an
    // acquisition number without a row there is 0 on every line. On failure returns an empty
    // string and error says which file or database and why. complete is false when the
    // operator cancelled (the file keeps the lines written so far) or nothing was written.
    // The progress dialog processes events after every line: the caller must expect
    // re-entrant calls from its own slots meanwhile.
    static QString saveLocalStorage(qint64 measureId, qint64 firstSpectrumId, const QDateTime &now, QString *error,
                                    bool *complete);

    // The spectrum rows the last export read and decoded.
    static int lastDecodedRowCount();

    // Tests shorten the delay before the progress dialog appears; a negative value restores it.
    static void setProgressDelay(int milliseconds);
};
