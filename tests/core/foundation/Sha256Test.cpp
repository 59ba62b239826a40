#include "core/foundation/Sha256.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

/// Names made with either form must keep matching: the digest of a text through Qt's code equals
/// OpenSSL's, across the padding's block boundaries and with bytes above 0x7F.
TEST(Sha256, TextDigestEqualsTheLibraryDigest)
{
    EXPECT_EQ(Sha256::textDigest("abc").toHex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QByteArray text;
    for (int length = 0; length <= 300; ++length) {
        ASSERT_EQ(Sha256::textDigest(text), Sha256::digest(text)) << "length " << length;
        text += static_cast<char>(length * 37 + 200);
    }
}

} // namespace
} // namespace kiv
