#pragma once

#include <QByteArray>

// Numbers in the text of the CSV files. A file holds tens of thousands of them per angle, so
// they are formatted without QLocale, to the same text QTextStream gives them by default.
namespace oradel::storage::CsvNumber {

// Appends value as QTextStream writes a double by default (C locale, smart notation, six
// significant digits: "%g" with "nan", "inf" and "-inf", "0" for -0, and a tie at the
// seventh digit rounded away from zero as Qt's conversion does, not to even as printf does).
void appendDouble(QByteArray &text, double value);

} // namespace oradel::storage::CsvNumber
