#include "app/views/mail/MailView.h"

#include <algorithm>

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
#include <QToolBar>
#include <QToolButton>
#include <QUrl>

#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/MessageBoxes.h"
#include "app/support/PickerItems.h"
#include "app/support/SearchToolBar.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/views/mail/MailConnectionSheet.h"
#include "app/views/mail/MailMessageDetailView.h"
#include "app/views/mail/MailMessageListModel.h"
#include "app/views/mail/MailMessageRowDelegate.h"
#include "app/views/mail/MailMessageWindow.h"
#include "core/inspector/InspectorMailInbox.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

/// How far the mail catcher's error banner sits in from the sides of the page.
constexpr int bannerSideInset = 24;

QAction *action(QToolBar *bar, const QString &symbol, const QString &title, const QString &name)
{
    QAction *made = bar->addAction(Symbols::icon(symbol), title);
    made->setObjectName(name);
    return made;
}

} // namespace

MailView::MailView(Context context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("mailPage"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader());
    column->addWidget(makeToolbar());
    column->addWidget(makeBanner());
    m_content = new QStackedWidget(this);
    m_content->addWidget(makeBrowser());
    m_content->addWidget(makeSetUpPane());
    column->addWidget(m_content, 1);
    followInbox();
}

MailView::~MailView()
{
    m_context.inbox->close();
}

const InspectorMailInboxState &MailView::inboxState() const
{
    return m_context.inbox->inboxState();
}

const std::optional<InspectorMailMessage> &MailView::message() const
{
    return m_context.inbox->message();
}

const std::optional<QString> &MailView::error() const
{
    return m_context.inbox->error();
}

bool MailView::isReviewingDeletion() const
{
    return m_context.inbox->isReviewingDeletion();
}

bool MailView::isLoading() const
{
    return m_context.inbox->isLoading();
}

std::optional<ServiceInstance> MailView::instance() const
{
    return m_context.inbox->instance();
}

bool MailView::isRunning() const
{
    return m_context.inbox->isRunning();
}

QString MailView::refreshKey() const
{
    return m_context.inbox->refreshKey();
}

QStringList MailView::inboxes() const
{
    return m_context.inbox->inboxes();
}

std::vector<InspectorMailSummary> MailView::visibleMessages() const
{
    return m_context.inbox->visibleMessages();
}

QString MailView::configuration() const
{
    return m_context.inbox->configuration();
}

bool MailView::isSettingUp() const
{
    return m_context.inbox->isSettingUp();
}

QWidget *MailView::makeHeader()
{
    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(Spacing::paneInset, Spacing::paneInset, Spacing::paneInset,
                                  Spacing::paneInset);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(Spacing::tightStep);
    auto *title = plainLabel(QStringLiteral("Mail"), header);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 16.0 / 13.0);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto *subtitle = secondaryLine(QStringLiteral("Local development inbox"), header);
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
    m_progress->setFixedSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize);
    headerRow->addWidget(m_progress);
    headerRow->addWidget(details);
    return header;
}

QToolBar *MailView::makeToolbar()
{
    auto *bar = new QToolBar(this);
    bar->setObjectName(QStringLiteral("mailToolbar"));
    bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_instancePicker = new QComboBox(bar);
    m_instancePicker->setObjectName(QStringLiteral("mailService"));
    m_instancePicker->setAccessibleName(QStringLiteral("Mail service"));
    m_instancePicker->setFixedWidth(Spacing::mailInstancePickerWidth);
    m_instancePickerAction = bar->addWidget(m_instancePicker);
    m_instancePickerAction->setObjectName(QStringLiteral("mailServiceAction"));
    connect(m_instancePicker, &QComboBox::activated, this, [this](int index) {
        m_context.inbox->chooseInstance(m_instancePicker->itemData(index).toUuid());
    });
    m_refresh = action(bar, QStringLiteral("arrow.clockwise"), QStringLiteral("Refresh"),
                       QStringLiteral("refreshMail"));
    connect(m_refresh, &QAction::triggered, this,
            [this] { m_context.runner->launch(this, m_context.inbox->refresh(true)); });
    m_openMailpit = action(bar, QStringLiteral("arrow.up.right.square"), QStringLiteral("Open Mailpit"),
                           QStringLiteral("openMailpit"));
    connect(m_openMailpit, &QAction::triggered, this, [this] {
        if (const std::optional<ServiceInstance> chosen = m_context.inbox->instance()) {
            QDesktopServices::openUrl(
                QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(chosen->port)));
        }
    });
    m_openWindow = action(bar, QStringLiteral("macwindow.on.rectangle"),
                          QStringLiteral("Open Message Window"), QStringLiteral("openMessageWindow"));
    connect(m_openWindow, &QAction::triggered, this, [this] {
        if (const std::optional<QString> &selection = m_context.inbox->inboxState().selection) {
            openMessage(*selection);
        }
    });
    bar->addWidget(makeInboxActions(bar));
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
    bar->addWidget(makeSearchField(bar));
    SearchToolBar::keepPageMargin(bar);
    return bar;
}

