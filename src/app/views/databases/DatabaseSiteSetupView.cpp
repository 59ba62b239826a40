#include "app/views/databases/DatabaseSiteSetupView.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>

#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/BusySheetLock.h"
#include "app/support/ComboChoices.h"
#include "app/support/EmptyPanel.h"
#include "app/support/ErrorLine.h"
#include "app/support/LayoutRows.h"
#include "app/support/PageHeading.h"
#include "app/support/ProjectHandoff.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/databases/DatabaseSheetContext.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "core/foundation/BackgroundWork.h"
#include "core/foundation/ErrorReply.h"
#include "core/sites/SiteManager.h"

namespace kiv {

using namespace DatabaseViewParts;

DatabaseSiteSetupView::DatabaseSiteSetupView(const DatabaseSheetContext &context,
                                             ExternalDatabaseConnection connection, QString password,
                                             QStringList databases, QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_sites(context.sites)
    , m_state(context.viewState)
    , m_root(context.root)
    , m_connection(std::move(connection))
    , m_password(std::move(password))
    , m_databases(std::move(databases))
{
    m_lock = new BusySheetLock(this);
    const SheetFrame frame = frameSheet(
        this, {.objectName = QStringLiteral("databaseSiteSetupSheet"),
               .title = QStringLiteral("Use for Site"),
               .width = Spacing::databaseSiteSetupSheetWidth,
               .inset = Spacing::databaseSiteSetupSheetInset,
               .spacing = Spacing::databaseSiteSetupSheetSpacing,
               .subtitle = QStringLiteral("Review the connection settings before changing a project.")});
    setFixedHeight(Spacing::databaseSiteSetupSheetHeight);
    QVBoxLayout *layout = frame.column;
    // The heading follows the phase: review, then the updated project.
    m_heading = qobject_cast<PageHeading *>(frame.header);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_pages = new QStackedWidget;
    m_scroll->setWidget(m_pages);
    layout->addWidget(m_scroll, 1);

    m_pages->addWidget(makeChoosePage());
    m_noSites =
        new EmptyPanel(QStringLiteral("globe"), QStringLiteral("Add a Site First"),
                       QStringLiteral("Add your Laravel or WordPress project to Sites, then choose its "
                                      "database here."),
                       m_pages);
    m_noSites->setObjectName(QStringLiteral("noSitesForDatabase"));
    m_pages->addWidget(m_noSites);
    m_pages->addWidget(makeReviewPage());
    m_pages->addWidget(makeUpdatedPage());

    m_busy = new BusyLine(this);
    layout->addWidget(m_busy);
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("siteSetupError"));
    layout->addWidget(m_error);
    layout->addWidget(divider(this));
    layout->addLayout(makeButtons());
    connectControls();

    // Shown: the first listed site and the first offered database.
    fillSites();
    if (m_site->count() > 1) {
        m_site->setCurrentIndex(1);
    }
    follow();
}

/// The first page: the form and its note.
QWidget *DatabaseSiteSetupView::makeChoosePage()
{
    m_form = new QWidget(m_pages);
    auto *choose = new QVBoxLayout(m_form);
    choose->setContentsMargins(Spacing::focusRingInset, Spacing::focusRingInset, Spacing::focusRingInset,
                               Spacing::focusRingInset);
    choose->setSpacing(Spacing::sectionStep);
    auto *form = new QFormLayout;
    m_site = new QComboBox(m_form);
    m_site->setObjectName(QStringLiteral("siteChoice"));
    m_site->setAccessibleName(QStringLiteral("Site"));
    form->addRow(QStringLiteral("Site"), m_site);
    m_database = new QComboBox(m_form);
    m_database->setObjectName(QStringLiteral("databaseChoice"));
    m_database->setAccessibleName(QStringLiteral("Database"));
    m_database->addItems(m_databases);
    form->addRow(QStringLiteral("Database"), m_database);
    QLabel *server = wrappedText(m_connection.endpoint(), m_form);
    server->setObjectName(QStringLiteral("siteSetupServer"));
    form->addRow(QStringLiteral("Server"), server);
    form->addRow(QStringLiteral("Username"), wrappedText(m_connection.username, m_form));
    choose->addLayout(form);
    choose->addWidget(secondaryText(QStringLiteral("Supports Laravel .env settings and standard WordPress "
                                                   "configuration. KIV shows every proposed change and keeps "
                                                   "passwords hidden."),
                                    m_form));
    choose->addStretch(1);
    return m_form;
}

/// The review: the file, each change and the warnings.
QWidget *DatabaseSiteSetupView::makeReviewPage()
{
    m_reviewPage = new QWidget(m_pages);
    auto *review = new QVBoxLayout(m_reviewPage);
    review->setContentsMargins(Spacing::focusRingInset, Spacing::focusRingInset, Spacing::focusRingInset,
                               Spacing::focusRingInset);
    review->setSpacing(Spacing::sectionStep);
    m_reviewHeading = headlineText(QString(), m_reviewPage);
    m_reviewHeading->setObjectName(QStringLiteral("siteSetupReviewHeading"));
    review->addWidget(m_reviewHeading);
    m_changes = new QGridLayout;
    m_changes->setHorizontalSpacing(Spacing::groupStep);
    m_changes->setVerticalSpacing(Spacing::rowStep);
    review->addLayout(m_changes);
    review->addWidget(divider(m_reviewPage));
    m_reviewWarnings = new QVBoxLayout;
    m_reviewWarnings->setSpacing(Spacing::sectionStep);
    review->addLayout(m_reviewWarnings);
    review->addWidget(
        secondaryText(QStringLiteral("KIV saves a private backup before applying these changes. "
                                     "Database contents stay unchanged."),
                      m_reviewPage, true));
    review->addStretch(1);
    return m_reviewPage;
}

/// Once saved: the confirmation and the review's warnings again.
QWidget *DatabaseSiteSetupView::makeUpdatedPage()
{
    m_updatedPage = new QWidget(m_pages);
    auto *updated = new QVBoxLayout(m_updatedPage);
    updated->setContentsMargins(Spacing::focusRingInset, Spacing::focusRingInset, Spacing::focusRingInset,
                                Spacing::focusRingInset);
    updated->setSpacing(Spacing::sectionStep);
    auto *savedRow = new QHBoxLayout;
    savedRow->addWidget(smallSymbol(QStringLiteral("checkmark.circle.fill"), m_updatedPage));
    QLabel *saved = headlineText(QStringLiteral("Configuration saved"), m_updatedPage);
    TextStyles::makeTone(saved, TextStyles::Tone::success);
    savedRow->addWidget(saved, 1);
    updated->addLayout(savedRow);
    updated->addWidget(
        wrappedText(QStringLiteral("Restart any long-running workers or development servers to load "
                                   "the new connection."),
                    m_updatedPage));
    m_updatedWarnings = new QVBoxLayout;
    m_updatedWarnings->setSpacing(Spacing::sectionStep);
    updated->addLayout(m_updatedWarnings);
    updated->addStretch(1);
    return m_updatedPage;
}

QHBoxLayout *DatabaseSiteSetupView::makeButtons()
{
    auto *buttons = new QHBoxLayout;
    m_back = button(QStringLiteral("siteSetupBack"), QStringLiteral("Back"), this);
    m_showBackup = button(QStringLiteral("showSiteBackup"), QStringLiteral("Show Backup"), this);
    m_cancel = button(QStringLiteral("siteSetupCancel"), QStringLiteral("Cancel"), this);
    m_primary = button(QStringLiteral("siteSetupPrimary"), QStringLiteral("Review Changes"), this);
    m_done = button(QStringLiteral("siteSetupDone"), QStringLiteral("Done"), this);
    buttons->addWidget(m_back);
    buttons->addWidget(m_showBackup);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_primary);
    buttons->addWidget(m_done);
    return buttons;
}

