#pragma once

#include <memory>

#include <QTemporaryDir>

#include "ModelInHome.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"

namespace kiv::test {

/// A data root whose package origin serves the mail catcher's stand-in as the Mailpit engine.
class MailHome
{
public:
    /// `offersMail` false: the package host lists another engine only.
    explicit MailHome(bool offersMail = true);

    AppModel &model() { return home->model(); }

    QTemporaryDir served;
    LoopbackPackageOrigin origin;
    TestSigningKey key;
    std::unique_ptr<ModelInHome> home;
};

} // namespace kiv::test
