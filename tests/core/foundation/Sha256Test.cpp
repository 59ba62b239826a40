#include "core/foundation/Sha256.h"

#include <QString>

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace Qt::StringLiterals;

/// Short inputs and long ones take different code; both must give the digests stored keys,
/// folder names and ids were made with.
TEST(Sha256, ShortAndLongInputsGiveTheSameDigestAsTheStreamingForm)
{
    EXPECT_EQ(Sha256::hexDigest(""), u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_s);
    EXPECT_EQ(Sha256::hexDigest("abc"),
              u"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"_s);
    EXPECT_EQ(Sha256::hexDigest(QByteArray(1'000'000, 'a')),
              u"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"_s);
    QByteArray bytes;
    for (qsizetype length = 0; length <= Sha256::shortInput + 70; ++length) {
        if (length < 130 || length >= Sha256::shortInput - 70) {
            Sha256 streamed;
            streamed.add(bytes);
            ASSERT_EQ(Sha256::digest(bytes), streamed.finish()) << "length " << length;
        }
        bytes += static_cast<char>(length * 37 + 200);
    }
}

} // namespace
} // namespace kiv
