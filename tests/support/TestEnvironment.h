#pragma once

#include <functional>
#include <optional>
#include <ostream>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include "core/foundation/OwnedCommandChildren.h"
#include "core/services/registry/ServicePortSuggestion.h"
#include "core/sites/SitePortRanges.h"
#include "support/LoopbackPorts.h"

namespace kiv::test {

/// Sets (or, with no value, removes) an environment variable for the lifetime of the object and
/// restores the previous state afterwards.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable(const char *name, const std::optional<QString> &value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable &) = delete;
    ScopedEnvironmentVariable &operator=(const ScopedEnvironmentVariable &) = delete;

private:
    QByteArray m_name;
    std::optional<QByteArray> m_previous;
};

/// A temporary data root: `KIV_HOME` points at a fresh folder (MARLO_HOME is cleared) until
/// the object is destroyed, and the folder is removed.
class TemporaryDataRoot
{
public:
    TemporaryDataRoot();
    QString path() const { return m_folder.path(); }
    /// `path()` joined with a relative path.
    QString filePath(const QString &relative) const { return m_folder.filePath(relative); }

private:
    QTemporaryDir m_folder;
    ScopedEnvironmentVariable m_kivHome;
    ScopedEnvironmentVariable m_marloHome;
};

/// A fake home folder: HOME and XDG_CONFIG_HOME point into a fresh folder and both data-root
/// variables are cleared, so the default data-root rule and the user's preferences apply there.
class FakeHome
{
public:
    FakeHome();
    QString path() const { return m_folder.path(); }
    QString filePath(const QString &relative) const { return m_folder.filePath(relative); }

private:
    QTemporaryDir m_folder;
    ScopedEnvironmentVariable m_home;
    ScopedEnvironmentVariable m_configHome;
    ScopedEnvironmentVariable m_kivHome;
    ScopedEnvironmentVariable m_marloHome;
};

/// Site port ranges of this test's own, from the kit's loopback ports (16 HTTP and 16 HTTPS
/// ports): a data root given these never picks a port that a test beside it picks, in this run
/// or another, as the standard ranges' first free port would be.
SitePortRanges sitePortsOfItsOwn();

/// Service ports of this test's own, from the kit's loopback ports (one block): a data root given
/// these never suggests a port that a test beside it suggests, in this run or another, as each
/// engine's default port would be.
ServicePortSuggestion servicePortsOfItsOwn();

/// Writes `content` to `path` (creating parent folders) and sets its permission bits.
void writeFile(const QString &path, const QByteArray &content, int mode = 0644);

/// As root, a site's servers run as an unprivileged account, which must pass through the test's
/// private temporary `folder` to reach the projects below it: lets others pass (never list) it.
/// Nothing changes for another user.
void letSiteAccountsPass(const QString &folder);

/// The content of the file at `path`, or "(missing)" when it cannot be read.
QByteArray readFile(const QString &path);

/// The permission bits of `path` itself (a link is not followed), or -1 when it does not exist.
int permissionBits(const QString &path);

/// The message of the KIVError `step` throws, or empty when it throws none (other exceptions
/// pass through).
QString failure(const std::function<void()> &step);

/// A process as a failure message names it: "pid (parent P, state S): command line".
QString describedProcess(const OwnedCommandChildren::ProcessEntry &entry);

} // namespace kiv::test

/// Lets GoogleTest print QString values in failure messages as text rather than as bytes.
void PrintTo(const QString &text, std::ostream *stream);
