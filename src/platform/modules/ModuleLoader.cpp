#include "platform/modules/ModuleLoader.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QPluginLoader>

#include "platform/modules/CompanionProgram.h"

namespace kiv {

namespace {

/// Whether `folder` lies inside the build tree these programs were built in.
bool isInBuildTree(const QString &folder)
{
    const QString tree = QFileInfo(QString::fromUtf8(KIV_BUILD_TREE)).canonicalFilePath();
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return !tree.isEmpty() && (canonical == tree || canonical.startsWith(tree + QLatin1Char('/')));
}

QString withoutFinalStop(QString text)
{
    while (text.endsWith(QLatin1Char('.'))) {
        text.chop(1);
    }
    return text;
}

} // namespace

ModuleLoader::ModuleLoader(QString fileName, QString title, const char *interfaceId)
    : ModuleLoader(fileName, std::move(title), interfaceId, locationsOf(fileName))
{}

ModuleLoader::ModuleLoader(QString fileName, QString title, const char *interfaceId, QStringList locations)
    : m_fileName(std::move(fileName))
    , m_title(std::move(title))
    , m_interfaceId(interfaceId)
    , m_locations(std::move(locations))
{}

QStringList ModuleLoader::locationsOf(const QString &fileName)
{
    const QString folder = CompanionProgram::programFolder();
    // The install rules place the modules here relative to the programs' folder, and to the
    // internal programs' folder.
    QStringList locations{
        QDir::cleanPath(folder + QLatin1Char('/') + QString::fromUtf8(KIV_INSTALLED_MODULES) +
                        QLatin1Char('/') + fileName),
        QDir::cleanPath(folder + QLatin1Char('/') + QString::fromUtf8(KIV_INSTALLED_MODULES_FROM_INTERNAL) +
                        QLatin1Char('/') + fileName)};
    // Only a program of the build tree takes code from it: an installed program, privileged or
    // not, never opens a module from a folder its user may write.
    if (isInBuildTree(folder)) {
        locations << QString::fromUtf8(KIV_BUILD_TREE_MODULES) + QLatin1Char('/') + fileName;
    }
    return locations;
}

QObject *ModuleLoader::instance()
{
    const std::lock_guard lock(m_mutex);
    if (m_instance) {
        return m_instance;
    }
    return open();
}

QString ModuleLoader::failure() const
{
    const std::lock_guard lock(m_mutex);
    return m_failure;
}

bool ModuleLoader::isInstalled() const
{
    return std::any_of(m_locations.cbegin(), m_locations.cend(),
                       [](const QString &location) { return QFileInfo(location).isFile(); });
}

QObject *ModuleLoader::open()
{
    const auto found = std::find_if(m_locations.cbegin(), m_locations.cend(),
                                    [](const QString &location) { return QFileInfo(location).isFile(); });
    if (found == m_locations.cend()) {
        m_failure = QStringLiteral("The %1 %2 is not installed.").arg(m_title, m_fileName);
        return nullptr;
    }
    // The loader going leaves the module loaded, with the instance it made.
    QPluginLoader loader(*found);
    const QString interface = loader.metaData().value(QStringLiteral("IID")).toString();
    if (!interface.isEmpty() && interface != QLatin1StringView(m_interfaceId)) {
        m_failure =
            QStringLiteral("The %1 %2 could not be opened: it is another module.").arg(m_title, *found);
        return nullptr;
    }
    QObject *made = loader.instance();
    if (made == nullptr || made->qt_metacast(m_interfaceId) == nullptr) {
        m_failure = QStringLiteral("The %1 %2 could not be opened: %3.")
                        .arg(m_title, *found, withoutFinalStop(loader.errorString()));
        return nullptr;
    }
    m_instance = made;
    m_failure.clear();
    return made;
}

} // namespace kiv
