#include "app/views/mail/MailView.h"

#include <algorithm>
#include <set>

#include <QComboBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include "app/model/AppModel.h"
#include "app/support/BusyLine.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PickerItems.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/mail/MailConnectionSheet.h"
#include "app/views/mail/MailMessageDetailView.h"
#include "app/views/mail/MailMessageListModel.h"
#include "app/views/mail/MailMessageRowDelegate.h"
#include "app/views/mail/MailMessageWindow.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/inspector/InspectorMailClient.h"
#include "core/packages/services/PrebuiltServiceDownload.h"
#include "core/services/engines/ServiceEngineSource.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

constexpr int searchDebounceMilliseconds = 250;
constexpr int pollMilliseconds = 3'000;
const QString allInboxes = QStringLiteral("All Inboxes");

QAction *action(QToolBar *bar, const QString &symbol, const QString &title, const QString &name)
{
    QAction *made = bar->addAction(Symbols::icon(symbol), title);
    made->setObjectName(name);
    return made;
}

} // namespace

MailView::MailView(AppModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_debounce(new QTimer(this))
    , m_pollTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("mailPage"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 12, 12, 12);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto *title = new QLabel(QStringLiteral("Mail"), header);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 16.0 / 13.0);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto *subtitle = new QLabel(QStringLiteral("Local development inbox"), header);
    subtitle->setFont(TextStyles::caption(subtitle->font()));
    TextStyles::makeSecondary(subtitle);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    m_progress = new QProgressBar(header);
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    // Hidden, it keeps its room, so the header does not jump on every load.
    QSizePolicy keepRoom = m_progress->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_progress->setSizePolicy(keepRoom);
    auto *details = new QPushButton(Symbols::icon(QStringLiteral("info.circle")),
                                    QStringLiteral("Connection Details"), header);
    details->setObjectName(QStringLiteral("connectionDetails"));
    connect(details, &QPushButton::clicked, this, &MailView::toggleConfiguration);
    m_progress->setObjectName(QStringLiteral("mailLoading"));
    m_progress->setFixedSize(16, 16);
    headerRow->addWidget(m_progress);
    headerRow->addWidget(details);
    column->addWidget(header);

    auto *bar = new QToolBar(this);
    bar->setObjectName(QStringLiteral("mailToolbar"));
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_instancePicker = new QComboBox(bar);
    m_instancePicker->setObjectName(QStringLiteral("mailService"));
    m_instancePicker->setAccessibleName(QStringLiteral("Mail service"));
    m_instancePicker->setFixedWidth(160);
    QAction *picker = bar->addWidget(m_instancePicker);
    picker->setObjectName(QStringLiteral("mailServiceAction"));
    connect(m_instancePicker, &QComboBox::activated, this, [this](int index) {
        m_instanceID = m_instancePicker->itemData(index).toUuid();
        followServices();
    });
    m_refresh = action(bar, QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh"),
                       QStringLiteral("refreshMail"));
    connect(m_refresh, &QAction::triggered, this, [this] { QCoro::connect(refresh(true), this, [] {}); });
    m_openMailpit = action(bar, QStringLiteral("arrow.up.right.square"), QStringLiteral("Open Mailpit"),
                           QStringLiteral("openMailpit"));
    connect(m_openMailpit, &QAction::triggered, this, [this] {
        if (const std::optional<ServiceInstance> chosen = instance()) {
            QDesktopServices::openUrl(
                QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(chosen->port)));
        }
    });
    m_openWindow = action(bar, QStringLiteral("macwindow.on.rectangle"),
                          QStringLiteral("Open Message Window"), QStringLiteral("openMessageWindow"));
    connect(m_openWindow, &QAction::triggered, this, [this] {
        if (m_inboxState.selection) {
            openMessage(*m_inboxState.selection);
        }
    });
    auto *inboxActions = new QToolButton(bar);
    inboxActions->setObjectName(QStringLiteral("inboxActions"));
    inboxActions->setText(QStringLiteral("Inbox Actions"));
    inboxActions->setAccessibleName(QStringLiteral("Inbox Actions"));
    inboxActions->setIcon(Symbols::icon(QStringLiteral("ellipsis.circle")));
    inboxActions->setPopupMode(QToolButton::InstantPopup);
    inboxActions->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto *inboxMenu = new QMenu(inboxActions);
    m_emptyInbox =
        inboxMenu->addAction(Symbols::icon(QStringLiteral("trash")), QStringLiteral("Empty Selected Inbox…"));
    m_emptyInbox->setObjectName(QStringLiteral("emptySelectedInbox"));
    connect(m_emptyInbox, &QAction::triggered, this,
            [this] { QCoro::connect(reviewInboxDeletion(), this, [] {}); });
    inboxActions->setMenu(inboxMenu);
    bar->addWidget(inboxActions);
    m_delete = action(bar, QStringLiteral("trash"), QStringLiteral("Delete Message"),
                      QStringLiteral("deleteMessage"));
    // The page's shortcuts act only while it has the focus, so other pages keep theirs.
    m_delete->setShortcut(QKeySequence::Delete);
    m_refresh->setShortcut(QKeySequence::Refresh);
    m_openWindow->setShortcut(QKeySequence::Open);
    for (QAction *pageAction : {m_delete, m_refresh, m_openWindow}) {
        pageAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(pageAction);
    }
    connect(m_delete, &QAction::triggered, this, &MailView::confirmDeletion);
    auto *spacer = new QWidget(bar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bar->addWidget(spacer);
    m_searchField = new QLineEdit(bar);
    m_searchField->setObjectName(QStringLiteral("mailSearch"));
    m_searchField->setAccessibleName(QStringLiteral("Search mail"));
    m_searchField->setPlaceholderText(QStringLiteral("Search mail"));
    m_searchField->setClearButtonEnabled(true);
    m_searchField->setMaximumWidth(240);
    auto *find = new QAction(this);
    find->setShortcut(QKeySequence::Find);
    find->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QAction::triggered, m_searchField,
            [this] { m_searchField->setFocus(Qt::ShortcutFocusReason); });
    addAction(find);
    bar->addWidget(m_searchField);
    column->addWidget(bar);

    m_banner = new QWidget(this);
    m_banner->setObjectName(QStringLiteral("mailError"));
    auto *bannerRow = new QHBoxLayout(m_banner);
    bannerRow->setContentsMargins(24, 0, 24, 12);
    // The error line leads with its own symbol.
    m_bannerText = new ErrorLine(m_banner);
    m_bannerText->setObjectName(QStringLiteral("mailErrorText"));
    auto *dismiss = new QPushButton(QStringLiteral("Dismiss"), m_banner);
    dismiss->setObjectName(QStringLiteral("dismissMailError"));
    connect(dismiss, &QPushButton::clicked, this, [this] { setError(std::nullopt); });
    bannerRow->addWidget(m_bannerText, 1);
    bannerRow->addWidget(dismiss);
    m_banner->hide();
    column->addWidget(m_banner);

    m_content = new QStackedWidget(this);
    auto *browser = new QSplitter(Qt::Horizontal, m_content);
    browser->setObjectName(QStringLiteral("mailBrowser"));
    auto *listPane = new QWidget(browser);
    listPane->setMinimumWidth(220);
    listPane->setMaximumWidth(370);
    auto *listColumn = new QVBoxLayout(listPane);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    auto *inboxRow = new QHBoxLayout;
    inboxRow->setContentsMargins(12, 12, 12, 12);
    m_inboxPicker = new QComboBox(listPane);
    m_inboxPicker->setObjectName(QStringLiteral("inboxPicker"));
    m_inboxPicker->setAccessibleName(QStringLiteral("Inbox"));
    connect(m_inboxPicker, &QComboBox::activated, this, [this](int index) {
        m_inbox = m_inboxPicker->itemText(index);
        showList();
    });
    m_total = new QLabel(listPane);
    m_total->setObjectName(QStringLiteral("mailTotal"));
    m_total->setFont(TextStyles::caption(m_total->font()));
    TextStyles::makeSecondary(m_total);
    inboxRow->addWidget(m_inboxPicker);
    inboxRow->addStretch(1);
    inboxRow->addWidget(m_total);
    listColumn->addLayout(inboxRow);
    m_rows = new MailMessageListModel(this);
    m_list = new QListView(listPane);
    m_list->setObjectName(QStringLiteral("mailList"));
    m_list->setAccessibleName(QStringLiteral("Messages"));
    m_list->setModel(m_rows);
    m_list->setItemDelegate(new MailMessageRowDelegate(m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSpacing(2);
    // Rows wrap their snippet to the list's width: a new width measures them again.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_list, &QListView::doubleClicked, this, [this](const QModelIndex &index) {
        openMessage(index.data(MailMessageListModel::idRole).toString());
    });
    connect(m_list, &QListView::customContextMenuRequested, this, [this](const QPoint &point) {
        const QModelIndex index = m_list->indexAt(point);
        if (!index.isValid()) {
            return;
        }
        const QString id = index.data(MailMessageListModel::idRole).toString();
        QMenu menu(this);
        QAction *open = menu.addAction(QStringLiteral("Open in New Window"));
        open->setObjectName(QStringLiteral("openInNewWindow"));
        if (menu.exec(m_list->viewport()->mapToGlobal(point)) == open) {
            openMessage(id);
        }
    });
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) {
                select(current.isValid()
                           ? std::optional<QString>(current.data(MailMessageListModel::idRole).toString())
                           : std::nullopt);
            });
    listColumn->addWidget(m_list, 1);
    m_latestNote = new QLabel(QStringLiteral("Latest 100 messages · Search to find older mail"), listPane);
    m_latestNote->setObjectName(QStringLiteral("latestNote"));
    m_latestNote->setContentsMargins(10, 10, 10, 10);
    m_latestNote->setFont(TextStyles::caption(m_latestNote->font()));
    TextStyles::makeSecondary(m_latestNote);
    listColumn->addWidget(m_latestNote);
    browser->addWidget(listPane);
    m_detailStack = new QStackedWidget(browser);
    m_placeholder = new EmptyPanel(QStringLiteral("envelope.open"), QString(), QString(), m_detailStack);
    m_placeholder->setObjectName(QStringLiteral("mailPlaceholder"));
    m_detailStack->addWidget(m_placeholder);
    browser->addWidget(m_detailStack);
    browser->setStretchFactor(1, 1);
    browser->setSizes({290, 600});
    m_content->addWidget(browser);
    auto *setUpPane = new QWidget(m_content);
    setUpPane->setObjectName(QStringLiteral("mailSetUp"));
    auto *setUpColumn = new QVBoxLayout(setUpPane);
    setUpColumn->setSpacing(18);
    m_setUp =
        new EmptyPanel(QStringLiteral("tray"), QStringLiteral("Your local inbox"), QString(), setUpPane);
    m_setUp->setObjectName(QStringLiteral("mailSetUpPanel"));
    setUpColumn->addWidget(m_setUp);
    m_startService = new QPushButton(Symbols::icon(QStringLiteral("play.fill")),
                                     QStringLiteral("Start Mail Service"), setUpPane);
    m_startService->setObjectName(QStringLiteral("startMailService"));
    m_startService->setDefault(true);
    connect(m_startService, &QPushButton::clicked, this, [this] { QCoro::connect(setUp(), this, [] {}); });
    setUpColumn->addWidget(m_startService, 0, Qt::AlignHCenter);
    m_setUpProgress = new BusyLine(setUpPane);
    m_setUpProgress->setObjectName(QStringLiteral("mailSetUpProgress"));
    m_setUpProgress->hide();
    setUpColumn->addWidget(m_setUpProgress, 0, Qt::AlignHCenter);
    setUpColumn->addStretch(1);
    m_content->addWidget(setUpPane);
    column->addWidget(m_content, 1);

    m_debounce->setSingleShot(true);
    m_debounce->setInterval(searchDebounceMilliseconds);
    m_pollTimer->setSingleShot(true);
    m_pollTimer->setInterval(pollMilliseconds);
    connect(m_searchField, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_search = text;
        followServices();
    });
    connect(&m_model->services(), &ServiceManager::changed, this, &MailView::followServices);
    connect(&m_model->services(), &ServiceManager::changed, this, &MailView::showState);
    followServices();
}

