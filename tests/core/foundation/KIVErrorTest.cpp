#include "core/foundation/KIVError.h"

#include <system_error>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(KIVError, DescribesItselfByExactlyItsSentence)
{
    const QString sentence = QStringLiteral("Port 3306 is in use by another program.");
    try {
        throw KIVError(sentence);
    } catch (const std::exception &error) {
        EXPECT_EQ(describeError(error), sentence);
        EXPECT_STREQ(error.what(), "Port 3306 is in use by another program.");
    }
}

TEST(KIVError, OtherErrorsKeepTheirOwnDescription)
{
    const std::system_error error(ENOENT, std::generic_category(), "/missing/php");
    EXPECT_EQ(describeError(error), QString::fromUtf8(error.what()));
}

} // namespace
} // namespace kiv
