#include "app/views/services/ReverbView.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>

#include "app/model/OperationRunner.h"
#include "app/support/ComboChoices.h"
#include "app/support/CopyButton.h"
#include "app/support/DisclosureButton.h"
#include "app/support/Divider.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/KIVCard.h"
#include "app/support/MenuRefill.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/StatusBadge.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/services/ReverbConfigurationSheet.h"
#include "core/creators/ReverbManager.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/packages/services/PrebuiltServicePackage.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

const QString symbolName = QStringLiteral("antenna.radiowaves.left.and.right");
/// Tall enough that the empty panel does not jump when the sheet grows for a server.
constexpr int emptyPanelHeight = 140;

// The operations handed to the runner, as coroutines with their inputs as parameters.

QCoro::Task<> versionStep(ReverbManager *reverb, RuntimeManager *runtimes, QString version,
                          ReverbInstance server, CancellationToken cancel)
{
    const std::optional<QString> composer = runtimes->composerPath();
    if (!composer) {
        throw KIVError(QStringLiteral("Install Composer first."));
    }
    co_await reverb->changeVersion(std::move(version), std::move(server), *composer, std::move(cancel));
}

} // namespace

ReverbView::ReverbView(const ServicesContext &context, QWidget *parent)
    : QDialog(parent)
    , m_context(context)
{
    // The servers' cards scroll under the heading, which stays in view.
    QVBoxLayout *outer = frameSheet(this, {.objectName = QStringLiteral("reverbView"),
                                           .title = QStringLiteral("Reverb"),
                                           .width = Spacing::reverbSheetWidth,
                                           .inset = Spacing::pagePadding,
                                           .subtitle = QStringLiteral("Manage local WebSocket servers."),
                                           .symbol = symbolName,
                                           .edgeToEdge = true})
                             .column;
    auto *page =
        new ScrollingPage({.spacing = Spacing::sectionStep,
                           .margins = {Spacing::pagePadding, 0, Spacing::pagePadding, Spacing::pagePadding}},
                          this);
    QWidget *content = page->content();
    QVBoxLayout *layout = page->column();
    auto *pick = new QHBoxLayout;
    m_servers = new QComboBox(content);
    m_servers->setObjectName(QStringLiteral("reverbServer"));
    m_servers->setAccessibleName(QStringLiteral("Server"));
    pick->addWidget(m_servers);
    pick->addStretch(1);
    m_create =
        new QPushButton(Symbols::icon(QStringLiteral("plus")), QStringLiteral("New Reverb Server…"), content);
    m_create->setObjectName(QStringLiteral("newReverbServer"));
    m_create->setAutoDefault(false);
    pick->addWidget(m_create);
    layout->addLayout(pick);
    m_message = new ErrorLine(content);
    m_message->setObjectName(QStringLiteral("reverbMessage"));
    layout->addWidget(m_message);
    m_cards = new QWidget(content);
    auto *cards = new QVBoxLayout(m_cards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(Spacing::sectionStep);
    cards->addWidget(makeServerCard());
    cards->addWidget(makeConnectCard());
    layout->addWidget(m_cards);
    m_empty =
        new EmptyPanel(symbolName, QStringLiteral("No Reverb Servers"),
                       QStringLiteral("Create a server with PHP 8.2 or later and Composer. Its installation "
                                      "stays separate from your projects."),
                       content);
    m_empty->setMinimumHeight(emptyPanelHeight);
    layout->addWidget(m_empty);
    layout->addWidget(
        secondaryText(QStringLiteral("Reverb binds only to this computer. KIV creates a private Laravel "
                                     "host, starts only its own process, and keeps the server "
                                     "configuration and logs when an entry is removed."),
                      content, true));
    layout->addStretch(1);
    outer->addWidget(page, 1);
    auto *bar = new QDialogButtonBox(this);
    bar->setContentsMargins(Spacing::panelInset, Spacing::panelInset, Spacing::panelInset,
                            Spacing::panelInset);
    QPushButton *doneButton = bar->addButton(QStringLiteral("Done"), QDialogButtonBox::RejectRole);
    doneButton->setObjectName(QStringLiteral("reverbDone"));
    connect(doneButton, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    outer->addWidget(bar);

    connect(m_servers, &QComboBox::activated, this, [this](int index) {
        m_selection = m_servers->itemData(index).toUuid();
        m_credentials->setChecked(false);
        follow();
    });
    connect(m_create, &QPushButton::clicked, this, &ReverbView::showCreate);
    connect(m_context.reverb, &ReverbManager::changed, this, &ReverbView::follow);
    connect(m_context.runtimes, &RuntimeManager::changed, this, &ReverbView::follow);
    follow();
}

QWidget *ReverbView::makeServerCard()
{
    auto *card = new KIVCard(QStringLiteral("Server"), m_cards);
    card->addLayout(makeStateRow(card));
    auto *form = new QFormLayout;
    m_version = selectableText(card, QStringLiteral("reverbVersion"), false);
    form->addRow(QStringLiteral("Version"), m_version);
    card->addLayout(form);
    card->addLayout(makeUpdatesRow(card));
    auto *details = new QFormLayout;
    m_address = selectableText(card, QStringLiteral("reverbAddress"), false);
    m_origins = selectableText(card, QStringLiteral("reverbAllowedOrigins"), false);
    details->addRow(QStringLiteral("Address"), m_address);
    details->addRow(QStringLiteral("Allowed origins"), m_origins);
    card->addLayout(details);
    m_autoStart = new QCheckBox(QStringLiteral("Start when KIV opens"), card);
    m_autoStart->setObjectName(QStringLiteral("reverbAutoStartToggle"));
    card->addWidget(m_autoStart);
    card->addLayout(makeServerActions(card));
    for (QPushButton *button : {m_run, m_restart, m_check, m_update, m_settings, m_log, m_remove}) {
        button->setAutoDefault(false);
    }

    connectRunControls();
    connectManageControls();
    return card;
}

QHBoxLayout *ReverbView::makeStateRow(QWidget *card)
{
    auto *state = new QHBoxLayout;
    m_badge = new StatusBadge({}, false, card);
    m_badge->setObjectName(QStringLiteral("reverbState"));
    m_run = new QPushButton(card);
    m_run->setObjectName(QStringLiteral("reverbRun"));
    m_restart = new QPushButton(QStringLiteral("Restart"), card);
    m_restart->setObjectName(QStringLiteral("reverbRestart"));
    state->addWidget(m_badge);
    state->addStretch(1);
    state->addWidget(m_run);
    state->addWidget(m_restart);
    return state;
}

QHBoxLayout *ReverbView::makeUpdatesRow(QWidget *card)
{
    auto *updates = new QHBoxLayout;
    m_check = new QPushButton(QStringLiteral("Check for Updates"), card);
    m_check->setObjectName(QStringLiteral("reverbCheckUpdates"));
    m_update = new QPushButton(card);
    m_update->setObjectName(QStringLiteral("reverbUpdate"));
    m_upToDate = secondaryText(QStringLiteral("Up to Date"), card, true);
    m_versions = new QToolButton(card);
    m_versions->setObjectName(QStringLiteral("reverbInstalledVersions"));
    m_versions->setText(QStringLiteral("Installed Versions"));
    m_versions->setPopupMode(QToolButton::InstantPopup);
    m_versions->setMenu(new QMenu(m_versions));
    updates->addWidget(m_check);
    updates->addWidget(m_update);
    updates->addWidget(m_upToDate);
    updates->addStretch(1);
    updates->addWidget(m_versions);
    return updates;
}

QHBoxLayout *ReverbView::makeServerActions(QWidget *card)
{
    auto *actions = new QHBoxLayout;
    m_settings = new QPushButton(QStringLiteral("Settings…"), card);
    m_settings->setObjectName(QStringLiteral("reverbSettings"));
    m_log = new QPushButton(Symbols::icon(QStringLiteral("doc.text")), QStringLiteral("Open Log"), card);
    m_log->setObjectName(QStringLiteral("reverbOpenLog"));
    m_remove = new QPushButton(QStringLiteral("Remove Server"), card);
    m_remove->setObjectName(QStringLiteral("reverbRemove"));
    actions->addWidget(m_settings);
    actions->addWidget(m_log);
    actions->addStretch(1);
    actions->addWidget(m_remove);
    return actions;
}

void ReverbView::connectRunControls()
{
    connect(m_run, &QPushButton::clicked, this, [this] {
        const std::optional<ReverbInstance> server = selected();
        if (!server) {
            return;
        }
        ReverbManager *reverb = m_context.reverb;
        if (reverb->runningIDs().contains(server->id)) {
            reverb->stop(*server);
            return;
        }
        m_context.runner->launch(this, run([reverb, server = *server](CancellationToken cancel) {
                                     return reverb->start(server, false, std::move(cancel));
                                 }));
    });
    connect(m_restart, &QPushButton::clicked, this, [this] {
        if (const std::optional<ReverbInstance> server = selected()) {
            ReverbManager *reverb = m_context.reverb;
            m_context.runner->launch(this, run([reverb, server = *server](CancellationToken cancel) {
                                         return reverb->restart(server, std::move(cancel));
                                     }));
        }
    });
    connect(m_check, &QPushButton::clicked, this,
            [this] { m_context.runner->launch(this, checkForUpdates()); });
    connect(m_update, &QPushButton::clicked, this, [this] {
        if (m_latestVersion) {
            changeVersion(*m_latestVersion);
        }
    });
}

void ReverbView::connectManageControls()
{
    connect(m_autoStart, &QCheckBox::clicked, this, [this](bool enabled) {
        if (const std::optional<ReverbInstance> server = selected()) {
            try {
                m_context.reverb->setAutoStart(enabled, *server);
            } catch (...) {
                m_error = errorReply(std::current_exception()).sentence;
            }
        }
        follow();
    });
    connect(m_settings, &QPushButton::clicked, this, [this] {
        if (const std::optional<ReverbInstance> server = selected()) {
            openConfiguration(server);
        }
    });
    connect(m_log, &QPushButton::clicked, this, [this] {
        if (const std::optional<ReverbInstance> server = selected()) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(m_context.reverb->logPath(*server)));
        }
    });
    connect(m_remove, &QPushButton::clicked, this, [this] {
        if (const std::optional<ReverbInstance> server = selected()) {
            try {
                m_context.reverb->remove(*server);
                m_selection.reset();
            } catch (...) {
                m_error = errorReply(std::current_exception()).sentence;
            }
            follow();
        }
    });
}

