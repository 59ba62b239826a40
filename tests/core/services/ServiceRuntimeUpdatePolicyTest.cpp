#include "core/services/engines/ServiceRuntimeUpdatePolicy.h"

#include <gtest/gtest.h>

#include "package-kit/ServicePackageFixture.h"
#include "platform/host/HostPlatform.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;
using PrebuiltServiceDownload::Package;
namespace Fixture = test::ServicePackageFixture;

Package packageOf(ServiceKind kind, const QString &version, const QString &id = {})
{
    Package package = Fixture::package(kind, version);
    if (!id.isEmpty()) {
        package.id = id;
    }
    package.aliases = {};
    return package;
}

ServiceRuntimeBinding boundTo(const Package &package)
{
    return {package.id, package.kind, package.version, package.compatibilityLine, std::nullopt, std::nullopt};
}

TEST(ServiceRuntimeUpdatePolicy, OffersTheNewestUnambiguousPackageOfTheSameLine)
{
    const Package bound = packageOf(ServiceKind::postgresql, u"15.4"_s);
    const Package patch = packageOf(ServiceKind::postgresql, u"15.6"_s);
    const Package nextMajor = packageOf(ServiceKind::postgresql, u"16.2"_s);
    const Package prerelease = packageOf(ServiceKind::postgresql, u"15.7-beta1"_s);
    Package foreign = packageOf(ServiceKind::postgresql, u"15.9"_s, u"foreign"_s);
    foreign.architecture = HostPlatform::current().architecture == u"arm64" ? u"x86_64"_s : u"arm64"_s;
    Package twin = packageOf(ServiceKind::postgresql, u"15.6"_s, u"twin"_s);
    Package rebuild = packageOf(ServiceKind::postgresql, u"15.4"_s, u"rebuild"_s);

    struct Case
    {
        const char *label;
        ServiceRuntimeBinding binding;
        std::vector<Package> packages;
        std::optional<QString> offered;
    };
    ServiceRuntimeBinding legacy = boundTo(bound);
    legacy.packageID.reset();
    const Case cases[] = {
        {"newer patch", boundTo(bound), {bound, patch, nextMajor, foreign}, patch.id},
        {"never a pre-release to a release", boundTo(bound), {bound, prerelease}, std::nullopt},
        {"a pre-release may move on", boundTo(prerelease), {prerelease, patch}, std::nullopt},
        {"already newest", boundTo(patch), {bound, patch}, std::nullopt},
        {"two builds of the newest version", boundTo(bound), {patch, twin}, std::nullopt},
        {"a rebuild when the own package is gone", boundTo(bound), {rebuild}, rebuild.id},
        {"the own package beside a rebuild", boundTo(bound), {bound, rebuild}, std::nullopt},
        {"no package id", legacy, {patch}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto offered = ServiceRuntimeUpdatePolicy::candidate(c.binding, Fixture::manifest(c.packages));
        EXPECT_EQ(offered ? std::optional<QString>(offered->id) : std::nullopt, c.offered);
    }
}

TEST(ServiceRuntimeUpdatePolicy, ListsDefaultThenTheLinesNewestFirst)
{
    Package withDefault = packageOf(ServiceKind::mariaDB, u"10.11.6"_s);
    withDefault.aliases = {u"Default"_s};
    const Package newer = packageOf(ServiceKind::mariaDB, u"11.4.2"_s);
    const Package redis = packageOf(ServiceKind::redis, u"7.0.15"_s);
    const auto choices =
        ServiceRuntimeUpdatePolicy::versionChoices(Fixture::manifest({withDefault, newer, redis}));
    EXPECT_EQ(choices.at(ServiceKind::mariaDB), (QStringList{u"Default"_s, u"11.4"_s, u"10.11"_s}));
    EXPECT_EQ(choices.at(ServiceKind::redis), QStringList{u"7.0"_s});
    EXPECT_FALSE(choices.contains(ServiceKind::postgresql));
}

TEST(ServiceRuntimeUpdatePolicy, AcceptsOnlyTheSelectionsOfEachKind)
{
    struct Case
    {
        ServiceKind kind;
        QString version;
        bool valid;
    };
    const Case cases[] = {
        {ServiceKind::mysql, u"Default"_s, true}, {ServiceKind::mysql, u"default"_s, false},
        {ServiceKind::mysql, u"12.1"_s, true},    {ServiceKind::mysql, u"8.4.1"_s, false},
        {ServiceKind::mysql, u"1234.1"_s, false}, {ServiceKind::mysql, u"8"_s, false},
        {ServiceKind::postgresql, u"16"_s, true}, {ServiceKind::postgresql, u"16.4"_s, false},
        {ServiceKind::mailpit, u"1"_s, true},     {ServiceKind::minio, u"Default"_s, true},
        {ServiceKind::minio, u"8.4"_s, false},    {ServiceKind::postgresql, u"16\n"_s, false},
        {ServiceKind::mysql, u"8.4\n"_s, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ServiceRuntimeUpdatePolicy::validSelection(c.version, c.kind), c.valid)
            << rawValue(c.kind).toStdString() << " " << c.version.toStdString();
    }
}

} // namespace
} // namespace kiv
