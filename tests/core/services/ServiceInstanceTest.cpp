#include "core/services/instances/ServiceInstance.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "core/foundation/StoredJson.h"
#include "core/services/ServiceTestSupport.h"
#include "core/services/instances/ServiceStatus.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

nlohmann::json record(const char *kind, int port)
{
    return nlohmann::json{{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
                          {"name", "Cache"},
                          {"kind", kind},
                          {"port", port},
                          {"version", "Default"},
                          {"createdAt", 700000000.5}};
}

TEST(ServiceInstance, ReadsOlderAndForeignRecordsByTheStoredRules)
{
    const ServiceInstance mailpit = record("mailpit", 8025).get<ServiceInstance>();
    EXPECT_EQ(mailpit.secondaryPort, 1025) << "the same pair a new instance at 8025 gets";
    EXPECT_EQ(mailpit.managedUsername, u"marlo"_s);
    EXPECT_FALSE(mailpit.autoStart);
    EXPECT_EQ(record("mailpit", 8030).get<ServiceInstance>().secondaryPort, 8031);

    nlohmann::json mysql = record("mysql", 3306);
    mysql["secondaryPort"] = 4000;
    const ServiceInstance decoded = mysql.get<ServiceInstance>();
    EXPECT_EQ(decoded.secondaryPort, std::nullopt);
    EXPECT_FALSE(nlohmann::json(decoded).contains("secondaryPort"));

    nlohmann::json minio = record("minio", 9100);
    minio["secondaryPort"] = 9500;
    EXPECT_EQ(minio.get<ServiceInstance>().secondaryPort, 9500);
}

TEST(ServiceInstance, RefusesRecordsWithUnknownKindsOrIdentities)
{
    struct Case
    {
        const char *label;
        nlohmann::json json;
        QString message;
    };
    nlohmann::json root = record("redis", 6379);
    root["managedUsername"] = "root";
    nlohmann::json noVersion = record("redis", 6379);
    noVersion.erase("version");
    const Case cases[] = {
        {"upper-case kind", record("MySQL", 3306), u"The service kind “MySQL” is not known."_s},
        {"short kind", record("postgres", 5432), u"The service kind “postgres” is not known."_s},
        {"identity", root, u"Unknown managed service identity."_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test::outcome([&] { (void)c.json.get<ServiceInstance>(); }), c.message);
    }
    EXPECT_NE(test::outcome([&] { (void)noVersion.get<ServiceInstance>(); }), u"ok"_s);
}

TEST(ServiceInstance, MovesTheSecondPortOnlyWhenThePortChanges)
{
    ServiceInstance mailpit =
        ServiceInstance::make(QUuid::createUuid(), u"Mail"_s, ServiceKind::mailpit, 8025, u"Default"_s, false,
                              false, QDateTime::currentDateTimeUtc(), u"kiv"_s, false);
    EXPECT_EQ(mailpit.ports(), (std::vector<int>{8025, 1025}));
    mailpit.setPort(8030);
    EXPECT_EQ(mailpit.ports(), (std::vector<int>{8030, 8031}));
    mailpit.setPort(8025);
    EXPECT_EQ(mailpit.ports(), (std::vector<int>{8025, 1025}));
    mailpit.secondaryPort = 2000;
    mailpit.setPort(8025);
    EXPECT_EQ(mailpit.secondaryPort, 2000);
}

TEST(ServiceStatus, TitlesAndErrors)
{
    EXPECT_EQ(ServiceStatus::failed(u"boom"_s).title(), u"Needs attention"_s);
    EXPECT_EQ(ServiceStatus::failed(u"boom"_s).error(), u"boom"_s);
    EXPECT_EQ(ServiceStatus::stopped().error(), std::nullopt);
    EXPECT_TRUE(ServiceStatus::running().isRunning());
    EXPECT_NE(ServiceStatus::failed(u"a"_s), ServiceStatus::failed(u"b"_s));
}

} // namespace
} // namespace kiv