MailView::~MailView() = default;

std::vector<ServiceInstance> MailView::instances() const
{
    std::vector<ServiceInstance> found;
    for (const ServiceInstance &candidate : m_model->services().instances()) {
        if (candidate.kind == ServiceKind::mailpit) {
            found.push_back(candidate);
        }
    }
    return found;
}

std::optional<ServiceInstance> MailView::instance() const
{
    const std::vector<ServiceInstance> all = instances();
    for (const ServiceInstance &candidate : all) {
        if (m_instanceID && candidate.id == *m_instanceID) {
            return candidate;
        }
    }
    return all.empty() ? std::nullopt : std::optional<ServiceInstance>(all.front());
}

bool MailView::isRunning() const
{
    const std::optional<ServiceInstance> chosen = instance();
    return chosen && m_model->services().status(chosen->id).isRunning();
}

QString MailView::refreshKey() const
{
    const std::optional<ServiceInstance> chosen = instance();
    return (chosen ? chosen->id.toString(QUuid::WithoutBraces) : QStringLiteral("none")) + u'-' +
           (isRunning() ? QStringLiteral("true") : QStringLiteral("false")) + u'-' + m_search;
}

QStringList MailView::inboxes() const
{
    std::set<QString> names;
    for (const InspectorMailSummary &summary : m_inboxState.messages()) {
        names.insert(summary.inbox());
    }
    QStringList all{allInboxes};
    all.append(QStringList(names.begin(), names.end()));
    return all;
}

