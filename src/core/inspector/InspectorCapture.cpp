#include "core/inspector/InspectorCapture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "core/foundation/BackgroundWork.h"
#include "core/foundation/BoundedFile.h"
#include "core/foundation/FileCommit.h"
#include "core/foundation/FolderEntries.h"
#include "core/foundation/JsonPullReader.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/NextSignal.h"
#include "core/foundation/StoredJson.h"
#include "core/foundation/StoredJsonWriter.h"
#include "core/foundation/WorkspaceCoexistence.h"
#include "core/inspector/InspectorCaptureRequest.h"
#include "core/inspector/InspectorPHPBridge.h"

namespace kiv {

namespace {

constexpr std::int64_t largestConfiguration = 4'096;
constexpr qint64 largestChunk = 32'768;
constexpr std::chrono::milliseconds requestDeadline(5'000);

QString generatedToken()
{
    QString token;
    for (int index = 0; index < 2; ++index) {
        token += StoredJson::uuid(QUuid::createUuid()).remove(QLatin1Char('-'));
    }
    return token;
}

bool isHexToken(const QString &token)
{
    if (token.size() != 64) {
        return false;
    }
    for (const QChar character : token) {
        if (!std::isxdigit(static_cast<unsigned char>(character.toLatin1())) || character.unicode() > 0x7f) {
            return false;
        }
    }
    return true;
}

/// The folder a path names, made absolute, cleaned and with links resolved as far as it exists.
QString resolvedFolder(const QString &path)
{
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString canonical = QFileInfo(cleaned).canonicalFilePath();
    return canonical.isEmpty() ? cleaned : canonical;
}

/// `path` is `folder` or lies below it; both resolved.
bool isInside(const QString &path, const QString &folder)
{
    return path == folder ||
           path.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
}

template <typename Events> std::int64_t sumOf(const Events &events)
{
    std::int64_t total = 0;
    for (const InspectorEvent &event : events) {
        total += event.retainedByteCount();
    }
    return total;
}

} // namespace

/// One accepted connection: reads at most one event within the deadline (after at most one
/// challenge, answered on the connection), answers it and closes. Everything it touches is its own; it hands
/// an accepted event to the receiver with the generation of the listener that accepted it.
class InspectorCaptureConnection final : public QObject
{
public:
    InspectorCaptureConnection(QTcpSocket *socket, QString token, QUuid session, InspectorCapture *receiver)
        : QObject(receiver)
        , m_socket(socket)
        , m_token(std::move(token))
        , m_session(session)
        , m_receiver(receiver)
    {
        m_socket->setParent(this);
        ++m_receiver->m_connections;
    }

    ~InspectorCaptureConnection() override { releasePlace(); }

    /// Accepted, but no whole request has arrived yet.
    bool isWaitingForRequest() const { return !m_replied && !m_finished; }

    /// Closes a connection still waiting for its request, so a newcomer can have its place.
    void givePlaceUp() { finish(); }

    void start()
    {
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] { finish(); });
        m_deadline.start(requestDeadline);
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { readAvailable(); });
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { peerEnded(); });
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { peerEnded(); });
        readAvailable();
    }

