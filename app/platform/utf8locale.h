#pragma once

// The locale the program runs in. Its texts are Chinese: window titles above all, which X11
// tools and window managers read in the encoding of the program's locale, come out right only
// when the locale's character set is UTF-8. A fresh system often has no locale configured at
// all (the POSIX locale, plain ASCII).

#include <string>

// Character set of the locale the environment selects for character classes (LC_ALL, LC_CTYPE,
// LANG), as the C library names it: the C locale's when the selected locale is not installed.
std::string environmentLocaleCodeset();

// True for the names the C library and iconv give UTF-8 ("UTF-8", "utf8", ...).
bool isUtf8Codeset(const std::string &codeset);

// When the environment's locale has another character set, makes C.UTF-8 the locale of the
// process and of every program it starts by setting LC_ALL, and returns true. Call before Qt
// reads the locale (before the application object). Nothing changes where C.UTF-8 is missing.
bool switchToUtf8LocaleIfNeeded();