std::vector<InspectorMailSummary> MailView::visibleMessages() const
{
    std::vector<InspectorMailSummary> visible;
    for (const InspectorMailSummary &summary : m_inboxState.messages()) {
        if (m_inbox == allInboxes || summary.inbox() == m_inbox) {
            visible.push_back(summary);
        }
    }
    return visible;
}

void MailView::followServices()
{
    const std::vector<ServiceInstance> all = instances();
    std::vector<PickerItem> choices;
    for (const ServiceInstance &candidate : all) {
        choices.push_back({.text = candidate.name, .data = candidate.id});
    }
    const std::optional<ServiceInstance> chosen = instance();
    updatePickerItems(m_instancePicker, choices, chosen ? QVariant(chosen->id) : QVariant());
    if (QAction *picker = findChild<QAction *>(QStringLiteral("mailServiceAction"))) {
        picker->setVisible(all.size() >= 2);
    }
    if (refreshKey() != m_cycleKey) {
        restartCycle();
    }
    showState();
}

void MailView::restartCycle()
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
        showList();
        showDetail();
        return;
    }
    if (m_clientPort != chosen->port || !m_client) {
        try {
            m_client = std::make_shared<InspectorMailClient>(chosen->port);
        } catch (const KIVError &) {
            m_client.reset(); // a port outside the client's range: nothing loads
        }
        m_clientPort = chosen->port;
    }
    m_refreshID++;
    m_isLoading = true;
    showList();
    showDetail();
    connect(m_debounce, &QTimer::timeout, this, [this, cycle] { startCycle(cycle, true); });
    connect(m_pollTimer, &QTimer::timeout, this, [this, cycle] { startCycle(cycle, false); });
    if (m_search.isEmpty()) {
        startCycle(cycle, true);
    } else {
        m_debounce->start(); // each key press restarts the wait
    }
}

