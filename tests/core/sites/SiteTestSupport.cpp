#include "SiteTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QUrl>

#include "core/foundation/KIVError.h"
#include "support/TestEnvironment.h"

namespace kiv::test {

SiteServingRules testServingRules()
{
    return SiteServingRules{
        .normalizedHeaders =
            [](const std::map<QString, QString> &headers) {
                for (const auto &[name, value] : headers) {
                    if (name.contains(QLatin1Char(':'))) {
                        throw KIVError(
                            QStringLiteral("\u2018%1\u2019 is not a supported custom response header.")
                                .arg(name));
                    }
                }
                return headers;
            },
        .proxyTargetURL =
            [](const QString &target) {
                const QUrl url(target, QUrl::StrictMode);
                const QString host = url.host();
                if (!url.isValid() ||
                    (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
                    (host != QLatin1String("localhost") && !host.startsWith(QLatin1String("127.")) &&
                     host != QLatin1String("::1"))) {
                    throw KIVError(
                        QStringLiteral("Proxy targets must be localhost, a 127.x.x.x address, or ::1. "
                                       "External hosts and DNS aliases are not allowed."));
                }
                return url.toString();
            },
        .checkProxyConfiguration =
            [](const Site &site) {
                if (!site.proxyTarget) {
                    throw KIVError(QStringLiteral("Enter an upstream address for this proxy site."));
                }
                if (QUrl(*site.proxyTarget).port() == site.port) {
                    throw KIVError(QStringLiteral("A proxy cannot forward to its own listening port."));
                }
            },
    };
}

SiteWorkspace::SiteWorkspace()
{
    QDir(m_folder.path()).mkpath(QStringLiteral("projects"));
}

SiteWorkspace::~SiteWorkspace() = default;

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
    return SiteManager::Context{.root = root(), .serving = testServingRules()};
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
