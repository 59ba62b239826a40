#include "app/support/WebViews.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPluginLoader>

namespace kiv {

namespace {

const QString moduleName = QStringLiteral("kiv-webengine.so");

/// Whether `folder` lies inside the build tree this app was built in.
bool isInBuildTree(const QString &folder)
{
    const QString tree = QFileInfo(QString::fromUtf8(KIV_BUILD_TREE)).canonicalFilePath();
    return !tree.isEmpty() && (folder == tree || folder.startsWith(tree + QLatin1Char('/')));
}

QString withoutFinalStop(QString text)
{
    while (text.endsWith(QLatin1Char('.'))) {
        text.chop(1);
    }
    return text;
}

} // namespace

WebViews::WebViews(QStringList locations)
    : m_locations(std::move(locations))
{}

QStringList WebViews::moduleLocations()
{
    const QString folder = QCoreApplication::applicationDirPath();
    QStringList locations{QDir::cleanPath(folder + QStringLiteral("/../lib/kiv/") + moduleName)};
    if (isInBuildTree(folder)) {
        locations << QString::fromUtf8(KIV_BUILD_TREE_WEB_MODULE);
    }
    return locations;
}

WebView *WebViews::make(WebViewPolicy policy, WebViewEvents events, QWidget *parent)
{
    WebViewMaker *maker = open();
    return maker ? maker->make(std::move(policy), std::move(events), parent) : nullptr;
}

WebViewMaker *WebViews::open()
{
    if (m_maker) {
        return m_maker;
    }
    const auto found = std::find_if(m_locations.cbegin(), m_locations.cend(),
                                    [](const QString &location) { return QFileInfo(location).isFile(); });
    if (found == m_locations.cend()) {
        m_failure = QStringLiteral("The web view module %1 is not installed.").arg(moduleName);
        return nullptr;
    }
    // The loader going leaves the module loaded, with the instance it made.
    QPluginLoader loader(*found);
    m_maker = qobject_cast<WebViewMaker *>(loader.instance());
    if (!m_maker) {
        m_failure = QStringLiteral("The web view module %1 could not be opened: %2.")
                        .arg(*found, withoutFinalStop(loader.errorString()));
    }
    return m_maker;
}

} // namespace kiv