void MailView::startCycle(quint64 cycle, bool showProgress)
{
    if (cycle == m_cycle) {
        QCoro::connect(runCycleLoad(cycle, showProgress), this, [] {});
    }
}

QCoro::Task<> MailView::runCycleLoad(quint64 cycle, bool showProgress)
{
    QPointer<MailView> self(this);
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

void MailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_pollingPaused) {
        // Back on screen: read at once, then poll again.
        m_pollingPaused = false;
        startCycle(m_cycle, false);
    }
}

void MailView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_pollingPaused = true;
    m_pollTimer->stop();
    m_debounce->stop();
}

QCoro::Task<> MailView::refresh(bool showProgress)
{
    if (!m_client || !isRunning()) {
        co_return;
    }
    QPointer<MailView> self(this);
    const quint64 token = ++m_refreshID;
    const QString key = refreshKey();
    const std::optional<int> port = m_clientPort;
    const QUuid revision = m_inboxState.revision();
    const std::shared_ptr<InspectorMailClient> client = m_client;
    m_isLoading = showProgress;
    showState();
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
            showList();
            showDetail();
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        if (self && token == m_refreshID && key == refreshKey()) {
            setError(describeError(failure));
        }
    }
    if (self && token == m_refreshID) {
        m_isLoading = false;
        showState();
    }
}

