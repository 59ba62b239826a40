#include "core/externaldb/connections/ExternalDatabaseManager.h"

#include <set>

#include <QFileInfo>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "core/externaldb/connections/ExternalDatabaseClient.h"
#include "core/externaldb/connections/ExternalDatabaseCredentialVault.h"
#include "core/externaldb/connections/ExternalDatabaseKeyring.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/WorkspaceCoexistence.h"

namespace kiv {

namespace {

const QString unreadable = QStringLiteral("Saved database connections could not be read. Repair "
                                          "external-databases.json before changing connections.");

std::vector<ExternalDatabaseConnection> readList(const QString &path)
{
    const QByteArray bytes = BoundedFile::read(path, ExternalDatabaseManager::largestFile);
    const nlohmann::json document = nlohmann::json::parse(bytes.begin(), bytes.end());
    auto list = document.get<std::vector<ExternalDatabaseConnection>>();
    if (list.size() > ExternalDatabaseManager::largestCount) {
        throw KIVError(unreadable);
    }
    std::set<QUuid> seen;
    for (const ExternalDatabaseConnection &connection : list) {
        if (!seen.insert(connection.id).second) {
            throw KIVError(unreadable);
        }
        connection.validate();
    }
    return list;
}

} // namespace

ExternalDatabaseManager::ExternalDatabaseManager(DataRoot root,
                                                 std::unique_ptr<ExternalDatabaseCredentialVault> vault,
                                                 Checker checker, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_vault(std::move(vault))
    , m_checker(std::move(checker))
{
    load();
}

ExternalDatabaseManager::~ExternalDatabaseManager() = default;

std::unique_ptr<ExternalDatabaseManager>
ExternalDatabaseManager::standard(DataRoot root, PrebuiltServiceDownload::Configuration configuration,
                                  QObject *parent)
{
    // A plain function that hands back the client's own task: the copies it passes live in
    // that task's frame, never in this closure.
    Checker checker = [configuration](ExternalDatabaseConnection connection, QString password,
                                      QString servicesRoot, CancellationToken cancel) {
        ExternalDatabaseClient::Context context{std::move(servicesRoot), configuration,
                                                ExternalDatabaseClient::SearchPlaces::standard()};
        return ExternalDatabaseClient::test(std::move(connection), std::move(password), std::move(context),
                                            std::move(cancel));
    };
    auto vault = std::make_unique<ExternalDatabaseKeyring>(root.path());
    return std::make_unique<ExternalDatabaseManager>(std::move(root), std::move(vault), std::move(checker),
                                                     parent);
}

bool ExternalDatabaseManager::isChecking() const
{
    for (const auto &[id, status] : m_statuses) {
        if (status.state == ExternalDatabaseStatus::State::checking) {
            return true;
        }
    }
    return false;
}

void ExternalDatabaseManager::load()
{
    m_revisions.clear();
    m_sessions.clear();
    if (!m_statuses.empty()) {
        m_statuses.clear();
        Q_EMIT statusesChanged();
    }
    const QString path = ExternalDatabaseConnection::registryPath(m_root);
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        m_manifestError.reset();
        setConnections({});
        setLastError(std::nullopt);
        return;
    }
    try {
        std::vector<ExternalDatabaseConnection> list = readList(path);
        m_manifestError.reset();
        setConnections(std::move(list));
        setLastError(std::nullopt);
    } catch (const std::exception &) {
        // The reason stays private: the sentence tells the user which file to repair.
        m_manifestError = unreadable;
        setConnections({});
        setLastError(unreadable);
    }
}

QCoro::Task<> ExternalDatabaseManager::save(ExternalDatabaseConnection connection,
                                            std::optional<QString> password, bool rememberPassword)
{
    QPointer<ExternalDatabaseManager> self(this);
    WorkspaceCoexistence::require(m_root.path());
    connection.validate();
    const auto requireSavable = [this, &connection] {
        if (m_manifestError) {
            throw KIVError(*m_manifestError);
        }
        const bool known =
            std::any_of(m_connections.begin(), m_connections.end(),
                        [&](const ExternalDatabaseConnection &entry) { return entry.id == connection.id; });
        if (!known && m_connections.size() >= largestCount) {
            throw KIVError(QStringLiteral("KIV can save up to 500 existing database connections."));
        }
    };
    requireSavable();
    if (rememberPassword && password) {
        ExternalDatabaseClient::requireSupportedPassword(*password);
    }
    if (!rememberPassword) {
        QCoro::Task<> forgetting = m_vault->remove(connection.id);
        co_await std::move(forgetting);
    } else if (password) {
        QCoro::Task<> storing = m_vault->save(*password, connection.id);
        co_await std::move(storing);
    }
    if (!self) {
        co_return;
    }
    // The list may have changed while the vault was asked: the connection goes into it as it is now.
    requireSavable();
    std::vector<ExternalDatabaseConnection> list = m_connections;
    std::optional<ExternalDatabaseConnection> saved;
    auto found = std::find_if(list.begin(), list.end(), [&](const ExternalDatabaseConnection &entry) {
        return entry.id == connection.id;
    });
    if (found != list.end()) {
        saved = *found;
        *found = connection;
    } else {
        list.push_back(connection);
    }
    // A password stored for a connection the file then fails to keep stays in the vault under
    // that connection's id; the next save of the connection replaces it.
    persist(list);
    bool droppedSession = false;
    if (const auto session = m_sessions.find(connection.id); session != m_sessions.end()) {
        const bool keep = sameIdentity(session->second.connection, connection) &&
                          (!password || *password == session->second.password);
        if (!keep) {
            m_sessions.erase(session);
            setStatus(connection.id, ExternalDatabaseStatus::unknown());
            droppedSession = true;
        }
    }
    if (!droppedSession) {
        const auto status = m_statuses.find(connection.id);
        if (status != m_statuses.end() && status->second.state == ExternalDatabaseStatus::State::checking) {
            setStatus(connection.id, ExternalDatabaseStatus::unknown());
        } else if (saved && !sameIdentity(*saved, connection)) {
            setStatus(connection.id, ExternalDatabaseStatus::unknown());
        }
    }
    renew(connection.id);
    setConnections(std::move(list));
    setLastError(std::nullopt);
}

QCoro::Task<> ExternalDatabaseManager::remove(QUuid id)
{
    QPointer<ExternalDatabaseManager> self(this);
    if (m_manifestError) {
        throw KIVError(*m_manifestError);
    }
    const auto isSaved = [this, id] {
        return std::any_of(m_connections.begin(), m_connections.end(),
                           [id](const ExternalDatabaseConnection &entry) { return entry.id == id; });
    };
    if (!isSaved()) {
        co_return;
    }
    // The password goes first: a connection kept because its password could not be forgotten
    // can be removed again, a password left behind by a removed connection could not.
    QCoro::Task<> forgetting = m_vault->remove(id);
    co_await std::move(forgetting);
    if (!self || !isSaved()) {
        co_return;
    }
    std::vector<ExternalDatabaseConnection> list;
    for (const ExternalDatabaseConnection &connection : m_connections) {
        if (connection.id != id) {
            list.push_back(connection);
        }
    }
    persist(list);
    renew(id);
    setStatus(id, std::nullopt);
    m_sessions.erase(id);
    setConnections(std::move(list));
    setLastError(std::nullopt);
}

QCoro::Task<std::optional<QString>> ExternalDatabaseManager::password(ExternalDatabaseConnection connection)
{
    if (const auto found = m_sessions.find(connection.id);
        found != m_sessions.end() && sameIdentity(found->second.connection, connection)) {
        co_return found->second.password;
    }
    QCoro::Task<std::optional<QString>> reading = m_vault->password(connection.id);
    co_return co_await std::move(reading);
}

std::optional<std::pair<ExternalDatabaseProbe, QString>>
ExternalDatabaseManager::session(const ExternalDatabaseConnection &connection) const
{
    if (const auto found = m_sessions.find(connection.id);
        found != m_sessions.end() && sameIdentity(found->second.connection, connection)) {
        return std::make_pair(found->second.probe, found->second.password);
    }
    return std::nullopt;
}

void ExternalDatabaseManager::clearSession(const QUuid &id)
{
    renew(id);
    m_sessions.erase(id);
    const bool saved = std::any_of(m_connections.begin(), m_connections.end(),
                                   [&](const ExternalDatabaseConnection &entry) { return entry.id == id; });
    setStatus(id, saved ? std::optional(ExternalDatabaseStatus::unknown()) : std::nullopt);
}

QCoro::Task<ExternalDatabaseProbe> ExternalDatabaseManager::test(ExternalDatabaseConnection connection,
                                                                 QString password, CancellationToken cancel)
{
    WorkspaceCoexistence::require(m_root.path());
    connection.validate();
    const QUuid id = connection.id;
    const QUuid revision = renew(id);
    setStatus(id, ExternalDatabaseStatus::checking());
    m_sessions.erase(id);
    QPointer<ExternalDatabaseManager> self(this);
    std::optional<ExternalDatabaseProbe> probe;
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        QCoro::Task<ExternalDatabaseProbe> check = m_checker(connection, password, m_root.path(), cancel);
        probe = co_await std::move(check);
        cancelled = cancel.isCancelled();
    } catch (const CancellationError &) {
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        throw CancellationError();
    }
    const bool current = [&] {
        const auto found = m_revisions.find(id);
        return found != m_revisions.end() && found->second == revision;
    }();
    if (cancelled) {
        if (current) {
            setStatus(id, ExternalDatabaseStatus::unknown());
        }
        throw CancellationError();
    }
    if (failure) {
        QString text;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            text = redact(describeError(error), password);
        }
        if (current) {
            setStatus(id, ExternalDatabaseStatus::unavailable(text));
        }
        throw KIVError(text);
    }
    if (current) {
        m_sessions[id] = Session{connection, *probe, password};
        setStatus(id, ExternalDatabaseStatus::connected(probe->version));
    }
    co_return *probe;
}