private:
    void readAvailable()
    {
        // A challenge answered may leave the start of the event behind it in the buffer.
        bool pending = false;
        while (!m_finished && !m_replied && (pending || m_socket->bytesAvailable() > 0)) {
            pending = false;
            m_buffer += m_socket->read(largestChunk);
            const InspectorCaptureRequest::Result result = InspectorCaptureRequest::parse(m_buffer, m_token);
            if (const auto *rejected = std::get_if<InspectorCaptureRequest::Rejected>(&result)) {
                respond(rejected->status, rejected->reason);
            } else if (const auto *challenge = std::get_if<InspectorCaptureRequest::ProofRequest>(&result)) {
                // One proof a connection, then the event itself on it.
                if (m_proved) {
                    respond(400, QStringLiteral("One proof a connection"));
                    break;
                }
                m_proved = true;
                m_socket->write(InspectorCaptureRequest::proofReply(
                    InspectorCaptureRequest::proof(m_token, m_socket->localPort(), challenge->nonce)));
                m_buffer.remove(0, challenge->length);
                pending = !m_buffer.isEmpty();
                continue;
            } else if (const auto *payload = std::get_if<InspectorEventPayload>(&result)) {
                if (m_receiver) {
                    m_receiver->deliver(m_session, *payload);
                }
                respond(202, QStringLiteral("Accepted"));
            }
        }
    }

    /// The sender stopped sending (or the connection failed) before a whole request arrived.
    void peerEnded()
    {
        if (!m_replied) {
            finish();
        }
    }

    void respond(int status, const QString &reason)
    {
        m_replied = true;
        m_socket->write(InspectorCaptureRequest::reply(status, reason));
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
            if (m_socket->bytesToWrite() == 0) {
                finish(true);
            }
        });
        m_socket->flush();
    }

    /// Closes the connection once; `answered`: after the reply, which the peer still reads.
    void finish(bool answered = false)
    {
        if (m_finished) {
            return;
        }
        m_finished = true;
        releasePlace();
        m_deadline.stop();
        m_socket->disconnect(this);
        if (answered) {
            m_socket->disconnectFromHost();
        } else {
            m_socket->abort();
        }
        deleteLater();
    }

    /// A finished connection no longer counts, even while its last bytes are still written.
    void releasePlace()
    {
        if (m_holdsPlace && m_receiver) {
            --m_receiver->m_connections;
        }
        m_holdsPlace = false;
    }

    QTcpSocket *m_socket;
    QString m_token;
    QUuid m_session;
    QPointer<InspectorCapture> m_receiver;
    QByteArray m_buffer;
    QTimer m_deadline;
    bool m_replied = false;
    bool m_proved = false;
    bool m_finished = false;
    bool m_holdsPlace = true;
};

InspectorCapture::InspectorCapture(DataRoot root, bool deferHistory, QObject *parent)
    : QObject(parent)
    , m_root(std::move(root))
    , m_token(generatedToken())
{
    if (deferHistory) {
        m_isLoadingHistory = true;
    } else {
        restoreHistory(InspectorDumpHistory::open(m_root));
    }
    readConfiguration();
    try {
        saveConfiguration();
    } catch (const std::exception &failure) {
        m_error = describeError(failure);
    }
}

InspectorCapture::~InspectorCapture()
{
    if (m_listener) {
        m_listener->close();
    }
}

void InspectorCapture::setPaused(bool paused)
{
    if (m_isPaused != paused) {
        m_isPaused = paused;
        Q_EMIT changed();
    }
}

void InspectorCapture::setProjectScope(std::optional<QString> scope, std::optional<QString> documentRoot)
{
    m_scopeDocumentRoot = scope ? std::move(documentRoot) : std::nullopt;
    if (m_projectScope != scope) {
        m_projectScope = std::move(scope);
        Q_EMIT changed();
    }
}

QString InspectorCapture::endpoint() const
{
    return QStringLiteral("http://127.0.0.1:%1/events").arg(m_port);
}

QString InspectorCapture::phpBridge() const
{
    return InspectorPHPBridge::source(endpoint(), m_token);
}

QString InspectorCapture::historyRecoveryURL() const
{
    return InspectorDumpHistory::recoveryDirectory(m_root);
}

