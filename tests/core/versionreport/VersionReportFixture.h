#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/packages/php/PrebuiltPHPPackage.h"
#include "core/packages/services/PrebuiltServicePackage.h"
#include "core/versionreport/KIVVersionReport.h"
#include "package-kit/TestSigningKey.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

/// A temporary data root for version reports, with a signing key standing in for the package
/// host's, and writers of the records the report reads.
class VersionReportFixture
{
public:
    /// The sources the report checks signatures with: this fixture's key for every catalogue.
    KIVVersionReport::Sources sources() const;
    KIVVersionReport load() const;

    QString path(const QString &relative) const { return m_root.filePath(relative); }
    void write(const QString &relative, const QByteArray &content, int mode = 0644) const;
    /// A symbolic link at `relative` pointing at `target`.
    void link(const QString &relative, const QString &target) const;

    /// Writes "runtime-inventory.json" listing `installations` (JSON objects) and `composerPath`.
    void writeInventory(const QByteArray &installations, const QString &composerPath = {}) const;
    /// A managed PHP under "runtimes/php/<version>" with its executable and a receipt whose
    /// catalogue, signed by this fixture's key, holds `package`; `files` stands in for the
    /// receipt's own file list (the package's when empty).
    void writeManagedPHP(const PrebuiltPHPDownload::Package &package, const QByteArray &signedCatalogue,
                         const std::map<QString, QString> &files = {}) const;
    QByteArray
    signedPHPCatalogue(const std::vector<PrebuiltPHPDownload::Package> &packages,
                       const QDateTime &generatedAt = QDateTime::currentDateTimeUtc().addSecs(-3600)) const;
    /// A service-engine package folder for `package` under its kind, with a receipt carrying a
    /// catalogue of `listed` signed by this fixture's key, and the server program with `mode`.
    void writeServicePackage(const PrebuiltServiceDownload::Package &package,
                             const std::vector<PrebuiltServiceDownload::Package> &listed,
                             int mode = 0755) const;

    const TestSigningKey &key() const { return m_key; }

private:
    TemporaryDataRoot m_root;
    TestSigningKey m_key;
};

/// The rows of `report` as "category/kind/name", in report order.
QStringList rowsOf(const KIVVersionReport &report);

} // namespace kiv::test
