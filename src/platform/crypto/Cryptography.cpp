#include "platform/crypto/Cryptography.h"

#include "platform/modules/LinkedOrModule.h"

namespace kiv {

namespace {

LinkedOrModule<Cryptography> &implementation()
{
    static LinkedOrModule<Cryptography> value(QStringLiteral("kiv-openssl.so"),
                                              QStringLiteral("cryptography module"));
    return value;
}

} // namespace

const Cryptography &Cryptography::instance()
{
    return implementation().get();
}

void Cryptography::link(const Cryptography &linked)
{
    implementation().link(linked);
}

} // namespace kiv