void InspectorCapture::readConfiguration()
{
    if (!entryExists(m_root.inspectorConfiguration())) {
        return; // a first start: the defaults are written back
    }
    try {
        const QByteArray bytes = BoundedFile::read(m_root.inspectorConfiguration(), largestConfiguration);
        JsonPullReader reader(bytes, QStringLiteral("inspector.json is not valid JSON."));
        if (reader.peek() != JsonPullReader::Kind::object) {
            keepDamagedConfiguration();
            return;
        }
        std::optional<QString> savedToken;
        std::optional<std::int64_t> savedPort;
        bool wrongType = false;
        UnknownMembers rest;
        reader.beginObject();
        std::string_view key;
        while (reader.nextKey(key)) {
            const bool isToken = key == "token";
            const bool isPort = key == "port";
            if (isToken && reader.peek() == JsonPullReader::Kind::string) {
                savedToken = reader.string();
            } else if (isPort && reader.peek() == JsonPullReader::Kind::number) {
                const JsonPullReader::Number number = reader.number();
                using Type = JsonPullReader::Number::Type;
                wrongType |= number.type == Type::floating;
                savedPort =
                    number.type == Type::integer
                        ? number.integer
                        : static_cast<std::int64_t>(std::min<std::uint64_t>(number.unsignedInteger, 65536));
            } else if (isToken || isPort) {
                wrongType = true;
                reader.skip();
            } else {
                // A newer version's setting: kept as written, so that this one never drops it.
                const std::string name(key);
                rest.keepText(name, reader.rawText());
            }
        }
        reader.finish();
        if (wrongType || !savedToken || !savedPort) {
            keepDamagedConfiguration();
            return;
        }
        m_configurationRest = std::move(rest);
        if (isHexToken(*savedToken) && *savedPort >= 1024 && *savedPort <= 65535) {
            m_token = *savedToken;
            m_port = static_cast<quint16>(*savedPort);
        }
    } catch (const std::exception &) {
        // A damaged file gives way to the defaults, which are written back.
        keepDamagedConfiguration();
    }
}

void InspectorCapture::keepDamagedConfiguration()
{
    const QString path = m_root.inspectorConfiguration();
    const QString kept = path + QStringLiteral(".damaged");
    try {
        // Not while the sibling app holds the shared folder: the file is not ours to move then.
        WorkspaceCoexistence::require(m_root.path());
        // Once: a copy already beside is the first damaged file, the one that held the choices.
        FileCommit::renameNoReplace(path, kept);
    } catch (const std::exception &) {
        return;
    }
    m_configurationNotice =
        QStringLiteral("KIV could not read its dump capture settings %1; the file was kept as "
                       "inspector.json.damaged and new capture settings are used.")
            .arg(path);
}

void InspectorCapture::saveConfiguration()
{
    // The sibling app's receiver reads this file while it holds the shared folder: neither a
    // first one nor a replacement of a damaged one is ours to write then.
    WorkspaceCoexistence::require(m_root.path());
    const QString path = m_root.inspectorConfiguration();
    KIVPaths::ensureDirectory(QFileInfo(path).path());
    // The compact text of the JSON library, as the file has always been written.
    const QByteArray bytes =
        StoredJsonWriter::text(StoredJsonWriter::Layout::compact, [this](StoredJsonWriter &writer) {
            writer.beginObject();
            UnknownMembersWriter keys(writer, m_configurationRest);
            keys.key("port");
            writer.integer(m_port);
            keys.key("token");
            writer.string(m_token);
            keys.finish();
            writer.endObject();
        });
    FileCommit::writeAtomically(path, bytes, 0600);
    ::chmod(QFile::encodeName(path).constData(), 0600);
}

void InspectorCapture::start(std::optional<quint16> port)
{
    const quint16 requested = port.value_or(m_port);
    if (m_listener || requested < 1024) {
        return;
    }
    m_port = requested;
    m_error.reset();
    m_isStarting = true;
    m_session = QUuid::createUuid();
    const QUuid generation = m_session;
    Q_EMIT changed();
    try {
        saveConfiguration();
    } catch (const std::exception &failure) {
        m_error = describeError(failure);
        m_isStarting = false;
        Q_EMIT changed();
        return;
    }
    auto *listener = new QTcpServer(this);
    // Loopback only: the receiver is for PHP running on this machine, never for the network.
    if (!listener->listen(QHostAddress(QHostAddress::LocalHost), m_port)) {
        m_error = listener->serverError() == QAbstractSocket::AddressInUseError
                      ? QStringLiteral("Capture port %1 is in use by another program. Choose another capture "
                                       "port.")
                            .arg(m_port)
                      : QStringLiteral("Capture could not listen on port %1: %2.")
                            .arg(m_port)
                            .arg(listener->errorString());
        m_isStarting = false;
        delete listener;
        Q_EMIT changed();
        return;
    }
    m_listener = listener;
    connect(listener, &QTcpServer::newConnection, this, [this, listener, token = m_token, generation] {
        while (QTcpSocket *socket = listener->nextPendingConnection()) {
            if (m_connections >= mostConnections) {
                makeRoomForNewcomer();
            }
            if (m_connections >= mostConnections) {
                socket->abort(); // every place is taken by a request being answered
                socket->deleteLater();
                continue;
            }
            auto *connection = new InspectorCaptureConnection(socket, token, generation, this);
            m_accepted.emplace_back(connection);
            connection->start();
        }
    });
    connect(listener, &QTcpServer::acceptError, this, [this, generation] {
        if (m_session == generation && m_listener) {
            m_error = m_listener->errorString();
            stop();
        }
    });
    // Ready is reported from the event loop, as a listener's state change would be; a stop in
    // between renews the generation and the report is ignored.
    QTimer::singleShot(0, this, [this, generation] {
        if (m_session == generation && m_isStarting) {
            m_isListening = true;
            m_isStarting = false;
            Q_EMIT changed();
        }
    });
}

