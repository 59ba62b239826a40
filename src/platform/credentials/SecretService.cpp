#include "platform/credentials/SecretService.h"

#include "platform/modules/LinkedOrModule.h"

namespace kiv {

namespace {

LinkedOrModule<SecretService> &implementation()
{
    static LinkedOrModule<SecretService> value(QStringLiteral("kiv-libsecret.so"),
                                               QStringLiteral("keyring module"));
    return value;
}

} // namespace

const SecretService &SecretService::instance()
{
    return implementation().get();
}

} // namespace kiv