void DatabaseSiteSetupView::connectControls()
{
    connect(m_back, &QPushButton::clicked, this, [this] {
        m_review.reset();
        m_error->setMessage(std::nullopt);
        follow();
    });
    connect(m_showBackup, &QPushButton::clicked, this, [this] {
        if (m_backup) {
            ProjectHandoff::showInFileManager(*m_backup);
        }
    });
    connect(m_cancel, &QPushButton::clicked, this, &DatabaseSiteSetupView::reject);
    m_lock->addControls({m_scroll, m_back, m_cancel});
    connect(m_primary, &QPushButton::clicked, this, &DatabaseSiteSetupView::primary);
    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_site, &QComboBox::currentIndexChanged, this, &DatabaseSiteSetupView::follow);
    connect(m_database, &QComboBox::currentIndexChanged, this, &DatabaseSiteSetupView::follow);
    // Sites added or removed while the sheet is open show at once.
    connect(m_sites, &SiteManager::changed, this, &DatabaseSiteSetupView::fillSites);
}

std::vector<Site> DatabaseSiteSetupView::listedSites() const
{
    std::vector<Site> listed;
    for (const Site &site : m_sites->sites()) {
        if (site.kind == SiteKind::laravel || site.kind == SiteKind::php) {
            listed.push_back(site);
        }
    }
    return listed;
}

