#include "runtimerules/Sha256Hex.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

using kiv::front::sha256Hex;

namespace {

std::string libraryDigest(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int index = 0; index < length; ++index) {
        text += hex[digest[index] >> 4];
        text += hex[digest[index] & 0xF];
    }
    return text;
}

} // namespace

TEST(Sha256, MatchesPublishedDigests)
{
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256Hex(std::string(1'000'000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, AgreesWithLibcryptoAcrossBlockBoundaries)
{
    // Every length around the one- and two-block padding cases, with bytes above 0x7F.
    std::string bytes;
    for (int length = 0; length <= 300; ++length) {
        ASSERT_EQ(sha256Hex(bytes), libraryDigest(bytes)) << "length " << length;
        bytes += static_cast<char>(length * 37 + 200);
    }
}