void InspectorCapture::makeRoomForNewcomer()
{
    while (!m_accepted.empty() && (!m_accepted.front() || !m_accepted.front()->isWaitingForRequest())) {
        m_accepted.pop_front();
    }
    for (const QPointer<InspectorCaptureConnection> &connection : m_accepted) {
        if (connection && connection->isWaitingForRequest()) {
            connection->givePlaceUp();
            return;
        }
    }
}

void InspectorCapture::stop()
{
    m_session = QUuid::createUuid();
    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    m_isListening = false;
    m_isStarting = false;
    Q_EMIT changed();
}

void InspectorCapture::deliver(const QUuid &session, InspectorEventPayload payload)
{
    if (session != m_session || !m_isListening || m_isPaused || m_isClearingHistory) {
        return; // answered, not kept
    }
    receive(std::move(payload));
}

bool InspectorCapture::isInScope(const InspectorEventPayload &payload) const
{
    if (!m_projectScope) {
        return true;
    }
    if (!payload.project) {
        return false;
    }
    const QString scope = resolvedFolder(*m_projectScope);
    // The working folder is what tells projects apart: PHP-FPM runs a script in its folder, so a
    // site served from `public/` reports that folder or one below it.
    const std::optional<QString> &folder = payload.folder ? payload.folder : payload.project;
    if (folder->contains(QLatin1Char('/'))) {
        const QString reported = resolvedFolder(*folder);
        return isInside(reported, scope) ||
               (m_scopeDocumentRoot && isInside(reported, resolvedFolder(*m_scopeDocumentRoot)));
    }
    // A bridge saved before it sent its folder names only the base name.
    return !folder->isEmpty() && *folder == QFileInfo(scope).fileName();
}

void InspectorCapture::trim(std::deque<InspectorEvent> &events, std::int64_t &bytes, bool dropOldestFirst)
{
    while (events.size() > mostEvents || bytes > mostRetainedBytes) {
        if (dropOldestFirst) {
            bytes -= events.front().retainedByteCount();
            events.pop_front();
        } else {
            bytes -= events.back().retainedByteCount();
            events.pop_back();
        }
    }
}

void InspectorCapture::receive(InspectorEventPayload payload)
{
    if (!isInScope(payload) || m_isClearingHistory) {
        return;
    }
    InspectorEvent event(std::move(payload), QUuid::createUuid(),
                         StoredDate(QDateTime::currentDateTimeUtc()));
    m_events.push_front(event);
    m_retainedBytes += event.retainedByteCount();
    trim(m_events, m_retainedBytes, false);
    m_pendingHistoryBytes += event.retainedByteCount();
    m_pendingHistory.push_back(std::move(event));
    trim(m_pendingHistory, m_pendingHistoryBytes, true);
    Q_EMIT changed();
    if (m_history) {
        beginHistoryWrites();
    } else {
        QTimer::singleShot(0, this, [this] {
            if (!m_history && !m_isOpeningHistory) {
                m_historyLoadTask.emplace(openHistory());
            }
        });
    }
}

