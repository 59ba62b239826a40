#include "app/views/maintenance/MigrationView.h"

#include <algorithm>

#include <QBoxLayout>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>

#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusySheetLock.h"
#include "app/support/ElidedLabel.h"
#include "app/support/EmptyPanel.h"
#include "app/support/HomeRelativePath.h"
#include "app/support/MiniProgress.h"
#include "app/support/PageHeading.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"
#include "core/foundation/ErrorReply.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

constexpr int listHeight = 270;
constexpr int emptyHeight = 180;
constexpr int warningLines = 4;

} // namespace

MigrationView::MigrationView(Context context, QWidget *parent)
    : QDialog(parent)
    , m_context(std::move(context))
    , m_report(SiteMigration::discoverRuru(QDir::homePath()))
{
    m_lock = new BusySheetLock(this);
    std::set<QString> linked;
    for (const Site &site : m_context.sites->sites()) {
        linked.insert(site.path);
    }
    for (const SiteMigrationCandidate &candidate : m_report.candidates) {
        if (!linked.contains(candidate.id())) {
            m_selected.insert(candidate.id());
        }
    }

    QVBoxLayout *layout =
        frameSheet(this, {.objectName = QStringLiteral("migrationSheet"),
                          .title = QStringLiteral("Bring your sites along."),
                          .width = Spacing::migrationSheetWidth,
                          .inset = Spacing::pagePadding,
                          .spacing = Spacing::stackSpacing,
                          .subtitle = QStringLiteral("Link projects found in Ruru or Valet. Each one starts "
                                                     "stopped in KIV.")})
            .column;
    layout->addWidget(makeCandidates());
    if (!m_report.warnings.isEmpty()) {
        auto *warnings = plainLabel(m_report.warnings.join(QLatin1Char('\n')), this);
        warnings->setObjectName(QStringLiteral("migrationWarnings"));
        warnings->setWordWrap(true);
        warnings->setFont(TextStyles::caption(font()));
        TextStyles::makeWarning(warnings);
        warnings->setMaximumHeight(QFontMetrics(warnings->font()).lineSpacing() * warningLines);
        layout->addWidget(warnings);
    }
    m_errorText = plainLabel(this);
    m_errorText->setObjectName(QStringLiteral("migrationError"));
    m_errorText->setWordWrap(true);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    TextStyles::makeWarning(m_errorText);
    layout->addWidget(m_errorText);

    m_aliases = new QCheckBox(QStringLiteral("Include site aliases"), this);
    m_aliases->setObjectName(QStringLiteral("migrationAliases"));
    m_aliases->setChecked(true);
    layout->addWidget(m_aliases);
    const bool anyCertificate = std::any_of(
        m_report.candidates.begin(), m_report.candidates.end(),
        [](const SiteMigrationCandidate &candidate) { return candidate.certificate.has_value(); });
    if (anyCertificate) {
        m_certificates =
            new QCheckBox(QStringLiteral("Copy existing site certificates and private keys"), this);
        m_certificates->setObjectName(QStringLiteral("migrationCertificates"));
        layout->addWidget(m_certificates);
        layout->addWidget(
            secondaryText(QStringLiteral("Certificates are checked against each hostname and alias before "
                                         "import. Existing system trust is kept; KIV never imports another "
                                         "app's certificate authority key."),
                          this, true));
    }
    layout->addWidget(
        secondaryText(QStringLiteral("KIV adds links to your existing folders. Ruru’s sites, certificates, "
                                     "services, and settings are left in place."),
                      this, true));

    auto *buttons = new QHBoxLayout;
    m_databases = new QPushButton(QStringLiteral("Bring Your Databases…"), this);
    m_databases->setObjectName(QStringLiteral("migrationDatabases"));
    m_databases->setAutoDefault(false);
    connect(m_databases, &QPushButton::clicked, this, [this] {
        QDialog *sheet = m_context.makeDatabasesSheet(this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    });
    buttons->addWidget(m_databases);
    buttons->addStretch(1);
    m_progress = miniProgress(QStringLiteral("Adding sites"), this);
    buttons->addWidget(m_progress);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("migrationCancel"));
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &MigrationView::reject);
    m_lock->addControls({m_aliases, m_certificates, m_databases, m_cancel});
    buttons->addWidget(m_cancel);
    m_add = new QPushButton(this);
    m_add->setObjectName(QStringLiteral("migrationAdd"));
    m_add->setDefault(true);
    connect(m_add, &QPushButton::clicked, this, [this] { m_context.runner->launch(this, importSelected()); });
    buttons->addWidget(m_add);
    layout->addLayout(buttons);
    showState();
}