QWidget *ReverbView::makeConnectCard()
{
    auto *card = new KIVCard(QStringLiteral("Connect an application"), m_cards);
    auto *intro =
        plainLabel(QStringLiteral("Copy these values into the application's local .env, then clear cached "
                                  "configuration and restart its Vite server. The application must have "
                                  "Laravel's Reverb broadcasting configuration and Echo client installed."),
                   card);
    intro->setWordWrap(true);
    card->addWidget(intro);
    m_credentials = new DisclosureButton(QStringLiteral("Local connection settings"), card);
    m_credentials->setObjectName(QStringLiteral("reverbCredentials"));
    card->addWidget(m_credentials);
    m_credentialsRow = new QWidget(card);
    auto *row = new QHBoxLayout(m_credentialsRow);
    row->setContentsMargins(0, Spacing::relatedStep, 0, 0);
    m_snippet = selectableText(m_credentialsRow, QStringLiteral("reverbSnippet"), false);
    m_snippet->setFont(TextStyles::caption(QFontDatabase::systemFont(QFontDatabase::FixedFont)));
    auto *copy = new CopyButton({}, m_credentialsRow);
    copy->setObjectName(QStringLiteral("copyReverbSnippet"));
    row->addWidget(m_snippet, 1, Qt::AlignTop);
    row->addWidget(copy, 0, Qt::AlignTop);
    m_credentialsRow->setVisible(false);
    card->addWidget(m_credentialsRow);
    connect(m_credentials, &QToolButton::toggled, m_credentialsRow, &QWidget::setVisible);
    connect(copy, &QToolButton::pressed, this, [this, copy] { copy->setValue(m_snippet->text()); });
    card->addWidget(secondaryText(
        QStringLiteral("The app secret belongs on the server. Never put it in a VITE_ variable "
                       "or commit this local configuration. Each server has its own credentials."),
        card, true));
    auto *divider = new Divider(card);
    card->addWidget(divider);
    m_proxyNote = secondaryText({}, card, true);
    card->addWidget(m_proxyNote);
    auto *link = plainLabel(QStringLiteral("<a href=\"https://laravel.com/docs/13.x/reverb\">Laravel Reverb "
                                           "documentation</a>"),
                            card);
    link->setObjectName(QStringLiteral("reverbDocumentation"));
    link->setTextFormat(Qt::RichText);
    link->setOpenExternalLinks(true);
    card->addWidget(link);
    return card;
}

