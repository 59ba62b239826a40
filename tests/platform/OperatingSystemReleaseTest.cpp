#include "platform/host/OperatingSystemRelease.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(OperatingSystemRelease, NamesTheSystemAndItsVersionAsItsFileStatesThem)
{
    const struct
    {
        const char *label;
        QString text;
        QString described;
    } cases[] = {
        {"name and version",
         u"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"_s,
         u"Debian GNU/Linux 12"_s},
        {"single quotes, escapes, comments", u"# comment\nNAME='Arch \\\"Linux\\\"'\nVERSION_ID=2024.01\n"_s,
         u"Arch \"Linux\" 2024.01"_s},
        {"a rolling release has no version", u"NAME=Arch\nPRETTY_NAME=\"Arch Linux\"\n"_s, u"Arch Linux"_s},
        {"a name only", u"NAME=Gentoo\n"_s, u"Gentoo"_s},
        {"nothing to read", QString(), u"Linux"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(OperatingSystemRelease::describe(c.text), c.described);
    }
}

} // namespace
} // namespace kiv
