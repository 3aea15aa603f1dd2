#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Qt's message handler for the whole process: every message, of any type and from any thread,
// becomes one line on standard error in the encoding standard error is read in.
void oradelMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
