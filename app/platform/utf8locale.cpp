#include "utf8locale.h"

#include <cctype>

#ifndef _WIN32
#include <clocale>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#endif

namespace {

constexpr const char *UTF8_LOCALE = "C.UTF-8";

} // namespace

bool isUtf8Codeset(const std::string &codeset)
{
    std::string letters;
    for (const char c : codeset)
        if (c != '-' && c != '_')
            letters.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return letters == "utf8";
}

#ifdef _WIN32

// Windows programs take their texts as UTF-16; there is no locale to switch.
std::string environmentLocaleCodeset()
{
    return "UTF-8";
}

bool switchToUtf8LocaleIfNeeded()
{
    return false;
}

#else

std::string environmentLocaleCodeset()
{
    // A private locale object: the process locale stays as it is until Qt sets it.
    locale_t selected = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (selected == static_cast<locale_t>(nullptr))
        selected = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    if (selected == static_cast<locale_t>(nullptr))
        return std::string();
    const std::string codeset = nl_langinfo_l(CODESET, selected);
    freelocale(selected);
    return codeset;
}

bool switchToUtf8LocaleIfNeeded()
{
    if (isUtf8Codeset(environmentLocaleCodeset()))
        return false;
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, UTF8_LOCALE, static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr))
        return false;
    freelocale(utf8);
    // LC_ALL rather than LC_CTYPE alone: it also overrides an LC_ALL that names the C locale.
    return setenv("LC_ALL", UTF8_LOCALE, 1) == 0;
}

#endif
