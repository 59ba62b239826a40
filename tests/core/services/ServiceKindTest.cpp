#include "core/software/ServiceKind.h"

#include <gtest/gtest.h>

#include "support/TestEnvironment.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(ServiceKind, GivesEachKindItsPortsAtAndAwayFromTheDefault)
{
    struct Case
    {
        ServiceKind kind;
        int port;
        std::vector<int> ports;
    };
    const Case cases[] = {
        {ServiceKind::typesense, 8108, {8108, 8107}},
        {ServiceKind::typesense, 8107, {8107, 8108}},
        {ServiceKind::typesense, 9200, {9200, 9201}},
        {ServiceKind::mailpit, 8025, {8025, 1025}},
        {ServiceKind::mailpit, 8026, {8026, 8027}},
        {ServiceKind::minio, 9000, {9000, 9001}},
        {ServiceKind::rustfs, 65534, {65534, 65535}},
        {ServiceKind::minio, 65535, {65535}},
        {ServiceKind::mailpit, 0, {0}},
        {ServiceKind::mysql, 3306, {3306}},
        {ServiceKind::redis, 65534, {65534}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(rawValue(c.kind).toStdString() + " " + std::to_string(c.port));
        EXPECT_EQ(ports(c.kind, c.port), c.ports);
    }
}

TEST(ServiceKind, NamesLegacyFormulasOnlyForBuiltInVersions)
{
    struct Case
    {
        ServiceKind kind;
        QString version;
        std::optional<QString> formula;
    };
    const Case cases[] = {
        {ServiceKind::postgresql, u"Default"_s, u"postgresql@18"_s},
        {ServiceKind::mariaDB, u"Default"_s, u"mariadb"_s},
        {ServiceKind::mariaDB, u"11.4"_s, u"mariadb@11.4"_s},
        {ServiceKind::mysql, u"8.4"_s, u"mysql@8.4"_s},
        {ServiceKind::mysql, u"8.1"_s, std::nullopt},
        {ServiceKind::mongodb, u"Default"_s, std::nullopt},
        {ServiceKind::rustfs, u"Default"_s, std::nullopt},
        {ServiceKind::minio, u"Default"_s, u"minio"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version.toStdString());
        EXPECT_EQ(formula(c.kind, c.version), c.formula);
    }
}

TEST(ServiceKind, KeepsItsConstantsInTableOrder)
{
    EXPECT_EQ(allServiceKinds().front(), ServiceKind::mysql);
    EXPECT_EQ(rawValue(ServiceKind::mariaDB), u"mariaDB"_s);
    EXPECT_EQ(defaultPort(ServiceKind::memcached), 11211);
    EXPECT_EQ(subtitle(ServiceKind::mailpit), u"Local email inbox"_s);
    EXPECT_EQ(symbol(ServiceKind::rustfs), u"externaldrive.badge.icloud"_s);
    EXPECT_EQ(versions(ServiceKind::valkey), QStringList{u"Default"_s});
    EXPECT_EQ(versions(ServiceKind::redis).first(), u"Default"_s);
    EXPECT_FALSE(usesSecondPort(ServiceKind::valkey));
    EXPECT_TRUE(usesSecondPort(ServiceKind::typesense));
}

} // namespace
} // namespace kiv