QToolButton *MailView::makeInboxActions(QToolBar *bar)
{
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
            [this] { m_context.runner->launch(this, m_context.inbox->reviewDeletion()); });
    inboxActions->setMenu(inboxMenu);
    return inboxActions;
}

QLineEdit *MailView::makeSearchField(QToolBar *bar)
{
    m_searchField = new QLineEdit(bar);
    m_searchField->setObjectName(QStringLiteral("mailSearch"));
    m_searchField->setAccessibleName(QStringLiteral("Search mail"));
    m_searchField->setPlaceholderText(QStringLiteral("Search mail"));
    m_searchField->setClearButtonEnabled(true);
    m_searchField->setMaximumWidth(Spacing::searchFieldWidest);
    auto *find = new QAction(this);
    find->setShortcut(QKeySequence::Find);
    find->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(find, &QAction::triggered, m_searchField,
            [this] { m_searchField->setFocus(Qt::ShortcutFocusReason); });
    addAction(find);
    return m_searchField;
}

QWidget *MailView::makeBanner()
{
    m_banner = new QWidget(this);
    m_banner->setObjectName(QStringLiteral("mailError"));
    auto *bannerRow = new QHBoxLayout(m_banner);
    bannerRow->setContentsMargins(bannerSideInset, 0, bannerSideInset, Spacing::paneInset);
    // The error line leads with its own symbol.
    m_bannerText = new ErrorLine(m_banner);
    m_bannerText->setObjectName(QStringLiteral("mailErrorText"));
    auto *dismiss = new QPushButton(QStringLiteral("Dismiss"), m_banner);
    dismiss->setObjectName(QStringLiteral("dismissMailError"));
    connect(dismiss, &QPushButton::clicked, this, [this] { m_context.inbox->setError(std::nullopt); });
    bannerRow->addWidget(m_bannerText, 1);
    bannerRow->addWidget(dismiss);
    m_banner->hide();
    return m_banner;
}

QWidget *MailView::makeListPane(QWidget *parent)
{
    auto *listPane = new QWidget(parent);
    listPane->setMinimumWidth(Spacing::mailListNarrowest);
    listPane->setMaximumWidth(Spacing::mailListWidest);
    auto *listColumn = new QVBoxLayout(listPane);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    auto *inboxRow = new QHBoxLayout;
    inboxRow->setContentsMargins(Spacing::paneInset, Spacing::paneInset, Spacing::paneInset,
                                 Spacing::paneInset);
    m_inboxPicker = new QComboBox(listPane);
    m_inboxPicker->setObjectName(QStringLiteral("inboxPicker"));
    m_inboxPicker->setAccessibleName(QStringLiteral("Inbox"));
    connect(m_inboxPicker, &QComboBox::activated, this,
            [this](int index) { m_context.inbox->setInbox(m_inboxPicker->itemText(index)); });
    m_total = secondaryLine(QString(), listPane);
    m_total->setObjectName(QStringLiteral("mailTotal"));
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
    m_list->setSpacing(Spacing::lineStep);
    // Rows wrap their snippet to the list's width: a new width measures them again.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    followList();
    listColumn->addWidget(m_list, 1);
    m_latestNote = secondaryLine(QStringLiteral("Latest 100 messages · Search to find older mail"), listPane);
    m_latestNote->setObjectName(QStringLiteral("latestNote"));
    m_latestNote->setContentsMargins(Spacing::rowStep, Spacing::rowStep, Spacing::rowStep, Spacing::rowStep);
    listColumn->addWidget(m_latestNote);
    return listPane;
}

void MailView::followList()
{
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
                m_context.inbox->select(
                    current.isValid()
                        ? std::optional<QString>(current.data(MailMessageListModel::idRole).toString())
                        : std::nullopt);
            });
}

QWidget *MailView::makeBrowser()
{
    auto *browser = new QSplitter(Qt::Horizontal, m_content);
    browser->setObjectName(QStringLiteral("mailBrowser"));
    browser->addWidget(makeListPane(browser));
    m_detailStack = new QStackedWidget(browser);
    m_placeholder = new EmptyPanel(QStringLiteral("envelope.open"), QString(), QString(), m_detailStack);
    m_placeholder->setObjectName(QStringLiteral("mailPlaceholder"));
    m_detailStack->addWidget(m_placeholder);
    browser->addWidget(m_detailStack);
    browser->setStretchFactor(1, 1);
    browser->setSizes({290, 600});
    return browser;
}

