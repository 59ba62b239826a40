#pragma once

#include <QString>
#include <QTemporaryDir>

#include "core/runtimes/ManagedRuntimePackages.h"
#include "core/runtimes/RuntimeDownloadSources.h"
#include "package-kit/LoopbackPackageOrigin.h"
#include "package-kit/TestSigningKey.h"

namespace kiv::test {

/// Installs managed runtimes into a data root the way KIV does, from signed packages on the
/// loopback package host: the real Bun of the npm registry and a complete PHP build of Debian's
/// version. The one place where the runtime tests reach into the package code.
class ManagedRuntimeKit
{
public:
    ManagedRuntimeKit();

    /// Installs the real Bun under `root` and returns its executable. Throws when it cannot.
    QString installBun(const QString &root);
    /// Installs the complete PHP build under `root` and returns its executable and version.
    QString installPHP(const QString &root);
    static QString phpVersion();
    /// Publishes the complete PHP build on the package host and returns download sources that
    /// reach it (the package's id in `publishedPackageID`).
    RuntimeDownloadSources publishPHP(QString *publishedPackageID = nullptr);

    /// The raw public key that signs this kit's catalogues.
    const QByteArray &publicKey() const { return m_key.publicKey(); }
    /// The receipt check for the packages of this kit.
    ManagedRuntimePackages::BunCheck bunCheck() const;

private:
    QTemporaryDir m_served;
    TestSigningKey m_key;
    LoopbackPackageOrigin m_origin;
};

} // namespace kiv::test
