#include "SiteTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QThreadPool>

#include "support/TestEnvironment.h"

namespace kiv::test {

SiteWorkspace::SiteWorkspace(SitePortRanges ports)
    : m_ports(ports)
{
    QDir(m_folder.path()).mkpath(QStringLiteral("projects"));
    letSiteAccountsPass(m_folder.path());
}

SiteWorkspace::~SiteWorkspace()
{
    // A rescan a folder change started may still be on its way. Its background work is finished
    // and its completion delivered here, while the test's event loop can still resume it;
    // otherwise it stays suspended until the program ends.
    m_manager.reset();
    for (int round = 0; round < 5; ++round) {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
}

DataRoot SiteWorkspace::root() const
{
    return DataRoot(m_folder.filePath(QStringLiteral("root")));
}

QString SiteWorkspace::project(const QString &relative) const
{
    return m_folder.filePath(QStringLiteral("projects/") + relative);
}

QString SiteWorkspace::makeProject(const QString &relative, const std::map<QString, QByteArray> &files) const
{
    const QString folder = project(relative);
    QDir().mkpath(folder);
    for (const auto &[file, content] : files) {
        writeFile(folder + QLatin1Char('/') + file, content);
    }
    return folder;
}

SiteManager::Context SiteWorkspace::context() const
{
    return SiteManager::Context{.root = root(), .serving = SiteServingRules::standard(), .ports = m_ports};
}

SiteManager &SiteWorkspace::manager()
{
    if (!m_manager) {
        m_manager = std::make_unique<SiteManager>(context());
    }
    return *m_manager;
}

void SiteWorkspace::reload()
{
    m_manager.reset();
}

} // namespace kiv::test
