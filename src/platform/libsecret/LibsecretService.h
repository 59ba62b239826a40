#pragma once

#include "platform/credentials/SecretService.h"

namespace kiv {

/// The desktop's password store through libsecret: the code of the module `kiv-libsecret.so`.
class LibsecretService : public SecretService
{
public:
    Outcome lookup(const QString &service, const QString &account) const override;
    Outcome store(const QString &service, const QString &account, const QString &label,
                  const QByteArray &secret) const override;
    Outcome remove(const QString &service, const QString &account) const override;
};

} // namespace kiv