void DatabaseSiteSetupView::fillSites()
{
    // Any site's change calls here: the picker changes only when the listed sites did, so an
    // open popup and the choice stay.
    ComboChoices choices{{QStringLiteral("Choose a site"), QUuid()}};
    for (const Site &site : listedSites()) {
        choices.emplace_back(site.name, site.id);
    }
    setComboChoices(m_site, choices, QUuid());
    follow();
}

DatabaseSiteSetupView::Phase DatabaseSiteSetupView::phase() const
{
    if (m_backup) {
        return Phase::updated;
    }
    return m_review ? Phase::review : Phase::choose;
}

void DatabaseSiteSetupView::follow()
{
    if (!m_primary) {
        return; // still building
    }
    const Phase current = phase();
    const bool updated = current == Phase::updated;
    m_heading->setTitle(updated ? QStringLiteral("Site Connection Updated") : QStringLiteral("Use for Site"));
    m_heading->setSubtitle(updated
                               ? QStringLiteral("The original configuration is saved in a private backup.")
                               : QStringLiteral("Review the connection settings before changing a project."));
    switch (current) {
    case Phase::choose:
        m_pages->setCurrentWidget(m_site->count() > 1 ? m_form : m_noSites);
        break;
    case Phase::review:
        m_pages->setCurrentWidget(m_reviewPage);
        break;
    case Phase::updated:
        m_pages->setCurrentWidget(m_updatedPage);
        break;
    }
    m_busy->setText(!m_lock->isHeld() ? QString()
                    : m_review        ? QStringLiteral("Saving configuration…")
                                      : QStringLiteral("Reading configuration…"));
    m_back->setVisible(current == Phase::review);
    m_showBackup->setVisible(updated);
    m_cancel->setVisible(!updated);
    m_primary->setVisible(!updated);
    m_primary->setText(m_review ? QStringLiteral("Apply Changes") : QStringLiteral("Review Changes"));
    m_primary->setEnabled(!m_site->currentData().toUuid().isNull() && !m_database->currentText().isEmpty() &&
                          !m_lock->isHeld());
    m_primary->setDefault(!updated);
    m_done->setVisible(updated);
    m_done->setDefault(updated);
}

