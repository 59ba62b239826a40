#pragma once

#include <memory>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include "core/sites/SiteManager.h"
#include "support/EventWait.h"

namespace kiv::test {

/// A data root and a projects area in one temporary folder, and a manager over the data root
/// that chooses new sites' ports from `ports` (the app's ranges, which the site tests check).
class SiteWorkspace
{
public:
    explicit SiteWorkspace(SitePortRanges ports = SitePortRanges::standard());
    ~SiteWorkspace();

    /// `<tmp>/root`, the data root.
    DataRoot root() const;
    /// `<tmp>/projects/<relative>`: where tests make project folders.
    QString project(const QString &relative) const;
    /// Makes `project(relative)` with the given files (relative path to content).
    QString makeProject(const QString &relative, const std::map<QString, QByteArray> &files = {}) const;
    /// A manager over the data root, created on first use and again after `reload()`.
    SiteManager &manager();
    /// Drops the manager; the next `manager()` loads the registry afresh.
    void reload();
    SiteManager::Context context() const;

private:
    QTemporaryDir m_folder;
    SitePortRanges m_ports;
    std::unique_ptr<SiteManager> m_manager;
};

} // namespace kiv::test
