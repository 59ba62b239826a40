#pragma once

#include <memory>

#include <QString>
#include <QTemporaryDir>

#include "core/phpbuild/PHPBuildDownload.h"
#include "package-kit/LoopbackPackageOrigin.h"

namespace kiv::test {

/// The upstream hosts of the PHP release build played on loopback with the real upstream source
/// archives of Debian's source packages (fetched once into the test kit's cache): the PHP
/// project's release metadata and distribution, and Debian's source archive.
class BuildSourceOrigin
{
public:
    static inline const QString phpVersion = QStringLiteral("8.2.32");
    static inline const QString phpArchivePath = QStringLiteral("/distributions/php-8.2.32.tar.xz");

    /// Serves the archives; `ok()` is false (with `problem()`) when they could not be fetched.
    BuildSourceOrigin();

    bool ok() const { return m_problem.isEmpty(); }
    const QString &problem() const { return m_problem; }

    LoopbackPackageOrigin &origin() { return *m_origin; }
    /// Downloads through this origin into the data root `root`.
    PHPBuildDownloads downloads(const QString &root) const;
    /// The real archive bytes behind a served path.
    QByteArray archive(const QString &path) const;
    /// The real SHA-256 of the PHP source archive.
    QString phpDigest() const;

private:
    QString m_problem;
    QString m_sources;
    QTemporaryDir m_served;
    std::unique_ptr<LoopbackPackageOrigin> m_origin;
};

} // namespace kiv::test
