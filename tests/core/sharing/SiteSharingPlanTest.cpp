#include <gtest/gtest.h>

#include "core/sharing/SiteSharingPlan.h"
#include "core/sites/Site.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using test::outcome;

Site named(const QString &name)
{
    Site site;
    site.id = QUuid::fromString(QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
    site.name = name;
    return site;
}

TEST(SiteSharingPlan, SuggestsTunnelNamesAndSubdomains)
{
    EXPECT_EQ(SiteSharingPlan::suggestedTunnelName(named(QStringLiteral("My Blog"))),
              QStringLiteral("kiv-my-blog-3f2504e0"));
    EXPECT_EQ(SiteSharingPlan::suggestedTunnelName(named(QStringLiteral("!!!"))),
              QStringLiteral("kiv-site-3f2504e0"));
    EXPECT_EQ(SiteSharingPlan::suggestedSubdomain(named(QStringLiteral("!!!"))), QStringLiteral("site"));
    const QString sixty(60, QLatin1Char('a'));
    EXPECT_EQ(SiteSharingPlan::suggestedTunnelName(named(sixty)),
              QStringLiteral("kiv-") + QString(42, QLatin1Char('a')) + QStringLiteral("-3f2504e0"));
    // A hyphen at the 42nd character is dropped.
    const QString hyphenAt42 = QString(41, QLatin1Char('b')) + QStringLiteral(" cdef");
    EXPECT_EQ(SiteSharingPlan::suggestedTunnelName(named(hyphenAt42)),
              QStringLiteral("kiv-") + QString(41, QLatin1Char('b')) + QStringLiteral("-3f2504e0"));
    EXPECT_EQ(SiteSharingPlan::suggestedSubdomain(named(QStringLiteral("Café Ｍａｉｎ"))),
              QStringLiteral("cafe-main"));
    EXPECT_EQ(SiteSharingPlan::suggestedTunnelName(named(QStringLiteral("Café"))),
              QStringLiteral("kiv-caf-3f2504e0"));
}

TEST(SiteSharingPlan, BuildsHostnamesUnderTheAccountDomain)
{
    const QString domain = QStringLiteral("example.com");
    EXPECT_EQ(SiteSharingPlan::hostname(QStringLiteral("  Preview "), domain),
              QStringLiteral("preview.example.com"));
    EXPECT_EQ(SiteSharingPlan::hostname(QStringLiteral(" Preview.Example.com "), domain),
              QStringLiteral("preview.example.com"));
    const QString outside = QStringLiteral("Enter a subdomain or a hostname ending in .example.com.");
    EXPECT_EQ(outcome([&] { SiteSharingPlan::hostname(QStringLiteral("example.com"), domain); }), outside);
    EXPECT_EQ(outcome([&] { SiteSharingPlan::hostname(QStringLiteral("a.other.org"), domain); }), outside);
    EXPECT_EQ(outcome([&] { SiteSharingPlan::hostname(QStringLiteral("   "), domain); }),
              QStringLiteral("Enter a subdomain, such as preview."));
    EXPECT_EQ(SiteSharingPlan::subdomain(QStringLiteral("example.com"), domain), QString());
    EXPECT_EQ(SiteSharingPlan::subdomain(QStringLiteral("a.b.example.com"), domain), QStringLiteral("a.b"));
    EXPECT_FALSE(SiteSharingPlan::subdomain(QStringLiteral("notexample.com"), domain));
    EXPECT_FALSE(SiteSharingPlan::subdomain(QStringLiteral("a.other.org"), domain));
}

TEST(SiteSharingPlan, AddsAHostnameToARouteListOnce)
{
    const QUuid site = QUuid::createUuid();
    std::vector<TunnelRoute> routes = SiteSharingPlan::adding(site, QStringLiteral("blog.example.com"), {});
    ASSERT_EQ(routes.size(), 1u);
    const QUuid first = routes[0].id;
    routes = SiteSharingPlan::adding(site, QStringLiteral(" Blog.Example.com "), routes);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].id, first);
    EXPECT_EQ(outcome([&] {
                  SiteSharingPlan::adding(QUuid::createUuid(), QStringLiteral("blog.example.com"), routes);
              }),
              QStringLiteral(
                  "This hostname is saved for another site. Choose a different hostname or edit its saved "
                  "routes in Sharing."));

    std::vector<TunnelRoute> many;
    for (int i = 0; i < 99; ++i) {
        many.push_back({QUuid::createUuid(), site, QStringLiteral("h%1.example.com").arg(i)});
    }
    many = SiteSharingPlan::adding(site, QStringLiteral("last.example.com"), many);
    EXPECT_EQ(many.size(), 100u);
    EXPECT_EQ(
        outcome([&] { SiteSharingPlan::adding(site, QStringLiteral("more.example.com"), many); }),
        QStringLiteral(
            "This tunnel already has 100 saved routes. Choose another tunnel or remove a route in Sharing."));

    const std::vector<TunnelRoute> damaged{{QUuid::createUuid(), site, QStringLiteral("site.test")}};
    EXPECT_TRUE(outcome([&] {
                    SiteSharingPlan::adding(site, QStringLiteral("new.example.com"), damaged);
                }).startsWith(QLatin1String("Enter a public hostname")));
}

} // namespace
} // namespace kiv
