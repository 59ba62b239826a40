#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "core/phpbuild/LibrarySymbolCheck.h"

namespace kiv {
namespace {

TEST(LibrarySymbolCheck, RefusesOnlyCLibraryVersionsNewerThanTheSupportedOne)
{
    struct Case
    {
        const char *output;
        const char *refused; ///< the symbol named in the refusal, or nullptr when the file passes
    };
    const Case cases[] = {
        // A static archive: names only, bound when a program links it.
        {"                 U pipe2\n                 U strchrnul\n", nullptr},
        {"                 U __libc_start_main@GLIBC_2.34\n                 w __cxa_finalize@GLIBC_2.2.5\n",
         nullptr},
        {"U memcpy@@GLIBC_2.36\n", nullptr},
        {"U strlcpy@GLIBC_2.38\n", "strlcpy@GLIBC_2.38"},
        // Of two, the first in name order is named; a bare name line counts as well.
        {"arc4random@GLIBC_2.37\n U __isoc23_strtol@GLIBC_2.38\n", "__isoc23_strtol@GLIBC_2.38"},
        {"\n\n   \n", nullptr},
    };
    for (const Case &row : cases) {
        const QString output = QString::fromLatin1(row.output);
        if (row.refused == nullptr) {
            EXPECT_NO_THROW(
                LibrarySymbolCheck::validate(output, QStringLiteral("libcurl.a"), QStringLiteral("2.36.0")))
                << row.output;
            continue;
        }
        try {
            LibrarySymbolCheck::validate(output, QStringLiteral("php"), QStringLiteral("2.36.0"));
            ADD_FAILURE() << "accepted " << row.output;
        } catch (const KIVError &error) {
            EXPECT_EQ(error.message(),
                      QStringLiteral("The cached php uses ") + QLatin1String(row.refused) +
                          QStringLiteral(", which is unavailable on supported Linux versions. Rebuild the "
                                         "private library with glibc 2.36.0 or older before reusing this "
                                         "prefix."));
        }
    }
}

} // namespace
} // namespace kiv