void MailView::select(std::optional<QString> id)
{
    if (id == m_inboxState.selection) {
        return;
    }
    m_inboxState.selection = std::move(id);
    QCoro::connect(loadSelection(), this, [] {});
    showState();
}

QCoro::Task<> MailView::loadSelection()
{
    QPointer<MailView> self(this);
    const quint64 token = ++m_selectionToken;
    m_message.reset();
    showDetail();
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
            showList();
            showDetail();
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        if (self && token == m_selectionToken && m_inboxState.sourceID() == source) {
            setError(describeError(failure));
        }
    }
}

QString MailView::configuration() const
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

void MailView::toggleConfiguration()
{
    if (m_connectionSheet) {
        m_connectionSheet->close();
        return;
    }
    auto *sheet = new MailConnectionSheet(configuration(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_connectionSheet = sheet;
    sheet->open();
}

QCoro::Task<> MailView::setUp()
{
    if (m_isSettingUp) {
        co_return;
    }
    QPointer<MailView> self(this);
    m_isSettingUp = true;
    showState();
    try {
        AppModel::Operation operation = [self](CancellationToken cancel) -> QCoro::Task<> {
            if (!self) {
                throw CancellationError();
            }
            return self->prepareAndStart(std::move(cancel));
        };
        QCoro::Task<> running = m_model->runOperation(std::move(operation));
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
        showState();
    }
}

QCoro::Task<> MailView::prepareAndStart(CancellationToken cancel)
{
    QPointer<MailView> self(this);
    ServiceManager &services = m_model->services();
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
    m_instanceID = prepared->id; // the page follows the prepared instance
    followServices();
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

void MailView::openMessage(const QString &id)
{
    const std::optional<ServiceInstance> chosen = instance();
    if (!chosen) {
        return;
    }
    const InspectorMailWindowID identity{.instanceID = chosen->id, .messageID = id};
    // One window per message: opening it again brings the open one forward.
    for (MailMessageWindow *open : findChildren<MailMessageWindow *>(Qt::FindDirectChildrenOnly)) {
        if (open->identity() == identity && open->isVisible()) {
            open->raise();
            open->activateWindow();
            return;
        }
    }
    auto *window = new MailMessageWindow(m_model, identity, this);
    window->show();
}

void MailView::confirmDeletion()
{
    if (!m_inboxState.selection) {
        return;
    }
    const Confirmation question{
        .title = QStringLiteral("Delete this test message?"),
        .text = QStringLiteral("This removes the selected message and its attachments from the local inbox."),
        .confirm = QStringLiteral("Delete Message"),
        .destructive = true,
    };
    QPointer<MailView> self(this);
    MessageBoxes::confirm(this, question, [self](bool confirmed) {
        if (self && confirmed) {
            QCoro::connect(self->deleteSelected(), self.data(), [] {});
        }
    });
}

QCoro::Task<> MailView::deleteSelected()
{
    const std::shared_ptr<InspectorMailClient> client = m_client;
    if (!client || !m_inboxState.selection) {
        co_return;
    }
    QPointer<MailView> self(this);
    const QString id = *m_inboxState.selection;
    try {
        AppModel::Operation operation = [client, id](CancellationToken cancel) -> QCoro::Task<> {
            std::vector<QString> ids{id};
            return client->deleteMessages(std::move(ids), std::move(cancel));
        };
        QCoro::Task<> deletion = m_model->runOperation(std::move(operation));
        co_await std::move(deletion);
        if (!self) {
            co_return;
        }
        m_inboxState.selection.reset();
        m_message.reset();
        showDetail();
        QCoro::Task<> reload = refresh(false);
        co_await std::move(reload);
    } catch (const std::exception &failure) {
        // Every failure of a deletion is shown, a cancellation included.
        if (self) {
            setError(describeError(failure));
        }
    }
}

QCoro::Task<> MailView::reviewInboxDeletion()
{
    const std::shared_ptr<InspectorMailClient> client = m_client;
    const std::optional<ServiceInstance> chosen = instance();
    if (!client || !chosen) {
        co_return;
    }
    QPointer<MailView> self(this);
    const QUuid reviewed = chosen->id;
    m_isReviewingDeletion = true;
    showState();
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
            confirmReviewedDeletion(review);
        } // another service took its place meanwhile: the review is dropped without a word
    } catch (const std::exception &failure) {
        if (self) {
            setError(describeError(failure));
        }
    }
    if (self) {
        m_isReviewingDeletion = false;
        showState();
    }
}

void MailView::confirmReviewedDeletion(const InspectorMailDeletionReview &review)
{
    const qsizetype count = review.count();
    const std::optional<ServiceInstance> chosen = instance();
    const QString title = QStringLiteral("Delete %1 reviewed message%2?")
                              .arg(count)
                              .arg(count == 1 ? QString() : QStringLiteral("s"));
    const QString text = QStringLiteral("This removes the reviewed messages and attachments from ") +
                         review.inbox.value_or(QStringLiteral("all inboxes")) + QStringLiteral(" in ") +
                         (chosen ? chosen->name : QStringLiteral("this mail service")) +
                         QStringLiteral(". Messages arriving after this review are kept.");
    if (count == 0) {
        // Nothing to delete: the question without its delete button.
        m_deletionReview.reset();
        MessageBoxes::inform(this, title, text);
        return;
    }
    QPointer<MailView> self(this);
    MessageBoxes::confirm(this,
                          Confirmation{.title = title,
                                       .text = text,
                                       .confirm = QStringLiteral("Delete Reviewed Messages"),
                                       .destructive = true},
                          [self, review](bool confirmed) {
                              if (!self) {
                                  return;
                              }
                              self->m_deletionReview.reset(); // closing the question drops it
                              if (confirmed) {
                                  QCoro::connect(self->deleteReviewedInbox(review), self.data(), [] {});
                              }
                          });
}

QCoro::Task<> MailView::deleteReviewedInbox(InspectorMailDeletionReview review)
{
    const std::shared_ptr<InspectorMailClient> client = m_client;
    const std::optional<ServiceInstance> chosen = instance();
    const std::optional<QUuid> now = chosen ? std::optional<QUuid>(chosen->id) : std::nullopt;
    m_deletionReview.reset();
    if (!client || m_reviewedInstanceID != now) {
        co_return; // the review belongs to another service
    }
    QPointer<MailView> self(this);
    try {
        AppModel::Operation operation = [client, review](CancellationToken cancel) -> QCoro::Task<> {
            return client->deleteReviewed(review, std::move(cancel));
        };
        QCoro::Task<> deletion = m_model->runOperation(std::move(operation));
        co_await std::move(deletion);
        if (!self) {
            co_return;
        }
        m_inboxState.selection.reset();
        m_message.reset();
        showDetail();
        QCoro::Task<> reload = refresh(false);
        co_await std::move(reload);
    } catch (const std::exception &failure) {
        if (self) {
            setError(describeError(failure));
        }
    }
}

void MailView::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    m_bannerText->setMessage(m_error);
    m_banner->setVisible(m_error.has_value());
}

