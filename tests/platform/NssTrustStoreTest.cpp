#include "platform/trust/NssTrustStore.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

TEST(NssTrustStore, ReadsTrustFlagsFromTheListing)
{
    const QString listing =
        u"\nCertificate Nickname                                         Trust Attributes\n"
        "                                                             SSL,S/MIME,JAR/XPI\n\n"
        "KIV Local Certificate Authority 01AB                         C,,  \n"
        "KIV Local Certificate Authority 01ABCD                       ,,   \n"
        "Some Other CA                                                CT,C,C\n"_s;
    EXPECT_EQ(NssTrustStore::flagsInListing(listing, u"KIV Local Certificate Authority 01AB"_s), u"C,,"_s);
    EXPECT_EQ(NssTrustStore::flagsInListing(listing, u"KIV Local Certificate Authority 01ABCD"_s), u",,"_s);
    EXPECT_EQ(NssTrustStore::flagsInListing(listing, u"KIV Local Certificate Authority"_s), std::nullopt);
    EXPECT_TRUE(NssTrustStore::trustsServers(u"C,,"_s));
    EXPECT_TRUE(NssTrustStore::trustsServers(u"CT,C,C"_s));
    EXPECT_FALSE(NssTrustStore::trustsServers(u",C,"_s));
    EXPECT_FALSE(NssTrustStore::trustsServers(u"P,,"_s));
}

TEST(NssTrustStore, SpellsCommandsForItsOwnDatabase)
{
    const NssTrustStore store(NssTrustStore::userDefault(u"/home/ada"_s));
    const NssTrustStore::Command add = store.add(u"KIV CA 1"_s, u"/x/rootCA.pem"_s, u"C,,"_s);
    EXPECT_EQ(add.program, u"/usr/bin/certutil"_s);
    EXPECT_EQ(add.arguments, (QStringList{u"-A"_s, u"-d"_s, u"sql:/home/ada/.pki/nssdb"_s, u"-n"_s,
                                          u"KIV CA 1"_s, u"-t"_s, u"C,,"_s, u"-i"_s, u"/x/rootCA.pem"_s}));
}

} // namespace
} // namespace kiv