bool ExternalDatabaseManager::sameIdentity(const ExternalDatabaseConnection &a,
                                           const ExternalDatabaseConnection &b)
{
    return a.id == b.id && a.kind == b.kind && a.host == b.host && a.port == b.port &&
           a.socketPath == b.socketPath && a.username == b.username && a.database == b.database;
}

QString ExternalDatabaseManager::redact(const QString &text, const QString &password)
{
    if (password.isEmpty()) {
        return text;
    }
    // Canonically equivalent spellings of the password count as the password.
    QString result = text.normalized(QString::NormalizationForm_C);
    return result.replace(password.normalized(QString::NormalizationForm_C), QStringLiteral("[redacted]"));
}

void ExternalDatabaseManager::persist(const std::vector<ExternalDatabaseConnection> &list) const
{
    KIVPaths::ensureDirectory(m_root.path());
    StoredJson::write(ExternalDatabaseConnection::registryPath(m_root), nlohmann::json(list), 0600);
}

void ExternalDatabaseManager::setConnections(std::vector<ExternalDatabaseConnection> list)
{
    if (list == m_connections) {
        return;
    }
    m_connections = std::move(list);
    Q_EMIT connectionsChanged();
}

void ExternalDatabaseManager::setStatus(const QUuid &id, std::optional<ExternalDatabaseStatus> status)
{
    const auto found = m_statuses.find(id);
    if (!status) {
        if (found != m_statuses.end()) {
            m_statuses.erase(found);
            Q_EMIT statusesChanged();
        }
        return;
    }
    if (found != m_statuses.end() && found->second == *status) {
        return;
    }
    m_statuses[id] = *status;
    Q_EMIT statusesChanged();
}

void ExternalDatabaseManager::setLastError(std::optional<QString> error)
{
    if (error == m_lastError) {
        return;
    }
    m_lastError = std::move(error);
    Q_EMIT lastErrorChanged();
}

QUuid ExternalDatabaseManager::renew(const QUuid &id)
{
    const QUuid token = QUuid::createUuid();
    m_revisions[id] = token;
    return token;
}

} // namespace kiv
