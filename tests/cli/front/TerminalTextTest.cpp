#include "cli/front/TerminalText.h"

#include <gtest/gtest.h>

using namespace kiv::front;

TEST(TerminalText, HidesWhatCouldSteerTheTerminal)
{
    struct Case
    {
        const char *label;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text and other scripts", "PHP 8.2 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC2\xB7",
         "PHP 8.2 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC2\xB7"},
        {"C0 controls and DEL", "a\x1b]0;x\x07\rb\x7F\x0B\x0C", "a ]0;x  b   "},
        {"line feeds and tabs of a report of several lines", "Usage:\n\tkiv sites\n",
         "Usage:\n\tkiv sites\n"},
        {"C1 controls",
         "a\xC2\x9B"
         "31mb\xC2\x85",
         "a 31mb "},
        {"bidirectional overrides and isolates",
         "a\xE2\x80\xAE"
         "cba\xE2\x81\xA6x\xE2\x81\xA9",
         "a cba x "},
        {"invisible format characters",
         "a\xE2\x80\x8B"
         "b\xEF\xBB\xBF"
         "c\xC2\xAD",
         "a b c "},
        {"bytes that are not UTF-8",
         "a\x9B"
         "b\xC0\xAF\xED\xA0\x80",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a cut character", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(TerminalText::printable(c.text), c.shown);
    }
}
