#pragma once

#include <QString>

namespace oradel::storage {

// How a long storage operation reports its progress and learns that the operator cancelled it,
// without knowing who shows it: the window puts a dialog behind it (and may serve its event
// loop in these calls), a test or a command-line tool records or ignores it.
class ProgressSink
{
public:
    virtual ~ProgressSink() = default;
    virtual void setRange(int minimum, int maximum) = 0;
    virtual void setValue(int value) = 0;
    // What is being done right now, for the operator.
    virtual void setText(const QString &text) = 0;
    // Asked between steps: true stops the operation at the next step it can stop at.
    virtual bool cancelled() = 0;
};

} // namespace oradel::storage