void DatabaseSiteSetupView::showReview()
{
    removeRows(m_changes);
    removeRows(m_reviewWarnings);
    removeRows(m_updatedWarnings);
    if (!m_review) {
        return;
    }
    const QUuid chosen = m_site->currentData().toUuid();
    QString siteName = QFileInfo(QFileInfo(m_review->configURL).absolutePath()).fileName();
    for (const Site &site : listedSites()) {
        if (site.id == chosen) {
            siteName = site.name;
        }
    }
    m_reviewHeading->setText(siteName + QStringLiteral(" · ") + QFileInfo(m_review->configURL).fileName());
    const QStringList headers{QStringLiteral("Setting"), QStringLiteral("Current"), QStringLiteral("New")};
    for (int column = 0; column < headers.size(); ++column) {
        m_changes->addWidget(secondaryText(headers[column], m_reviewPage, true), 0, column);
    }
    int row = 1;
    for (const DatabaseSiteSetupChange &change : m_review->changes) {
        QLabel *key = wrappedText(change.key, m_reviewPage);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        key->setFont(TextStyles::caption(mono));
        m_changes->addWidget(key, row, 0);
        m_changes->addWidget(secondaryText(change.oldValue, m_reviewPage), row, 1);
        m_changes->addWidget(wrappedText(change.newValue, m_reviewPage), row, 2);
        ++row;
    }
    m_changes->setColumnStretch(2, 1);
    for (const QString &warning : m_review->warnings) {
        m_reviewWarnings->addWidget(secondaryText(warning, m_reviewPage));
        m_updatedWarnings->addWidget(secondaryText(warning, m_updatedPage));
    }
}

void DatabaseSiteSetupView::primary()
{
    if (m_lock->isHeld()) {
        return;
    }
    m_runner->launch(this, m_review ? apply() : prepare());
}

QCoro::Task<> DatabaseSiteSetupView::prepare()
{
    const QUuid chosen = m_site->currentData().toUuid();
    std::optional<Site> site;
    for (const Site &listed : listedSites()) {
        if (listed.id == chosen) {
            site = listed;
        }
    }
    if (!site) {
        co_return;
    }
    m_error->setMessage(std::nullopt);
    m_lock->setHeld(true);
    follow();
    QPointer<DatabaseSiteSetupView> self(this);
    // Taken as they are now: the work runs on a pool thread.
    QString folder = site->path;
    ExternalDatabaseConnection connection = m_connection;
    QString database = m_database->currentText();
    QString password = m_password;
    std::optional<QString> failure;
    std::optional<DatabaseSiteSetupReview> review;
    // Named before the await: this compiler destroys a closure made inside the awaited expression twice.
    auto reading = [folder, connection, database, password] {
        return DatabaseSiteSetup::review(folder, connection, database, password);
    };
    try {
        review = co_await runInBackground(std::move(reading));
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_review = std::move(review);
    m_error->setMessage(failure);
    m_lock->setHeld(false);
    showReview();
    follow();
}

QCoro::Task<> DatabaseSiteSetupView::apply()
{
    if (!m_review) {
        co_return;
    }
    m_error->setMessage(std::nullopt);
    m_lock->setHeld(true);
    follow();
    QPointer<DatabaseSiteSetupView> self(this);
    AppViewState *state = m_state;
    DatabaseSiteSetupReview review = *m_review;
    // The core makes the folder, owner-only, when it writes the first backup.
    QString backupRoot = QDir(m_root.path()).filePath(QStringLiteral("database-project-backups"));
    std::optional<QString> failure;
    std::optional<QString> backup;
    auto writing = [review, backupRoot] { return DatabaseSiteSetup::apply(review, backupRoot); };
    try {
        backup = co_await runInBackground(std::move(writing));
        // Recorded even when the sheet went away meanwhile: the file was rewritten.
        state->record(QStringLiteral("Updated site database connection"), false);
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_backup = std::move(backup);
    m_error->setMessage(failure);
    m_lock->setHeld(false);
    follow();
}

bool DatabaseSiteSetupView::isWorking() const
{
    return m_lock->isHeld();
}

} // namespace kiv
