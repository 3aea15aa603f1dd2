#pragma once

// The platform side of the run log, kept free of Qt so that it can be built and tested on its
// own: the console set-up at start-up, the bridge thread that turns everything written to
// standard output into whole lines in the output encoding, and the encoding of log messages.

#include <cstddef>
#include <string>

#ifdef _WIN32
using BridgeHandle = void *; // a Win32 HANDLE
#else
using BridgeHandle = int; // a file descriptor
#endif

// Gives the process a console of its own when it has none or shares one with its parent, and
// titles it. Without Windows consoles there is nothing to set up.
void setUpConsole();

#ifdef _WIN32
// Points the standard handles and the runtime library's standard streams at the current console.
void bindConsoleStreams();
#endif

// Replaces standard output by a pipe that a detached thread drains line by line into the
// previous standard output. Any step that fails leaves standard output as it was.
void startStdoutBridge();

// The bridge thread's work: reads readEnd to its end, cuts the bytes at line feeds (a carriage
// return before the line feed is dropped, empty lines are dropped), converts each line from UTF-8
// to the output encoding and writes it with a single line feed to target. An unfinished last line
// is discarded. Closes readEnd when done. A target that has gone away does not end the process.
void runStdoutBridgeLoop(BridgeHandle readEnd, BridgeHandle target);

// A log message (UTF-16) in the encoding standard error is read in; empty when nothing converts.
std::string encodeForStandardError(const char16_t *text, size_t length);

// Writes one log line (already encoded, without its line feed) and a line feed to standard
// error and flushes it; never inside a line the stdout bridge is writing.
void writeStandardErrorLine(std::string bytes);

// Copies a log message to the debugger output where the platform has one.
void sendToDebugger(const char16_t *text, size_t length);

#ifndef _WIN32
// The character set of the user's locale (from the environment, not the process's current locale),
// "UTF-8" when the locale names none but plain ASCII.
const std::string &localeCodeset();

// UTF-8 to UTF-16; every malformed sequence becomes U+FFFD.
std::u16string decodeUtf8(const char *data, size_t length);

// UTF-16 to the given character set; a character the set lacks becomes '?', an unpaired surrogate
// U+FFFD (or '?'). An unknown character set is treated as UTF-8.
std::string encodeUtf16(const std::u16string &text, const std::string &codeset);
#endif
