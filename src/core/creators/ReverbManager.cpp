#include "core/creators/ReverbManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/creators/PrivateFile.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/StoredJson.h"
#include "core/serving/SiteOwnedProcess.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv {

namespace {

constexpr std::int64_t largestRegistry = 999'999;

QString reverbFolder(const DataRoot &root)
{
    return root.file(QStringLiteral("reverb"));
}

QString registryPath(const DataRoot &root)
{
    return root.file(QStringLiteral("reverb/instances.json"));
}

QString instanceFolder(const DataRoot &root, const QUuid &id)
{
    return root.file(QStringLiteral("reverb/instances/") + StoredJson::uuid(id));
}

bool isValidOrigin(const QString &origin)
{
    static const QRegularExpression pattern(
        QStringLiteral("\\A(\\*|(?:\\*\\.)?[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)\\z"));
    return origin.size() <= 253 && pattern.match(origin).hasMatch();
}

} // namespace

ReverbManager::ReverbManager(Context context, QObject *parent)
    : QObject(parent)
    , m_context(std::move(context))
{
    load();
}

ReverbManager::~ReverbManager() = default;

QString ReverbManager::version()
{
    return QStringLiteral("1.12.0");
}

void ReverbManager::validate(const QString &name, std::int64_t port, const QStringList &origins)
{
    if (name.trimmed().isEmpty() || PerceivedText::length(name) > 80 ||
        PerceivedText::hasControlCharacter(name)) {
        throw KIVError(QStringLiteral("Give this Reverb server a name of up to 80 characters."));
    }
    if (port < 1024 || port > 65535) {
        throw KIVError(QStringLiteral("Use a Reverb port between 1024 and 65535."));
    }
    if (origins.isEmpty() || origins.size() > 32 ||
        !std::all_of(origins.begin(), origins.end(), isValidOrigin)) {
        throw KIVError(
            QStringLiteral("Enter allowed hostnames separated by commas, such as localhost, 127.0.0.1, "
                           "or app.test. A leading *. permits subdomains."));
    }
}

QString ReverbManager::logPath(const ReverbInstance &instance) const
{
    return instanceFolder(m_context.root, instance.id) + QStringLiteral("/server.log");
}

QString ReverbManager::configurationPath(const ReverbInstance &instance) const
{
    return instanceFolder(m_context.root, instance.id) + QStringLiteral("/application.json");
}

QString ReverbManager::hostDirectory(const QString &version, const QString &phpVersion) const
{
    static const QRegularExpression release(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    if (!release.match(version).hasMatch() || !PHPRuntimeVersion::parse(phpVersion)) {
        throw KIVError(QStringLiteral("Invalid Reverb or PHP version."));
    }
    return m_context.root.file(QStringLiteral("reverb/hosts/") + version + QStringLiteral("/php-") +
                               phpVersion);
}

void ReverbManager::load()
{
    const QString path = registryPath(m_context.root);
    struct stat status = {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 && errno == ENOENT) {
        return;
    }
    try {
        if (S_ISREG(status.st_mode) && status.st_size > largestRegistry) {
            throw KIVError(QStringLiteral("Reverb's saved configuration is too large."));
        }
        std::vector<ReverbInstance> decoded =
            ReverbInstance::decodeList(BoundedFile::read(path, largestRegistry));
        std::set<QUuid> ids;
        for (const ReverbInstance &instance : decoded) {
            validate(instance.name, instance.port, instance.allowedOrigins);
        }
        for (const ReverbInstance &instance : decoded) {
            if (!ids.insert(instance.id).second) {
                throw KIVError(QStringLiteral("Reverb's saved configuration contains duplicate instances."));
            }
        }
        m_instances = std::move(decoded);
    } catch (const std::exception &error) {
        // The file stays exactly as it is: whatever it holds may be the user's only copy.
        m_configurationError = describeError(error);
        m_lastError = m_configurationError;
    }
}

void ReverbManager::requireUsableRegistry() const
{
    if (m_configurationError) {
        throw KIVError(QStringLiteral("Reverb's saved configuration could not be read and was preserved: ") +
                       *m_configurationError);
    }
}

void ReverbManager::save(const std::vector<ReverbInstance> &instances) const
{
    requireUsableRegistry();
    KIVPaths::ensureDirectory(reverbFolder(m_context.root));
    writePrivate(ReverbInstance::encodeList(instances), registryPath(m_context.root));
}

void ReverbManager::writePrivate(const QByteArray &bytes, const QString &path)
{
    writePrivateFile(bytes, path);
}

const ReverbInstance *ReverbManager::stored(const QUuid &id) const
{
    const auto found = std::find_if(m_instances.begin(), m_instances.end(),
                                    [&id](const ReverbInstance &instance) { return instance.id == id; });
    return found == m_instances.end() ? nullptr : &*found;
}

bool ReverbManager::isBusy(const QUuid &id) const
{
    return m_runningIDs.contains(id) || m_starting.contains(id);
}

void ReverbManager::update(const ReverbInstance &instance)
{
    // A registry that failed to load refuses every change first: its servers are not in the
    // list, so any other answer would blame the wrong thing.
    requireUsableRegistry();
    if (isBusy(instance.id) || !stored(instance.id)) {
        throw KIVError(QStringLiteral("Stop the Reverb server before changing its settings."));
    }
    validate(instance.name, instance.port, instance.allowedOrigins);
    for (const ReverbInstance &other : m_instances) {
        if (other.id != instance.id && other.port == instance.port) {
            throw KIVError(QStringLiteral("Another Reverb server reserves that port."));
        }
    }
    std::vector<ReverbInstance> changed = m_instances;
    for (ReverbInstance &entry : changed) {
        if (entry.id == instance.id) {
            entry = instance;
        }
    }
    save(changed);
    setInstances(std::move(changed));
}

void ReverbManager::setAutoStart(bool enabled, const ReverbInstance &instance)
{
    requireUsableRegistry();
    if (!stored(instance.id)) {
        throw KIVError(QStringLiteral("This Reverb server is no longer available."));
    }
    std::vector<ReverbInstance> changed = m_instances;
    for (ReverbInstance &entry : changed) {
        if (entry.id == instance.id) {
            entry.autoStart = enabled;
        }
    }
    save(changed);
    setInstances(std::move(changed));
}

void ReverbManager::remove(const ReverbInstance &instance)
{
    requireUsableRegistry();
    if (isBusy(instance.id)) {
        throw KIVError(QStringLiteral("Stop Reverb before removing it."));
    }
    std::vector<ReverbInstance> changed = m_instances;
    std::erase_if(changed, [&instance](const ReverbInstance &entry) { return entry.id == instance.id; });
    save(changed);
    setInstances(std::move(changed));
}

void ReverbManager::setInstances(std::vector<ReverbInstance> instances)
{
    if (instances == m_instances) {
        return;
    }
    m_instances = std::move(instances);
    Q_EMIT changed();
}

void ReverbManager::setRunning(const QUuid &id, bool running)
{
    const bool changedState = running ? m_runningIDs.insert(id).second : m_runningIDs.erase(id) > 0;
    if (changedState) {
        Q_EMIT changed();
    }
}

void ReverbManager::setInstalling(bool installing, const QString &progress)
{
    if (installing == m_isInstalling && progress == m_progress) {
        return;
    }
    m_isInstalling = installing;
    m_progress = progress;
    Q_EMIT changed();
}

void ReverbManager::setLastError(std::optional<QString> error)
{
    if (error == m_lastError) {
        return;
    }
    m_lastError = std::move(error);
    Q_EMIT changed();
}

} // namespace kiv
