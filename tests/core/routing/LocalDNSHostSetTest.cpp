#include "core/routing/LocalDNSHostSet.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(LocalDNSHostSet, KeepsOnlyTestNamesInLowerCase)
{
    const LocalDNSHostSet set({QStringLiteral("Blog.TEST"), QStringLiteral("example.com"),
                               QStringLiteral("test"), QStringLiteral("shop.test")});
    EXPECT_EQ(set.size(), 2);
    EXPECT_TRUE(set.contains("blog.test"));
    EXPECT_TRUE(set.contains("shop.test"));
    EXPECT_FALSE(set.contains("Blog.TEST"));
    EXPECT_FALSE(set.contains("example.com"));
}

} // namespace
} // namespace kiv
