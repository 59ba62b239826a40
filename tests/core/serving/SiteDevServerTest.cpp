#include "core/serving/SiteDevServer.h"

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

TEST(SiteDevServer, RecognisesTheFourServersAsWholeCaseSensitiveWords)
{
    const QStringList next{"--hostname", "127.0.0.1", "--port", "8123"};
    const QStringList host{"--host", "127.0.0.1", "--port", "8123"};
    const QStringList strict = host + QStringList{"--strictPort"};
    struct Case
    {
        const char *command;
        std::optional<QStringList> expected;
    };
    const Case cases[] = {
        {"vite", strict},
        {"next dev", next},
        {"npx next dev", next},
        {"next dev && vite build", next}, // next wins over the other three
        {"astro dev", host},
        {"nuxt dev", host},
        {"astro dev --config vite.config.mjs", strict}, // "vite" anywhere asks for the strict port
        {"vitest", std::nullopt},
        {"nextjs-dev", std::nullopt},
        {"Next dev", std::nullopt},
        {"webpack serve", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(SiteDevServer::arguments(QString::fromUtf8(c.command), 8123), c.expected);
    }
}

} // namespace
} // namespace kiv