void ReverbView::reject()
{
    if (!m_context.reverb->isInstalling()) {
        QDialog::reject();
    }
}

std::optional<ReverbInstance> ReverbView::selected() const
{
    const std::vector<ReverbInstance> &servers = m_context.reverb->instances();
    for (const ReverbInstance &server : servers) {
        if (m_selection && server.id == *m_selection) {
            return server;
        }
    }
    return servers.empty() ? std::nullopt : std::optional<ReverbInstance>(servers.front());
}

void ReverbView::follow()
{
    const ReverbManager &reverb = *m_context.reverb;
    const std::vector<ReverbInstance> &servers = reverb.instances();
    const std::optional<ReverbInstance> server = selected();
    ComboChoices choices;
    for (const ReverbInstance &candidate : servers) {
        choices.emplace_back(candidate.name, candidate.id);
    }
    setComboChoices(m_servers, choices);
    m_servers->setVisible(!servers.empty());
    if (server) {
        m_servers->setCurrentIndex(m_servers->findData(server->id));
    }
    m_create->setEnabled(!reverb.isInstalling() && m_context.runtimes->composerPath().has_value());
    m_message->setMessage(m_error ? m_error : reverb.lastError());
    m_cards->setVisible(server.has_value());
    m_empty->setVisible(!server);
    setFixedHeight(server ? Spacing::reverbSheetServerHeight : Spacing::reverbSheetEmptyHeight);
    if (!server) {
        return;
    }
    const bool running = reverb.runningIDs().contains(server->id);
    m_badge->setLabel(running ? QStringLiteral("Running") : QStringLiteral("Stopped"));
    m_badge->setActive(running);
    m_run->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    m_run->setEnabled(!m_busy);
    m_restart->setEnabled(!m_busy && running);
    m_version->setText(QStringLiteral("Reverb %1 · PHP %2").arg(server->version, server->php.version));
    m_check->setEnabled(!m_busy);
    const bool newer =
        m_latestVersion && PrebuiltServiceDownload::compareVersions(*m_latestVersion, server->version) > 0;
    m_update->setVisible(newer);
    m_update->setText(QStringLiteral("Update to ") + m_latestVersion.value_or(QString()));
    m_update->setEnabled(!m_busy && !running);
    m_upToDate->setVisible(m_latestVersion && !newer);
    const QStringList installed = reverb.installedVersions(*server);
    m_versions->setVisible(installed.size() >= 2);
    m_versions->setEnabled(!m_busy && !running);
    refillMenu(m_versions->menu(),
               server->id.toString() + u'|' + server->version + u'|' + installed.join(u','),
               [this, installed, current = server->version](QMenu *menu) {
                   for (const QString &version : installed) {
                       QAction *item = menu->addAction(version);
                       item->setEnabled(version != current);
                       connect(item, &QAction::triggered, this, [this, version] { changeVersion(version); });
                   }
               });
    m_address->setText(QStringLiteral("ws://127.0.0.1:") + QString::number(server->port));
    m_origins->setText(server->allowedOrigins.join(QStringLiteral(", ")));
    m_autoStart->setChecked(server->autoStart);
    m_settings->setEnabled(!running && !m_busy);
    m_log->setEnabled(QFile::exists(reverb.logPath(*server)));
    m_remove->setEnabled(!running && !m_busy);
    m_snippet->setText(server->environmentSnippet().trimmed());
    m_proxyNote->setText(
        QStringLiteral("For an HTTPS site, add a KIV proxy site targeting http://127.0.0.1:%1, enable "
                       "its HTTPS, then use that proxy hostname and HTTPS port for REVERB_HOST, "
                       "REVERB_PORT and REVERB_SCHEME. Add your frontend's hostname to Allowed "
                       "origins. The proxy supports WebSocket upgrades.")
            .arg(server->port));
}