QWidget *MailView::makeSetUpPane()
{
    auto *setUpPane = new QWidget(m_content);
    setUpPane->setObjectName(QStringLiteral("mailSetUp"));
    auto *setUpColumn = new QVBoxLayout(setUpPane);
    setUpColumn->setSpacing(Spacing::groupStep);
    m_setUp =
        new EmptyPanel(QStringLiteral("tray"), QStringLiteral("Your local inbox"), QString(), setUpPane);
    m_setUp->setObjectName(QStringLiteral("mailSetUpPanel"));
    setUpColumn->addWidget(m_setUp);
    m_startService = new QPushButton(Symbols::icon(QStringLiteral("play.fill")),
                                     QStringLiteral("Start Mail Service"), setUpPane);
    m_startService->setObjectName(QStringLiteral("startMailService"));
    m_startService->setDefault(true);
    connect(m_startService, &QPushButton::clicked, this,
            [this] { m_context.runner->launch(this, m_context.inbox->setUp()); });
    setUpColumn->addWidget(m_startService, 0, Qt::AlignHCenter);
    m_setUpProgress = new BusyLine(setUpPane);
    m_setUpProgress->setObjectName(QStringLiteral("mailSetUpProgress"));
    m_setUpProgress->hide();
    setUpColumn->addWidget(m_setUpProgress, 0, Qt::AlignHCenter);
    setUpColumn->addStretch(1);
    return setUpPane;
}

void MailView::followInbox()
{
    connect(m_context.inbox, &InspectorMailInbox::instanceChanged, this, &MailView::followServices);
    connect(m_context.inbox, &InspectorMailInbox::listChanged, this, &MailView::showList);
    connect(m_context.inbox, &InspectorMailInbox::messageChanged, this, &MailView::showDetail);
    connect(m_context.inbox, &InspectorMailInbox::stateChanged, this, &MailView::showState);
    connect(m_context.inbox, &InspectorMailInbox::errorChanged, this, &MailView::showError);
    connect(m_context.inbox, &InspectorMailInbox::deletionReviewed, this, &MailView::confirmReviewedDeletion);
    connect(m_searchField, &QLineEdit::textChanged, this,
            [this](const QString &text) { m_context.inbox->setSearch(text); });
    connect(m_context.services, &ServiceManager::changed, this, &MailView::followServices);
    connect(m_context.services, &ServiceManager::changed, this, &MailView::showState);
    m_context.inbox->open();
    followServices();
    showError();
}

void MailView::followServices()
{
    const std::vector<ServiceInstance> all = m_context.inbox->instances();
    std::vector<PickerItem> choices;
    for (const ServiceInstance &candidate : all) {
        choices.push_back({.text = candidate.name, .data = candidate.id});
    }
    const std::optional<ServiceInstance> chosen = m_context.inbox->instance();
    updatePickerItems(m_instancePicker, choices, chosen ? QVariant(chosen->id) : QVariant());
    m_instancePickerAction->setVisible(all.size() >= 2);
    showState();
}

void MailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_context.inbox->resumePolling();
}

void MailView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_context.inbox->pausePolling();
}

void MailView::toggleConfiguration()
{
    if (m_connectionSheet) {
        m_connectionSheet->close();
        return;
    }
    auto *sheet = new MailConnectionSheet(m_context.inbox->configuration(), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_connectionSheet = sheet;
    sheet->open();
}

void MailView::openMessage(const QString &id)
{
    const std::optional<ServiceInstance> chosen = instance();
    if (!chosen) {
        return;
    }
    const InspectorMailWindowID identity{.instanceID = chosen->id, .messageID = id};
    // The message windows belong to the main window, not to this page: leaving the page deletes
    // it, and a message being read stays open beside the main window until the user closes it.
    QWidget *owner = window();
    // One window per message: opening it again brings the open one forward.
    for (MailMessageWindow *open : owner->findChildren<MailMessageWindow *>(Qt::FindDirectChildrenOnly)) {
        if (open->identity() == identity && open->isVisible()) {
            open->raise();
            open->activateWindow();
            return;
        }
    }
    auto *message = new MailMessageWindow(m_context.runner->reporter(), *m_context.services,
                                          *m_context.webViews, identity, owner);
    message->show();
}

void MailView::confirmDeletion()
{
    if (!m_context.inbox->inboxState().selection) {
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
            self->m_context.runner->launch(self.data(), self->m_context.inbox->deleteSelected());
        }
    });
}