void MailView::showList()
{
    const QStringList names = inboxes();
    if (names != [this] {
            QStringList shown;
            for (int index = 0; index < m_inboxPicker->count(); ++index) {
                shown << m_inboxPicker->itemText(index);
            }
            return shown;
        }()) {
        m_inboxPicker->clear();
        m_inboxPicker->addItems(names);
    }
    m_inboxPicker->setCurrentIndex(std::max<qsizetype>(names.indexOf(m_inbox), 0));
    m_total->setText(QString::number(m_inboxState.total()));
    m_latestNote->setVisible(static_cast<std::int64_t>(m_inboxState.messages().size()) <
                             m_inboxState.total());
    const QSignalBlocker quiet(m_list->selectionModel());
    m_rows->setMessages(visibleMessages());
    const int row = m_inboxState.selection ? m_rows->row(*m_inboxState.selection) : -1;
    if (row >= 0) {
        m_list->selectionModel()->setCurrentIndex(m_rows->index(row), QItemSelectionModel::ClearAndSelect);
    } else {
        m_list->selectionModel()->clearSelection();
    }
    showState();
}

void MailView::showDetail()
{
    if (m_message && m_client) {
        if (!m_detail) {
            QPointer<MailView> self(this);
            m_detail = new MailMessageDetailView(
                m_model->webViews(), *m_message, m_client,
                [self](QString text) {
                    if (self) {
                        self->setError(std::move(text));
                    }
                },
                m_detailStack);
            m_detailStack->addWidget(m_detail);
        } else if (m_detail->message().id != m_message->id) {
            m_detail->setMessage(*m_message);
        }
        m_detailStack->setCurrentWidget(m_detail);
        return;
    }
    if (m_detail) {
        // The web view is released with it; the next message makes a new one.
        m_detail->deleteLater();
        m_detail = nullptr;
    }
    if (!m_inboxState.messages().empty()) {
        m_placeholder->setTexts(
            QStringLiteral("Select a message"),
            QStringLiteral("Read the message, inspect its source, or save an attachment."));
    } else if (m_search.isEmpty()) {
        m_placeholder->setTexts(
            QStringLiteral("Waiting for mail"),
            QStringLiteral("Your application’s next test email will appear here automatically."));
    } else {
        m_placeholder->setTexts(QStringLiteral("No matching messages"),
                                QStringLiteral("Try another search to find your message."));
    }
    m_detailStack->setCurrentWidget(m_placeholder);
}

