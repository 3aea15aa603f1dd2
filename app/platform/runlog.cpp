#include "runlog.h"

#include "consolebridge.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <string>
#include <utility>

namespace {

const char16_t *utf16Of(const QString &text)
{
    return reinterpret_cast<const char16_t *>(text.utf16());
}

} // namespace

void oradelMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString formatted = qFormatLogMessage(type, context, message);
    std::string bytes = encodeForStandardError(utf16Of(formatted), static_cast<size_t>(formatted.size()));
    if (bytes.empty()) {
        const QByteArray local = formatted.toLocal8Bit();
        bytes.assign(local.constData(), static_cast<size_t>(local.size()));
    }
    writeStandardErrorLine(std::move(bytes));
    sendToDebugger(utf16Of(message), static_cast<size_t>(message.size()));
}
