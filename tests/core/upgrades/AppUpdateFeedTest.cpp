// The app-update feed: its items as written, and what a release's signature binds.
#include "core/upgrades/app/AppUpdateFeed.h"

#include <gtest/gtest.h>

#include "core/foundation/KIVError.h"
#include "package-kit/TestSigningKey.h"
#include "support/EventWait.h"

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

const QString digest = QString(64, u'c');

TEST(AppUpdateFeed, ReadsItemsAsWritten)
{
    const QByteArray feed = R"(<?xml version="1.0"?>
<feed>
  <title>ignored</title>
  <item>
    <version>2.0.0</version><build>57</build>
    <archive url="https://updates.example/releases/app/2.0.0/57/)" +
                            digest.toLatin1() +
                            R"(/KIV.dmg" length="1234" signature="AAEC"/>
  </item>
  <item><version>2.1.0</version><build>60</build><installationType>package</installationType><informationOnly/></item>
</feed>)";
    const std::vector<AppUpdateItem> items = AppUpdateFeed::parse(feed);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].displayVersion, u"2.0.0"_s);
    EXPECT_EQ(items[0].buildVersion, u"57"_s);
    EXPECT_EQ(items[0].installationType, u"application"_s) << "the default type";
    EXPECT_EQ(items[0].length, 1234U);
    EXPECT_EQ(items[0].signature, QByteArray("\x00\x01\x02", 3));
    EXPECT_EQ(AppUpdateFeed::archiveDigest(items[0]), digest);
    EXPECT_FALSE(items[1].archiveURL);
    EXPECT_TRUE(items[1].informationOnly);
    EXPECT_EQ(items[1].installationType, u"package"_s);

    for (const QByteArray &broken :
         {QByteArray("<rss/>"), QByteArray("<feed><item>"), QByteArray("not xml"),
          QByteArray("<feed><item><archive url=\"x\" length=\"-1\"/></item></feed>")}) {
        SCOPED_TRACE(broken.toStdString());
        EXPECT_TRUE(test::outcome([&] {
                        AppUpdateFeed::parse(broken);
                    }).startsWith(u"The update feed is not valid: "_s));
    }
}

TEST(AppUpdateFeed, SignatureBindsVersionBuildDigestAndLength)
{
    const test::TestSigningKey key;
    AppUpdateItem item{
        .archiveURL = u"https://updates.example/releases/app/2.0.0/57/"_s + digest + u"/KIV.dmg"_s,
        .installationType = u"application"_s,
        .displayVersion = u"2.0.0"_s,
        .buildVersion = u"57"_s,
        .length = 1234,
    };
    item.signature = key.sign(AppUpdateFeed::signedStatement(item));
    EXPECT_TRUE(AppUpdateFeed::hasValidSignature(item, key.publicKey()));
    EXPECT_FALSE(AppUpdateFeed::hasValidSignature(item, test::TestSigningKey().publicKey())) << "another key";

    struct Case
    {
        const char *label;
        std::function<void(AppUpdateItem &)> change;
    };
    const Case cases[] = {
        {"length", [](AppUpdateItem &i) { i.length = 1235; }},
        {"build", [](AppUpdateItem &i) { i.buildVersion = u"58"_s; }},
        {"version", [](AppUpdateItem &i) { i.displayVersion = u"2.0.1"_s; }},
        {"digest", [](AppUpdateItem &i) { i.archiveURL->replace(digest, QString(64, u'd')); }},
        {"no digest", [](AppUpdateItem &i) { i.archiveURL = u"https://updates.example/KIV.dmg"_s; }},
        {"no signature", [](AppUpdateItem &i) { i.signature.clear(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        AppUpdateItem changed = item;
        c.change(changed);
        EXPECT_FALSE(AppUpdateFeed::hasValidSignature(changed, key.publicKey()));
    }
}

} // namespace
} // namespace kiv
