// The switch to a UTF-8 locale at start-up, under the locale settings a user's environment may
// hold. Each case sets the variables itself and puts the environment back afterwards.
#include "utf8locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

const char *const LOCALE_VARIABLES[] = {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"};

// Sets the locale variables of a case (the others unset) and restores them when it goes.
class LocaleEnvironment
{
public:
    explicit LocaleEnvironment(const std::map<std::string, std::string> &values)
    {
        for (const char *name : LOCALE_VARIABLES) {
            if (const char *value = std::getenv(name))
                mSaved[name] = value;
            else
                mSaved[name] = std::nullopt;
            unsetenv(name);
        }
        for (const auto &[name, value] : values)
            setenv(name.c_str(), value.c_str(), 1);
    }
    ~LocaleEnvironment()
    {
        for (const auto &[name, value] : mSaved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> mSaved;
};

std::optional<std::string> variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(Utf8Locale, NamesOfTheUtf8CharacterSet)
{
    for (const char *name : {"UTF-8", "utf-8", "utf8", "UTF8", "Utf_8"})
        EXPECT_TRUE(isUtf8Codeset(name)) << name;
    for (const char *name : {"", "ANSI_X3.4-1968", "ISO-8859-1", "GB18030", "UTF-16", "UTF-8 "})
        EXPECT_FALSE(isUtf8Codeset(name)) << name;
}

TEST(Utf8Locale, SwitchesOnlyWhenTheEnvironmentsLocaleIsNotUtf8)
{
    const struct
    {
        const char *name;
        std::map<std::string, std::string> environment;
        bool switches;
    } cases[] = {
        {"nothing configured", {}, true},
        {"the POSIX locale", {{"LANG", "POSIX"}}, true},
        {"LC_ALL naming the C locale over a UTF-8 LANG", {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, true},
        {"a locale that is not installed", {{"LANG", "xx_XX.UTF-8"}}, true},
        {"a UTF-8 LANG", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN:en"}}, false},
        {"a UTF-8 LC_CTYPE over a C LANG", {{"LC_CTYPE", "C.utf8"}, {"LANG", "C"}}, false},
        {"an empty LC_ALL over a UTF-8 LANG", {{"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const LocaleEnvironment environment(c.environment);
        const std::optional<std::string> lcAllBefore = variable("LC_ALL");
        EXPECT_EQ(isUtf8Codeset(environmentLocaleCodeset()), !c.switches) << environmentLocaleCodeset();

        EXPECT_EQ(switchToUtf8LocaleIfNeeded(), c.switches);
        EXPECT_EQ(variable("LC_ALL"), c.switches ? std::optional<std::string>("C.UTF-8") : lcAllBefore);
        // What the program and everything it starts now see.
        EXPECT_TRUE(isUtf8Codeset(environmentLocaleCodeset())) << environmentLocaleCodeset();
        EXPECT_FALSE(switchToUtf8LocaleIfNeeded()) << "a second call finds nothing to do";
    }
}

} // namespace