QString MigrationView::detailLine(const SiteMigrationCandidate &candidate)
{
    QStringList parts;
    if (candidate.phpVersion) {
        parts.append(QStringLiteral("PHP ") + *candidate.phpVersion);
    }
    if (!candidate.aliases.isEmpty()) {
        parts.append(QString::number(candidate.aliases.size()) + QStringLiteral(" aliases"));
    }
    if (candidate.certificate) {
        parts.append(QStringLiteral("HTTPS certificate"));
    }
    return parts.join(QStringLiteral(" · "));
}

QWidget *MigrationView::makeCandidates()
{
    if (m_report.candidates.empty()) {
        auto *empty =
            new EmptyPanel(QStringLiteral("folder"), QStringLiteral("No projects found"),
                           QStringLiteral("You can still add any project folder from the Sites tab."), this);
        empty->setObjectName(QStringLiteral("migrationEmpty"));
        empty->setFixedHeight(emptyHeight);
        return empty;
    }
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("migrationCandidates"));
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(listHeight);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget(scroll);
    rows->setBackgroundRole(QPalette::Base);
    rows->setAutoFillBackground(true);
    auto *column = new QVBoxLayout(rows);
    column->setSpacing(Spacing::lineStep);
    for (const SiteMigrationCandidate &candidate : m_report.candidates) {
        auto *row = new QWidget(rows);
        row->setObjectName(QStringLiteral("migrationCandidate"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(Spacing::tightStep, Spacing::lineStep, Spacing::tightStep,
                                 Spacing::lineStep);
        auto *toggle = new QCheckBox(row);
        toggle->setObjectName(QStringLiteral("migrationCandidateToggle"));
        toggle->setAccessibleName(candidate.name);
        toggle->setChecked(m_selected.contains(candidate.id()));
        const QString id = candidate.id();
        connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) {
            if (on) {
                m_selected.insert(id);
            } else {
                m_selected.erase(id);
            }
            showState();
        });
        line->addWidget(toggle, 0, Qt::AlignTop);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(Spacing::lineStep);
        QLabel *name = mediumText(candidate.name, row);
        name->setObjectName(QStringLiteral("migrationCandidateName"));
        texts->addWidget(name);
        const QString detail = detailLine(candidate);
        if (!detail.isEmpty()) {
            QLabel *details = secondaryText(detail, row, true);
            details->setObjectName(QStringLiteral("migrationCandidateDetail"));
            texts->addWidget(details);
        }
        // The path with the home folder written "~", shortened in the middle to the row's width.
        auto *path = new ElidedLabel(row);
        path->setObjectName(QStringLiteral("migrationCandidatePath"));
        path->setFullText(abbreviatedHome(candidate.directory));
        path->setHoverText(candidate.directory);
        path->setFont(TextStyles::caption(path->font()));
        TextStyles::makeSecondary(path);
        texts->addWidget(path);
        line->addLayout(texts, 1);
        column->addWidget(row);
    }
    column->addStretch(1);
    scroll->setWidget(rows);
    return scroll;
}

void MigrationView::showState()
{
    m_errorText->setVisible(m_error.has_value());
    m_errorText->setText(m_error.value_or(QString()));
    m_progress->setVisible(m_lock->isHeld());
    m_add->setText(QStringLiteral("Add %1 Sites").arg(m_selected.size()));
    m_add->setEnabled(!m_selected.empty() && !m_lock->isHeld());
    // The sheet's height follows its content, an error line included.
    adjustSize();
}

QCoro::Task<> MigrationView::importSelected()
{
    QPointer<MigrationView> self(this);
    SiteManager *sites = m_context.sites;
    std::vector<SiteMigrationCandidate> chosen;
    std::copy_if(
        m_report.candidates.begin(), m_report.candidates.end(), std::back_inserter(chosen),
        [this](const SiteMigrationCandidate &candidate) { return m_selected.contains(candidate.id()); });
    const bool aliases = m_aliases->isChecked();
    const bool certificates = m_certificates && m_certificates->isChecked();
    m_lock->setHeld(true);
    showState();
    std::vector<Site> imported;
    std::optional<QString> failure;
    try {
        imported = co_await sites->importCandidatesWithSettings(std::move(chosen), aliases, certificates);
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_lock->setHeld(false);
    if (failure) {
        m_error = failure;
        showState();
        co_return;
    }
    m_context.viewState->setSelectedSiteID(imported.empty() ? std::nullopt
                                                            : std::optional<QUuid>(imported.front().id));
    m_context.viewState->setSelection(Destination::sites);
    m_context.runner->record(QStringLiteral("Linked %1 existing sites").arg(imported.size()), false);
    accept();
}

bool MigrationView::isImporting() const
{
    return m_lock->isHeld();
}

} // namespace kiv
