#include "core/sites/SiteDiscovery.h"

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"

namespace kiv {
namespace {

std::optional<QString> normalized(const QString &name, bool allowLocal, bool requireTest)
{
    try {
        return SiteDiscovery::normalizedHost(name, allowLocal, requireTest);
    } catch (const KIVError &) {
        return std::nullopt;
    }
}

TEST(SiteHostnames, NormalizesOrRefusesHostNames)
{
    const QString label63(63, QLatin1Char('a'));
    const QString host253 = QString(61, QLatin1Char('a')) + QLatin1Char('.') + QString(61, QLatin1Char('b')) +
                            QLatin1Char('.') + QString(61, QLatin1Char('c')) + QLatin1Char('.') +
                            QString(62, QLatin1Char('d')) + QStringLiteral(".test");
    ASSERT_EQ(host253.size(), 253);
    struct Case
    {
        const char *label;
        QString name;
        bool allowLocal;
        bool requireTest;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"upper case", QStringLiteral("Blog.TEST"), false, true, QStringLiteral("blog.test")},
        {"trailing dot", QStringLiteral("blog.test."), false, true, std::nullopt},
        {"empty label", QStringLiteral("blog..test"), false, true, std::nullopt},
        {"leading hyphen", QStringLiteral("-blog.test"), false, true, std::nullopt},
        {"trailing hyphen", QStringLiteral("blog-.test"), false, true, std::nullopt},
        {"space", QStringLiteral("my blog.test"), false, true, std::nullopt},
        {"scheme", QStringLiteral("http://blog.test"), false, true, std::nullopt},
        {"port", QStringLiteral("blog.test:80"), false, true, std::nullopt},
        {"underscore", QStringLiteral("blog_app.test"), false, true, std::nullopt},
        {"non-ASCII label", QStringLiteral("caf\u00e9.test"), false, true, std::nullopt},
        {"a sign whose normal form is ASCII", QStringLiteral("\u212Ablog.test"), false, true,
         QStringLiteral("kblog.test")},
        {"punycode label", QStringLiteral("xn--caf-dma.test"), false, true,
         QStringLiteral("xn--caf-dma.test")},
        {"inner hyphens", QStringLiteral("my--blog.test"), false, true, QStringLiteral("my--blog.test")},
        {"leading dot", QStringLiteral(".blog.test"), false, true, std::nullopt},
        {"63-byte label", label63 + QStringLiteral(".test"), false, true, label63 + QStringLiteral(".test")},
        {"64-byte label", label63 + QStringLiteral("a.test"), false, true, std::nullopt},
        {"253-byte host", host253, false, true, host253},
        {"254-byte host", QLatin1Char('a') + host253, false, true, std::nullopt},
        {"localhost allowed", QStringLiteral("localhost"), true, false, QStringLiteral("localhost")},
        {"localhost needing .test", QStringLiteral("localhost"), true, true, std::nullopt},
        {"localhost not allowed", QStringLiteral("localhost"), false, false, std::nullopt},
        {"loopback address", QStringLiteral("127.0.0.1"), false, false, QStringLiteral("127.0.0.1")},
        {"loopback address needing .test", QStringLiteral("127.0.0.1"), true, true, std::nullopt},
        {"no dot", QStringLiteral("blog"), true, false, std::nullopt},
        {"localhost subdomain", QStringLiteral("app.localhost"), false, false,
         QStringLiteral("app.localhost")},
        {"localhost subdomain needing .test", QStringLiteral("app.localhost"), false, true, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(normalized(c.name, c.allowLocal, c.requireTest), c.expected);
    }
}

TEST(SiteHostnames, RefusalsNameWhatWasAsked)
{
    try {
        SiteDiscovery::normalizedHost(QStringLiteral("a b"), false, true);
        FAIL();
    } catch (const KIVError &error) {
        EXPECT_EQ(
            error.message(),
            QStringLiteral("Enter a valid .test hostname without spaces, URL syntax, or empty labels."));
    }
    try {
        SiteDiscovery::normalizedHost(QStringLiteral("a b"), true, false);
        FAIL();
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("Enter a valid hostname without spaces, URL syntax, or empty labels."));
    }
}

TEST(SiteHostnames, LabelsAndSlugsOfDisplayNames)
{
    EXPECT_EQ(SiteDiscovery::hostnameLabel(QStringLiteral("My Blog 2")), QStringLiteral("my-blog-2"));
    EXPECT_EQ(SiteDiscovery::hostnameLabel(QStringLiteral("Caf\u00e9 Menu")), QStringLiteral("caf-menu"));
    EXPECT_EQ(SiteDiscovery::hostnameLabel(QStringLiteral("!!! ???")), QString());
    EXPECT_EQ(SiteDiscovery::slug(QStringLiteral("!!! ???")), QString());
    EXPECT_EQ(SiteDiscovery::slug(QString(60, QLatin1Char('x'))), QString(50, QLatin1Char('x')));
    EXPECT_EQ(SiteDiscovery::slug(QStringLiteral("Hello, World")), QStringLiteral("hello-world"));
}

TEST(SiteHostnames, PreferredNameAndHostnamesOfARecord)
{
    Site site;
    site.id = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    site.name = QStringLiteral("Blog");
    EXPECT_EQ(site.preferredHostname(), QStringLiteral("blog.test"));
    site.localHost = QStringLiteral("Shop.Test");
    EXPECT_EQ(site.preferredHostname(), QStringLiteral("shop.test"));

    site.localHost = QStringLiteral("localhost");
    site.name = QStringLiteral("!!!");
    EXPECT_EQ(site.preferredHostname(), QStringLiteral("site-e621e1f8.test"));

    site.name = QStringLiteral("Blog");
    site.aliases = {QStringLiteral("blog.test"), QStringLiteral("has space.test"),
                    QStringLiteral("BLOG.test"), QStringLiteral("a.test")};
    EXPECT_EQ(site.hostnames(), (QStringList{QStringLiteral("blog.test"), QStringLiteral("a.test")}));
}

TEST(SiteHostnames, KnowingOneHostnameAgreesWithTheNamesWorkedOut)
{
    const auto site = [](QString name, QString localHost, QStringList aliases) {
        Site made;
        made.id = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
        made.name = std::move(name);
        made.localHost = std::move(localHost);
        made.aliases = std::move(aliases);
        return made;
    };
    const QString localhost = QStringLiteral("localhost");
    const Site sites[] = {
        site(QStringLiteral("Blog"), localhost, {}),
        site(QStringLiteral("Caf\u00e9 Menu"), localhost, {}),
        site(QStringLiteral("\u212Aiosk"), localhost, {}),
        site(QStringLiteral("!!!"), localhost, {}),
        site(QStringLiteral("2 Fast"), QString(), {}),
        site(QStringLiteral("Blog"), QStringLiteral("Shop.Test"), {}),
        site(QStringLiteral("Blog"), QStringLiteral("not valid.test"), {}),
        site(QStringLiteral("Blog"), localhost,
             {QStringLiteral("Admin.TEST"), QStringLiteral("\u212Aelvin.test"),
              QStringLiteral("bad alias.test")}),
    };
    const QStringList asked = {
        QStringLiteral("blog.test"),          QStringLiteral("caf-menu.test"), QStringLiteral("kiosk.test"),
        QStringLiteral("site-e621e1f8.test"), QStringLiteral("2-fast.test"),   QStringLiteral("shop.test"),
        QStringLiteral("admin.test"),         QStringLiteral("kelvin.test"),   QStringLiteral("Blog.test"),
        QStringLiteral("blog.localhost"),     QStringLiteral("a.blog.test"),   QStringLiteral("other.test"),
    };
    for (const Site &record : sites) {
        SCOPED_TRACE((record.name + QLatin1Char(' ') + record.localHost).toStdString());
        const QStringList names = record.hostnames();
        for (const QString &host : asked) {
            EXPECT_EQ(record.hasHostname(host), names.contains(host)) << host.toStdString();
        }
        for (const QString &host : names) {
            EXPECT_TRUE(record.hasHostname(host)) << host.toStdString();
        }
    }
}

TEST(SiteHostnames, NormalizingARecordDropsRepeatedAndPreferredAliases)
{
    Site site;
    site.id = QUuid::createUuid();
    site.name = QStringLiteral("Blog");
    site.aliases = {QStringLiteral("a.test"), QStringLiteral("A.test"), QStringLiteral("blog.test")};
    const Site normalized = SiteDiscovery::normalizedHostnames(site);
    EXPECT_EQ(normalized.aliases, QStringList{QStringLiteral("a.test")});

    site.aliases.clear();
    for (int index = 0; index < 50; ++index) {
        site.aliases.append(QStringLiteral("a%1.test").arg(index));
    }
    EXPECT_EQ(SiteDiscovery::normalizedHostnames(site).aliases.size(), 50);
    site.aliases.append(QStringLiteral("not a host"));
    try {
        SiteDiscovery::normalizedHostnames(site);
        FAIL();
    } catch (const KIVError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("A site may have no more than 50 aliases."));
    }
}

} // namespace
} // namespace kiv
