#pragma once

#include <memory>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/foundation/DataRoot.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"
#include "fixtures/FakePHPRuntime.h"

namespace kiv::test {

/// Real site and runtime managers over one temporary data root, with the workflow between them.
/// PHP sites run for real (PHP-FPM behind caddy) with Debian's default PHP configuration. The
/// runtimes are the managed ones under the data root and one external runtime found on PATH.
class WorkflowBench
{
public:
    WorkflowBench();
    ~WorkflowBench();

    DataRoot root() const;
    SiteManager &sites() { return *m_sites; }
    RuntimeManager &runtimes() { return *m_runtimes; }
    RuntimeSiteWorkflow &workflow() { return *m_workflow; }

    /// A managed runtime under the data root.
    FakePHPRuntime addManaged(const QString &version);
    /// The external runtime; there is one at most.
    FakePHPRuntime addExternal(const QString &version);
    /// Discovers the runtimes again.
    void refresh();
    RuntimeInstallation installation(const FakePHPRuntime &runtime) const;

    /// A linked PHP site whose page prints PHP_BINARY, on a free port.
    Site addPHPSite(const QString &name, const std::optional<QString> &pin = std::nullopt);
    /// Starts the site on what its pin resolves to, as the app does; returns the outcome text.
    QString start(const Site &site);
    /// The body of the site's page, or "" when it does not answer.
    QByteArray page(const Site &site) const;
    SiteState::Phase phase(const Site &site) const;

private:
    QTemporaryDir m_folder;
    std::unique_ptr<SiteManager> m_sites;
    std::unique_ptr<RuntimeManager> m_runtimes;
    std::unique_ptr<RuntimeSiteWorkflow> m_workflow;
};

/// Two managed runtimes on a bench: A 8.2.50, the newer and so the default, and B 8.2.40.
class TwoManagedRuntimes : public ::testing::Test
{
protected:
    TwoManagedRuntimes();

    RuntimeSiteWorkflow &workflow() { return bench.workflow(); }
    /// The site runs and its page names the runtime's PHP-FPM.
    bool serves(const Site &site, const FakePHPRuntime &runtime);

    WorkflowBench bench;
    FakePHPRuntime a;
    FakePHPRuntime b;
};

} // namespace kiv::test