QCoro::Task<> InspectorCapture::openHistory()
{
    QPointer<InspectorCapture> self(this);
    m_isOpeningHistory = true;
    auto work = [root = m_root] { return InspectorDumpHistory::open(root); };
    InspectorDumpHistory::Opened opened = co_await runInBackground(std::move(work));
    if (!self) {
        co_return;
    }
    m_isOpeningHistory = false;
    if (!m_history) {
        restoreHistory(std::move(opened));
        beginHistoryWrites();
    }
    Q_EMIT historyOpened();
}

QCoro::Task<> InspectorCapture::loadHistory()
{
    if (m_history) {
        co_return;
    }
    if (!m_isOpeningHistory) {
        m_historyLoadTask.emplace(openHistory());
        if (m_history) {
            co_return;
        }
    }
    co_await NextSignal(this, &InspectorCapture::historyOpened);
}

void InspectorCapture::restoreHistory(InspectorDumpHistory::Opened opened)
{
    m_history = std::move(opened.store);
    m_historyError = std::move(opened.error);
    std::set<QUuid> seen;
    for (const InspectorEvent &event : m_events) {
        seen.insert(event.id());
    }
    for (InspectorEvent &event : opened.events) {
        if (seen.insert(event.id()).second) {
            m_events.push_back(std::move(event));
        }
    }
    std::stable_sort(m_events.begin(), m_events.end(),
                     [](const InspectorEvent &first, const InspectorEvent &second) {
                         return first.receivedAt().time() > second.receivedAt().time();
                     });
    m_retainedBytes = sumOf(m_events);
    trim(m_events, m_retainedBytes, false);
    m_isLoadingHistory = false;
    Q_EMIT changed();
}

void InspectorCapture::beginHistoryWrites()
{
    if (m_isWritingHistory || !m_history || m_pendingHistory.empty()) {
        return;
    }
    m_isWritingHistory = true;
    m_historyTask.emplace(writeHistory());
}

QCoro::Task<> InspectorCapture::writeHistory()
{
    QPointer<InspectorCapture> self(this);
    const std::shared_ptr<InspectorDumpHistory> history = m_history;
    while (self && !m_pendingHistory.empty()) {
        InspectorEvent event = std::move(m_pendingHistory.front());
        m_pendingHistory.pop_front();
        m_pendingHistoryBytes -= event.retainedByteCount();
        std::optional<QString> failure;
        try {
            co_await history->append(std::move(event));
        } catch (const std::exception &error) {
            failure = describeError(error);
        }
        if (self && failure) {
            m_historyError =
                QStringLiteral("New dump events could not be saved. Remaining saved files were left "
                               "intact. ") +
                *failure;
            Q_EMIT changed();
        }
    }
    if (self) {
        m_isWritingHistory = false;
        Q_EMIT historyWritesEnded();
    }
}

QCoro::Task<> InspectorCapture::waitForHistoryWrites()
{
    if (m_isWritingHistory) {
        co_await NextSignal(this, &InspectorCapture::historyWritesEnded);
    }
}

QCoro::Task<> InspectorCapture::flushHistory()
{
    QPointer<InspectorCapture> self(this);
    co_await loadHistory();
    if (self) {
        co_await waitForHistoryWrites();
    }
}

QCoro::Task<> InspectorCapture::clear()
{
    if (m_isClearingHistory) {
        co_return;
    }
    QPointer<InspectorCapture> self(this);
    m_isClearingHistory = true;
    Q_EMIT changed();
    co_await flushHistory();
    if (!self) {
        co_return;
    }
    if (m_history) {
        std::optional<QString> failure;
        try {
            co_await m_history->clear();
        } catch (const std::exception &error) {
            failure = describeError(error);
        }
        if (!self) {
            co_return;
        }
        if (failure) {
            m_historyError = QStringLiteral("Dump history could not be cleared. ") + *failure;
            m_isClearingHistory = false;
            Q_EMIT changed();
            co_return;
        }
    }
    m_events.clear();
    m_retainedBytes = 0;
    m_historyError.reset();
    m_isClearingHistory = false;
    Q_EMIT changed();
}

} // namespace kiv
