#include "core/services/processes/ServiceReadiness.h"

#include <gtest/gtest.h>

#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServiceReadiness, TakesOnlyAnExactHealthAnswer)
{
    struct Case
    {
        const char *label;
        ServiceKind kind;
        int status;
        QByteArray body;
        bool ready;
    };
    const Case cases[] = {
        {"typesense ok", ServiceKind::typesense, 200, R"({"ok":true})", true},
        {"typesense not ok", ServiceKind::typesense, 200, R"({"ok":false})", false},
        {"typesense ok as text", ServiceKind::typesense, 200, R"({"ok":"true"})", false},
        {"meilisearch available", ServiceKind::meilisearch, 200, R"({"status":"available"})", true},
        {"meilisearch other", ServiceKind::meilisearch, 200, R"({"status":"starting"})", false},
        {"redirect", ServiceKind::meilisearch, 302, R"({"status":"available"})", false},
        {"not an object", ServiceKind::meilisearch, 200, R"(["available"])", false},
        {"not JSON", ServiceKind::typesense, 200, "ok", false},
        {"too large", ServiceKind::typesense, 200, R"({"ok":true,"pad":")" + QByteArray(4'100, 'x') + "\"}",
         false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ServiceReadiness::isHealthy(c.kind, c.status, c.body), c.ready) << c.label;
    }
}

TEST(ServiceReadiness, AnswersAtOnceForKindsWithoutAHealthCheck)
{
    ServiceInstance redis;
    redis.kind = ServiceKind::redis;
    redis.port = 1;
    EXPECT_TRUE(test::awaitWithin(ServiceReadiness::isReady(redis)));
    ServiceInstance meilisearch = redis;
    meilisearch.kind = ServiceKind::meilisearch;
    EXPECT_FALSE(test::awaitWithin(ServiceReadiness::isReady(meilisearch)));
}

} // namespace
} // namespace kiv