void ReverbView::beginRun()
{
    m_busy = true;
    follow();
}

void ReverbView::finishRun(std::exception_ptr failure)
{
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
        m_error.reset();
    } catch (const CancellationError &) {
        // A cancelled run leaves the last failure on show.
    } catch (...) {
        m_error = errorReply(std::current_exception()).sentence;
    }
    m_busy = false;
    follow();
}

QCoro::Task<> ReverbView::run(RunStep operation)
{
    beginRun();
    QPointer<ReverbView> self(this);
    OperationRunner *runner = m_context.runner;
    std::exception_ptr failure;
    try {
        co_await runner->runOperation(std::move(operation));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        finishRun(failure);
    }
}

QCoro::Task<> ReverbView::checkForUpdates()
{
    beginRun();
    QPointer<ReverbView> self(this);
    OperationRunner *runner = m_context.runner;
    ReverbManager *reverb = m_context.reverb;
    OperationRunner::TypedOperation<QString> operation = [reverb](CancellationToken cancel) {
        return reverb->latestVersion(std::move(cancel));
    };
    std::exception_ptr failure;
    QString latest;
    try {
        QCoro::Task<QString> checking = runner->runOperation(std::move(operation));
        latest = co_await std::move(checking);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (!latest.isEmpty()) {
        m_latestVersion = latest;
    }
    finishRun(failure);
}

void ReverbView::changeVersion(const QString &version)
{
    if (const std::optional<ReverbInstance> server = selected()) {
        ReverbManager *reverb = m_context.reverb;
        RuntimeManager *runtimes = m_context.runtimes;
        m_context.runner->launch(this,
                                 run([reverb, runtimes, version, server = *server](CancellationToken cancel) {
                                     return versionStep(reverb, runtimes, version, server, cancel);
                                 }));
    }
}

void ReverbView::showCreate()
{
    openConfiguration(std::nullopt);
}

void ReverbView::openConfiguration(std::optional<ReverbInstance> existing)
{
    QPointer<ReverbView> self(this);
    auto *sheet = new ReverbConfigurationSheet(
        m_context, std::move(existing),
        [self](const ReverbInstance &saved) {
            if (self) {
                self->m_selection = saved.id;
                self->follow();
            }
        },
        this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
}

} // namespace kiv