void MailView::showState()
{
    const bool running = instance() && isRunning();
    m_content->setCurrentIndex(running ? 0 : 1);
    const ServiceManager &services = m_model->services();
    m_startService->setText(m_isSettingUp ? QStringLiteral("Preparing Mail…")
                                          : QStringLiteral("Start Mail Service"));
    m_startService->setEnabled(!m_isSettingUp && !services.isBusy());
    m_setUpProgress->setText(services.isBusy() ? services.operation() : QStringLiteral("Starting Mailpit…"));
    m_setUpProgress->setVisible(m_isSettingUp);
    m_setUp->setTexts(
        instances().empty() ? QStringLiteral("Your local inbox") : QStringLiteral("Mail service is stopped"),
        QStringLiteral("Start a local inbox, then point your application’s SMTP settings to KIV. "
                       "No messages are sent to real recipients."));
    m_refresh->setEnabled(running);
    m_openMailpit->setEnabled(running);
    m_delete->setEnabled(m_inboxState.selection.has_value());
    m_openWindow->setEnabled(m_inboxState.selection.has_value());
    m_emptyInbox->setEnabled(running && m_inboxState.total() != 0 && !m_isReviewingDeletion);
    m_progress->setVisible(m_isLoading);
    m_progress->setAccessibleName(m_isLoading ? QStringLiteral("Loading") : QString());
}

} // namespace kiv
