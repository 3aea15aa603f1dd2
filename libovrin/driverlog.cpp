#include "driverlog.h"

#include <iostream>

namespace ovrin_log {

namespace {

thread_local Lines *tCapture = nullptr;

void emit(bool error, const std::string &text)
{
    if (tCapture) {
        tCapture->push_back({error, text});
        return;
    }
    std::ostream &stream = error ? std::cerr : std::cout;
    stream << (text + '\n') << std::flush;
}

} // namespace

void out(const std::string &text)
{
    emit(false, text);
}

void err(const std::string &text)
{
    emit(true, text);
}

Capture::Capture(Lines &into) : m_previous(tCapture)
{
    tCapture = &into;
}

Capture::~Capture()
{
    tCapture = m_previous;
}

void write(const Lines &lines)
{
    for (const Line &line : lines)
        emit(line.error, line.text);
}

} // namespace ovrin_log
