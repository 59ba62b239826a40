#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/foundation/DataRoot.h"
#include "core/versionreport/KIVVersionReport.h"

namespace kiv {

/// Walks one data root for one report: reads what installers and managers left there, each file
/// with a byte limit and never through a link at the last step, and appends a row per component
/// and a warning per file that exists but cannot be read or proven. Used by one
/// `KIVVersionReport::load` call and discarded after it.
class VersionReportReader
{
public:
    using Component = KIVVersionReport::Component;

    VersionReportReader(DataRoot root, KIVVersionReport::Sources sources);

    /// The reading steps, in the order the report runs them.
    void runtimes();
    void servicePackages();
    void serviceInstances();
    void developerTools();
    void webTools();
    void reverb();

    std::vector<Component> takeComponents() { return std::move(m_components); }
    QStringList takeWarnings() { return std::move(m_warnings); }

    /// The bytes of the regular file at `path`, at most `limit` of them. Throws KIVError for a
    /// link, anything but a regular file, a larger file or one that changes while it is read.
    static QByteArray data(const QString &path, std::int64_t limit);
    /// A version text worth showing: at most 96 characters of digits, letters and ". _ + : -"
    /// beginning with a digit, or a "RELEASE." stamp.
    static bool isAcceptableVersion(const QString &version);
    /// `version` when it is acceptable, else none.
    static std::optional<QString> acceptable(const std::optional<QString> &version);
    /// A regular file (links followed) that may be executed.
    static bool isExecutableFile(const QString &path);

private:
    /// Reads the file at `path` and hands its bytes to `decoder`. Returns false without a warning
    /// when nothing is there, and false with the "Could not read" warning when the file or its
    /// decoding fails.
    bool decode(const QString &path, std::int64_t limit,
                const std::function<void(const QByteArray &)> &decoder);
    /// The subfolders of `folder` (not links, not hidden), sorted by path; empty when it is not
    /// there, and empty with a warning when it cannot be listed or holds too many entries.
    QStringList directories(const QString &folder);
    void warn(const QString &warning) { m_warnings.append(warning); }

    void phpReceipt(const QString &installFolder, Component &row);
    void bunReceipt(const QString &installFolder, Component &row);
    void nodeVersionHeader(const QString &installFolder, Component &row);
    void nodeTools(const QString &installFolder, const Component &runtime);
    void composer(const std::optional<QString> &recordedPath);
    QStringList adoptedServices();
    void externalConnections();
    std::optional<QString> reverbVersion(const QString &hostFolder);

    DataRoot m_root;
    KIVVersionReport::Sources m_sources;
    std::vector<Component> m_components;
    QStringList m_warnings;
    /// The service-engine package rows by package folder name, for the instances bound to them.
    std::map<QString, Component> m_packages;
};

} // namespace kiv
