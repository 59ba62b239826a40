#include "core/foundation/KIVAppUpdatePolicy.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(KIVAppUpdatePolicy, AcceptsOnlyTheOneArchiveAddressForm)
{
    const QString host = KIVAppUpdatePolicy::feedURL().host();
    const QString digest(64, 'a');
    const QString good = "https://" + host + "/releases/app/1.2.3/42/" + digest + "/KIV.dmg";
    struct Case
    {
        const char *label;
        QString url;
        QString version;
        QString build;
        std::uint64_t size;
        bool accepted;
    };
    const Case cases[] = {
        {"canonical", good, "1.2.3", "42", 1'000, true},
        {"port 443 written out", "https://" + host + ":443/releases/app/1.2.3/42/" + digest + "/KIV.dmg",
         "1.2.3", "42", 1'000, true},
        {"port 8443", "https://" + host + ":8443/releases/app/1.2.3/42/" + digest + "/KIV.dmg", "1.2.3", "42",
         1'000, false},
        {"plain http", "http://" + host + "/releases/app/1.2.3/42/" + digest + "/KIV.dmg", "1.2.3", "42",
         1'000, false},
        {"other host", "https://evil.example.com/releases/app/1.2.3/42/" + digest + "/KIV.dmg", "1.2.3", "42",
         1'000, false},
        {"user info", "https://user@" + host + "/releases/app/1.2.3/42/" + digest + "/KIV.dmg", "1.2.3", "42",
         1'000, false},
        {"cache-breaking query", good + "?t=1", "1.2.3", "42", 1'000, false},
        {"fragment", good + "#x", "1.2.3", "42", 1'000, false},
        {"escaped slash", "https://" + host + "/releases/app/1.2.3/42/" + digest + "%2FKIV.dmg", "1.2.3",
         "42", 1'000, false},
        {"escaped dot", "https://" + host + "/releases/app/1.2.3/42/" + digest + "/KIV%2Edmg", "1.2.3", "42",
         1'000, false},
        {"two-part version", good, "1.2", "42", 1'000, false},
        {"four-part version", good, "1.2.3.4", "42", 1'000, false},
        {"build zero", good, "1.2.3", "0", 1'000, false},
        {"build with leading zero", good, "1.2.3", "042", 1'000, false},
        {"ten-digit build", "https://" + host + "/releases/app/1.2.3/1234567890/" + digest + "/KIV.dmg",
         "1.2.3", "1234567890", 1'000, true},
        {"eleven-digit build", "https://" + host + "/releases/app/1.2.3/12345678901/" + digest + "/KIV.dmg",
         "1.2.3", "12345678901", 1'000, false},
        {"path of another version", good, "1.2.4", "42", 1'000, false},
        {"upper-case digest", "https://" + host + "/releases/app/1.2.3/42/" + QString(64, 'A') + "/KIV.dmg",
         "1.2.3", "42", 1'000, false},
        {"63-digit digest", "https://" + host + "/releases/app/1.2.3/42/" + QString(63, 'a') + "/KIV.dmg",
         "1.2.3", "42", 1'000, false},
        {"extra path", good + "/more", "1.2.3", "42", 1'000, false},
        {"size zero", good, "1.2.3", "42", 0, false},
        {"largest size", good, "1.2.3", "42", 512'000'000, true},
        {"one byte too large", good, "1.2.3", "42", 512'000'001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(KIVAppUpdatePolicy::acceptsArchive(c.url, c.version, c.build, c.size), c.accepted);
    }
}

TEST(KIVAppUpdatePolicy, FeedLivesOnTheFeedHostOverHttps)
{
    EXPECT_EQ(KIVAppUpdatePolicy::feedURL().scheme(), "https");
    EXPECT_EQ(KIVAppUpdatePolicy::feedURL().path(), "/kiv-appcast.xml");
}

} // namespace
} // namespace kiv
