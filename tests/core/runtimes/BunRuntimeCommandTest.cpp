#include "core/software/BunRuntimeCommand.h"

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(BunRuntimeCommand, RemovesLoaderInjectionAndBunOptionsFromTheProbe)
{
    const test::ScopedEnvironmentVariable insert("DYLD_INSERT_LIBRARIES", QStringLiteral("/tmp/x.dylib"));
    const test::ScopedEnvironmentVariable other("DYLD_SOMETHING_NEW", QStringLiteral("1"));
    const test::ScopedEnvironmentVariable unrelated("KIV_UNRELATED", QStringLiteral("1"));
    const std::set<QString> removed = BunRuntimeCommand::probeRemovingEnvironment();
    for (const char *name : {"DYLD_INSERT_LIBRARIES", "DYLD_SOMETHING_NEW", "BUN_OPTIONS", "LD_LIBRARY_PATH",
                             "LD_PRELOAD", "LD_AUDIT"}) {
        EXPECT_TRUE(removed.contains(QString::fromUtf8(name))) << name;
    }
    EXPECT_FALSE(removed.contains(QStringLiteral("KIV_UNRELATED")));
    EXPECT_FALSE(removed.contains(QStringLiteral("PATH")));

    // Read afresh on every call.
    {
        const test::ScopedEnvironmentVariable later("DYLD_LATER", QStringLiteral("1"));
        EXPECT_TRUE(BunRuntimeCommand::probeRemovingEnvironment().contains(QStringLiteral("DYLD_LATER")));
    }
    EXPECT_FALSE(BunRuntimeCommand::probeRemovingEnvironment().contains(QStringLiteral("DYLD_LATER")));
}

} // namespace
} // namespace kiv
