#include "core/inspector/InspectorMailInbox.h"

#include <set>

#include <QPointer>
#include <QTimer>

#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/TaskLaunch.h"
#include "core/inspector/InspectorMailClient.h"
#include "core/packages/services/PrebuiltServiceDownload.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

constexpr int searchDebounceMilliseconds = 250;
constexpr int pollMilliseconds = 3'000;

} // namespace

InspectorMailInbox::InspectorMailInbox(ServiceManager *services, StepRunner run, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_run(std::move(run))
    , m_debounce(new QTimer(this))
    , m_pollTimer(new QTimer(this))
{
    m_debounce->setSingleShot(true);
    m_debounce->setInterval(searchDebounceMilliseconds);
    m_pollTimer->setSingleShot(true);
    m_pollTimer->setInterval(pollMilliseconds);
    connect(m_services, &ServiceManager::changed, this, &InspectorMailInbox::follow);
}

InspectorMailInbox::~InspectorMailInbox() = default;

void InspectorMailInbox::open()
{
    m_isOpen = true;
    m_pollingPaused = false;
    m_instanceID.reset();
    m_inboxState = InspectorMailInboxState();
    m_message.reset();
    ++m_selectionToken;
    m_cycleKey.clear();
    m_search.clear();
    m_inbox = allInboxes;
    m_error.reset();
    m_isLoading = false;
    m_isReviewingDeletion = false;
    follow();
}

void InspectorMailInbox::close()
{
    // Whatever is still under way belongs to a page that is gone: it applies nothing.
    m_isOpen = false;
    ++m_cycle;
    ++m_refreshID;
    ++m_selectionToken;
    m_debounce->stop();
    m_pollTimer->stop();
    disconnect(m_debounce, nullptr, this, nullptr);
    disconnect(m_pollTimer, nullptr, this, nullptr);
    m_isLoading = false;
}

void InspectorMailInbox::pausePolling()
{
    m_pollingPaused = true;
    m_pollTimer->stop();
    m_debounce->stop();
}

void InspectorMailInbox::resumePolling()
{
    if (m_pollingPaused) {
        // Back on screen: read at once, then poll again.
        m_pollingPaused = false;
        startCycle(m_cycle, false);
    }
}

std::vector<ServiceInstance> InspectorMailInbox::instances() const
{
    std::vector<ServiceInstance> found;
    for (const ServiceInstance &candidate : m_services->instances()) {
        if (candidate.kind == ServiceKind::mailpit) {
            found.push_back(candidate);
        }
    }
    return found;
}

std::optional<ServiceInstance> InspectorMailInbox::instance() const
{
    const std::vector<ServiceInstance> all = instances();
    for (const ServiceInstance &candidate : all) {
        if (m_instanceID && candidate.id == *m_instanceID) {
            return candidate;
        }
    }
    return all.empty() ? std::nullopt : std::optional<ServiceInstance>(all.front());
}

bool InspectorMailInbox::isRunning() const
{
    const std::optional<ServiceInstance> chosen = instance();
    return chosen && m_services->status(chosen->id).isRunning();
}

QString InspectorMailInbox::refreshKey() const
{
    const std::optional<ServiceInstance> chosen = instance();
    return (chosen ? chosen->id.toString(QUuid::WithoutBraces) : QStringLiteral("none")) + u'-' +
           (isRunning() ? QStringLiteral("true") : QStringLiteral("false")) + u'-' + m_search;
}

QStringList InspectorMailInbox::inboxes() const
{
    std::set<QString> names;
    for (const InspectorMailSummary &summary : m_inboxState.messages()) {
        names.insert(summary.inbox());
    }
    QStringList all{allInboxes};
    all.append(QStringList(names.begin(), names.end()));
    return all;
}

std::vector<InspectorMailSummary> InspectorMailInbox::visibleMessages() const
{
    std::vector<InspectorMailSummary> visible;
    for (const InspectorMailSummary &summary : m_inboxState.messages()) {
        if (m_inbox == allInboxes || summary.inbox() == m_inbox) {
            visible.push_back(summary);
        }
    }
    return visible;
}

QString InspectorMailInbox::configuration() const
{
    const std::optional<ServiceInstance> chosen = instance();
    const std::vector<int> defaults = ports(ServiceKind::mailpit, defaultPort(ServiceKind::mailpit));
    const int smtp = chosen && chosen->secondaryPort ? *chosen->secondaryPort : defaults.back();
    return QStringList{QStringLiteral("MAIL_MAILER=smtp"),
                       QStringLiteral("MAIL_HOST=127.0.0.1"),
                       QStringLiteral("MAIL_PORT=") + QString::number(smtp),
                       QStringLiteral("MAIL_USERNAME=\"${APP_NAME}\""),
                       QStringLiteral("MAIL_PASSWORD=zvr"),
                       QStringLiteral("MAIL_SCHEME=null"),
                       QStringLiteral("MAIL_ENCRYPTION=null")}
        .join(u'\n');
}

void InspectorMailInbox::chooseInstance(const QUuid &id)
{
    m_instanceID = id;
    Q_EMIT instanceChanged();
    follow();
}

void InspectorMailInbox::setSearch(const QString &search)
{
    m_search = search;
    follow();
}

void InspectorMailInbox::setInbox(const QString &inbox)
{
    m_inbox = inbox;
    Q_EMIT listChanged();
}

void InspectorMailInbox::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void InspectorMailInbox::follow()
{
    if (!m_isOpen) {
        return;
    }
    if (refreshKey() != m_cycleKey) {
        restartCycle();
    }
    Q_EMIT stateChanged();
}

void InspectorMailInbox::restartCycle()
{
    // A new cycle: the old one's timers and loads can no longer apply anything.
    const quint64 cycle = ++m_cycle;
    m_cycleKey = refreshKey();
    m_debounce->stop();
    m_pollTimer->stop();
    disconnect(m_debounce, nullptr, this, nullptr);
    disconnect(m_pollTimer, nullptr, this, nullptr);
    const std::optional<ServiceInstance> chosen = instance();
    const std::optional<QUuid> source =
        chosen && isRunning() ? std::optional<QUuid>(chosen->id) : std::nullopt;
    if (source != m_inboxState.sourceID()) {
        m_message.reset();
    }
    m_inboxState.begin(source);
    m_deletionReview.reset();
    m_reviewedInstanceID.reset();
    if (!source) {
        m_client.reset();
        m_clientPort.reset();
        m_isLoading = false;
        Q_EMIT listChanged();
        Q_EMIT messageChanged();
        return;
    }
    useClientFor(*chosen);
    m_refreshID++;
    m_isLoading = true;
    Q_EMIT listChanged();
    Q_EMIT messageChanged();
    connect(m_debounce, &QTimer::timeout, this, [this, cycle] { startCycle(cycle, true); });
    connect(m_pollTimer, &QTimer::timeout, this, [this, cycle] { startCycle(cycle, false); });
    if (m_search.isEmpty()) {
        startCycle(cycle, true);
    } else {
        m_debounce->start(); // each change of the search restarts the wait
    }
}

void InspectorMailInbox::useClientFor(const ServiceInstance &chosen)
{
    if (m_clientPort == chosen.port && m_client) {
        return;
    }
    try {
        m_client = std::make_shared<InspectorMailClient>(chosen.port);
    } catch (const KIVError &) {
        m_client.reset(); // a port outside the client's range: nothing loads
    }
    m_clientPort = chosen.port;
}

void InspectorMailInbox::startCycle(quint64 cycle, bool showProgress)
{
    if (m_isOpen && cycle == m_cycle) {
        launchLogged(this, runCycleLoad(cycle, showProgress));
    }
}

QCoro::Task<> InspectorMailInbox::runCycleLoad(quint64 cycle, bool showProgress)
{
    QPointer<InspectorMailInbox> self(this);
    QCoro::Task<> load = refresh(showProgress);
    co_await std::move(load);
    if (!self || cycle != self->m_cycle) {
        co_return;
    }
    // Measured from the end of one load to the start of the next.
    if (!self->m_pollingPaused) {
        self->m_pollTimer->start();
    }
}

QCoro::Task<> InspectorMailInbox::refresh(bool showProgress)
{
    if (!m_isOpen || !m_client || !isRunning()) {
        co_return;
    }
    QPointer<InspectorMailInbox> self(this);
    const quint64 token = ++m_refreshID;
    const QString key = refreshKey();
    const std::optional<int> port = m_clientPort;
    const QUuid revision = m_inboxState.revision();
    const std::shared_ptr<InspectorMailClient> client = m_client;
    m_isLoading = showProgress;
    Q_EMIT stateChanged();
    try {
        // Named first: g++ 12 and co_await temporaries, see docs/DEVELOPING.md.
        QCoro::Task<InspectorMailPage> fetch = client->messages(m_search, 0);
        const InspectorMailPage page = co_await std::move(fetch);
        if (!self) {
            co_return;
        }
        if (token == m_refreshID && key == refreshKey() && port == m_clientPort &&
            m_inboxState.apply(page, revision)) {
            setError(std::nullopt);
            if (!inboxes().contains(m_inbox)) {
                m_inbox = allInboxes;
            }
            if (!m_inboxState.selection) {
                m_message.reset();
            }
            Q_EMIT listChanged();
            Q_EMIT messageChanged();
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        if (self && token == m_refreshID && key == refreshKey()) {
            setError(describeError(failure));
        }
    }
    if (self && token == m_refreshID) {
        m_isLoading = false;
        Q_EMIT stateChanged();
    }
}

void InspectorMailInbox::select(std::optional<QString> id)
{
    if (id == m_inboxState.selection) {
        return;
    }
    m_inboxState.selection = std::move(id);
    launchLogged(this, loadSelection());
    Q_EMIT stateChanged();
}

QCoro::Task<> InspectorMailInbox::loadSelection()
{
    QPointer<InspectorMailInbox> self(this);
    const quint64 token = ++m_selectionToken;
    m_message.reset();
    Q_EMIT messageChanged();
    if (!m_client || !m_inboxState.selection) {
        co_return;
    }
    const QString id = *m_inboxState.selection;
    const std::optional<QUuid> source = m_inboxState.sourceID();
    const std::shared_ptr<InspectorMailClient> client = m_client;
    try {
        QCoro::Task<InspectorMailMessage> fetch = client->message(id);
        InspectorMailMessage loaded = co_await std::move(fetch);
        if (!self || token != m_selectionToken) {
            co_return; // another selection took over
        }
        if (m_inboxState.selection == id && m_inboxState.sourceID() == source) {
            m_message = std::move(loaded);
            m_inboxState.markRead(id);
            Q_EMIT listChanged();
            Q_EMIT messageChanged();
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        if (self && token == m_selectionToken && m_inboxState.sourceID() == source) {
            setError(describeError(failure));
        }
    }
}

QCoro::Task<> InspectorMailInbox::setUp()
{
    if (m_isSettingUp) {
        co_return;
    }
    QPointer<InspectorMailInbox> self(this);
    m_isSettingUp = true;
    Q_EMIT stateChanged();
    try {
        RunStep operation = [self](CancellationToken cancel) -> QCoro::Task<> {
            if (!self) {
                throw CancellationError();
            }
            return self->prepareAndStart(std::move(cancel));
        };
        QCoro::Task<> running = takeStep(m_run, std::move(operation), {});
        co_await std::move(running);
    } catch (const CancellationError &) {
        // Ended by the app's shut-down: nothing to tell.
    } catch (const std::exception &failure) {
        if (self) {
            setError(describeError(failure));
        }
    }
    if (self) {
        m_isSettingUp = false;
        Q_EMIT stateChanged();
    }
}

QCoro::Task<> InspectorMailInbox::prepareAndStart(CancellationToken cancel)
{
    QPointer<InspectorMailInbox> self(this);
    ServiceManager &services = *m_services;
    const QString version = QStringLiteral("Default");
    std::optional<ServiceInstance> prepared = instance();
    if (!prepared && !services.executable(ServiceKind::mailpit, version) && services.engines()) {
        // Asked before anything is registered: a service whose engine the package host cannot
        // give would only sit there stopped.
        QCoro::Task<PrebuiltServiceDownload::Catalog> fetch = services.engines()->catalog(cancel);
        const PrebuiltServiceDownload::Catalog catalog = co_await std::move(fetch);
        if (!self) {
            throw CancellationError();
        }
        try {
            PrebuiltServiceDownload::select(ServiceKind::mailpit, version, std::nullopt, catalog);
        } catch (const KIVError &) {
            throw KIVError(QStringLiteral(
                "The mail engine is not available from this package host, so no mail service was set up."));
        }
    }
    if (!prepared) {
        prepared = services.create(ServiceKind::mailpit, QStringLiteral("KIV Mail"), std::nullopt, version,
                                   true, QStringLiteral("kiv"));
    }
    chooseInstance(prepared->id); // the inbox follows the prepared instance
    if (!services.executable(ServiceKind::mailpit, version)) {
        QCoro::Task<> installation = services.install(ServiceKind::mailpit, version, cancel);
        co_await std::move(installation);
    }
    cancel.throwIfCancelled();
    if (!self) {
        throw CancellationError();
    }
    if (!services.executable(ServiceKind::mailpit, version)) {
        throw KIVError(services.lastError().value_or(QStringLiteral("Mailpit could not be installed.")));
    }
    QCoro::Task<> start = services.startProcess(*prepared, false, std::nullopt, cancel);
    co_await std::move(start);
    if (const std::optional<QString> failure = services.status(prepared->id).error()) {
        throw KIVError(*failure);
    }
}

QCoro::Task<> InspectorMailInbox::reloadAfterDeletion()
{
    m_inboxState.selection.reset();
    m_message.reset();
    Q_EMIT messageChanged();
    QCoro::Task<> reload = refresh(false);
    co_await std::move(reload);
}

QCoro::Task<> InspectorMailInbox::deleteThenReload(RunStep deletion)
{
    QPointer<InspectorMailInbox> self(this);
    try {
        QCoro::Task<> deleting = takeStep(m_run, std::move(deletion), {});
        co_await std::move(deleting);
        if (!self) {
            co_return;
        }
        QCoro::Task<> reload = reloadAfterDeletion();
        co_await std::move(reload);
    } catch (const std::exception &failure) {
        // Every failure of a deletion is shown, a cancellation included.
        if (self) {
            setError(describeError(failure));
        }
    }
}

QCoro::Task<> InspectorMailInbox::deleteSelected()
{
    const std::shared_ptr<InspectorMailClient> client = m_client;
    if (!client || !m_inboxState.selection) {
        co_return;
    }
    const QString id = *m_inboxState.selection;
    RunStep deletion = [client, id](CancellationToken cancel) -> QCoro::Task<> {
        std::vector<QString> ids{id};
        return client->deleteMessages(std::move(ids), std::move(cancel));
    };
    QCoro::Task<> deleting = deleteThenReload(std::move(deletion));
    co_await std::move(deleting);
}

QCoro::Task<> InspectorMailInbox::reviewDeletion()
{
    const std::shared_ptr<InspectorMailClient> client = m_client;
    const std::optional<ServiceInstance> chosen = instance();
    if (!client || !chosen) {
        co_return;
    }
    QPointer<InspectorMailInbox> self(this);
    const QUuid reviewed = chosen->id;
    m_isReviewingDeletion = true;
    Q_EMIT stateChanged();
    const std::optional<QString> inbox =
        m_inbox == allInboxes ? std::nullopt : std::optional<QString>(m_inbox);
    try {
        QCoro::Task<InspectorMailDeletionReview> collect = client->reviewDeletion(inbox);
        InspectorMailDeletionReview review = co_await std::move(collect);
        if (!self) {
            co_return;
        }
        const std::optional<ServiceInstance> now = instance();
        if (now && now->id == reviewed) {
            m_reviewedInstanceID = reviewed;
            m_deletionReview = review;
            Q_EMIT deletionReviewed(review);
        } // another service took its place meanwhile: the review is dropped without a word
    } catch (const std::exception &failure) {
        if (self) {
            setError(describeError(failure));
        }
    }
    if (self) {
        m_isReviewingDeletion = false;
        Q_EMIT stateChanged();
    }
}

QCoro::Task<> InspectorMailInbox::deleteReviewed(InspectorMailDeletionReview review)
{
    const std::shared_ptr<InspectorMailClient> client = m_client;
    const std::optional<ServiceInstance> chosen = instance();
    const std::optional<QUuid> now = chosen ? std::optional<QUuid>(chosen->id) : std::nullopt;
    m_deletionReview.reset();
    if (!client || m_reviewedInstanceID != now) {
        co_return; // the review belongs to another service
    }
    RunStep deletion = [client, review](CancellationToken cancel) -> QCoro::Task<> {
        return client->deleteReviewed(review, std::move(cancel));
    };
    QCoro::Task<> deleting = deleteThenReload(std::move(deletion));
    co_await std::move(deleting);
}

} // namespace kiv