void MailView::confirmReviewedDeletion(const InspectorMailDeletionReview &review)
{
    const qsizetype count = review.count();
    const std::optional<ServiceInstance> chosen = m_context.inbox->instance();
    const QString title = QStringLiteral("Delete %1 reviewed message%2?")
                              .arg(count)
                              .arg(count == 1 ? QString() : QStringLiteral("s"));
    const QString text = QStringLiteral("This removes the reviewed messages and attachments from ") +
                         review.inbox.value_or(QStringLiteral("all inboxes")) + QStringLiteral(" in ") +
                         (chosen ? chosen->name : QStringLiteral("this mail service")) +
                         QStringLiteral(". Messages arriving after this review are kept.");
    if (count == 0) {
        // Nothing to delete: the question without its delete button.
        m_context.inbox->dropDeletionReview();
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
                              self->m_context.inbox->dropDeletionReview(); // closing the question drops it
                              if (confirmed) {
                                  self->m_context.runner->launch(
                                      self.data(), self->m_context.inbox->deleteReviewed(review));
                              }
                          });
}

void MailView::showError()
{
    m_bannerText->setMessage(m_context.inbox->error());
    m_banner->setVisible(m_context.inbox->error().has_value());
}

void MailView::showList()
{
    const QStringList names = m_context.inbox->inboxes();
    std::vector<PickerItem> inboxes;
    inboxes.reserve(static_cast<std::size_t>(names.size()));
    for (const QString &name : names) {
        inboxes.push_back({name, name});
    }
    updatePickerItems(m_inboxPicker, inboxes,
                      names.value(std::max<qsizetype>(names.indexOf(m_context.inbox->inbox()), 0)));
    m_total->setText(QString::number(m_context.inbox->inboxState().total()));
    m_latestNote->setVisible(static_cast<std::int64_t>(m_context.inbox->inboxState().messages().size()) <
                             m_context.inbox->inboxState().total());
    const QSignalBlocker quiet(m_list->selectionModel());
    m_rows->setMessages(m_context.inbox->visibleMessages());
    const int row =
        m_context.inbox->inboxState().selection ? m_rows->row(*m_context.inbox->inboxState().selection) : -1;
    if (row >= 0) {
        m_list->selectionModel()->setCurrentIndex(m_rows->index(row), QItemSelectionModel::ClearAndSelect);
    } else {
        m_list->selectionModel()->clearSelection();
    }
    showState();
}

void MailView::showDetail()
{
    const std::optional<InspectorMailMessage> &message = m_context.inbox->message();
    if (message && m_context.inbox->client()) {
        if (!m_detail) {
            QPointer<MailView> self(this);
            m_detail = new MailMessageDetailView(
                m_context.runner->reporter(), *m_context.webViews, *message, m_context.inbox->client(),
                [self](QString text) {
                    if (self) {
                        self->m_context.inbox->setError(std::move(text));
                    }
                },
                m_detailStack);
            m_detailStack->addWidget(m_detail);
        } else if (m_detail->message().id != message->id) {
            m_detail->setMessage(*message);
        }
        m_detailStack->setCurrentWidget(m_detail);
        return;
    }
    if (m_detail) {
        // The web view is released with it; the next message makes a new one.
        m_detail->deleteLater();
        m_detail = nullptr;
    }
    if (!m_context.inbox->inboxState().messages().empty()) {
        m_placeholder->setTexts(
            QStringLiteral("Select a message"),
            QStringLiteral("Read the message, inspect its source, or save an attachment."));
    } else if (m_context.inbox->search().isEmpty()) {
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
    const bool running = m_context.inbox->instance() && m_context.inbox->isRunning();
    m_content->setCurrentIndex(running ? 0 : 1);
    const ServiceManager &services = *m_context.services;
    m_startService->setText(m_context.inbox->isSettingUp() ? QStringLiteral("Preparing Mail…")
                                                           : QStringLiteral("Start Mail Service"));
    m_startService->setEnabled(!m_context.inbox->isSettingUp() && !services.isBusy());
    m_setUpProgress->setText(services.isBusy() ? services.operation() : QStringLiteral("Starting Mailpit…"));
    m_setUpProgress->setVisible(m_context.inbox->isSettingUp());
    m_setUp->setTexts(
        m_context.inbox->instances().empty() ? QStringLiteral("Your local inbox")
                                             : QStringLiteral("Mail service is stopped"),
        QStringLiteral("Start a local inbox, then point your application’s SMTP settings to KIV. "
                       "No messages are sent to real recipients."));
    m_refresh->setEnabled(running);
    m_openMailpit->setEnabled(running);
    m_delete->setEnabled(m_context.inbox->inboxState().selection.has_value());
    m_openWindow->setEnabled(m_context.inbox->inboxState().selection.has_value());
    m_emptyInbox->setEnabled(running && m_context.inbox->inboxState().total() != 0 &&
                             !m_context.inbox->isReviewingDeletion());
    m_progress->setVisible(m_context.inbox->isLoading());
    m_progress->setAccessibleName(m_context.inbox->isLoading() ? QStringLiteral("Loading") : QString());
}

} // namespace kiv
