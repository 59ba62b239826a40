#include "app/views/sites/ManifestImportSheet.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include "app/model/AppSiteSettings.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/BusySheetLock.h"
#include "app/support/ErrorLine.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextStyles.h"
#include "core/foundation/ErrorReply.h"
#include "core/projects/ProjectManifestChange.h"
#include "core/projects/ProjectManifestImport.h"

namespace kiv {

namespace {

QTableWidget *changeGrid(const std::vector<ProjectManifestChange> &changes, QWidget *parent)
{
    auto *table = new QTableWidget(static_cast<int>(changes.size()), 3, parent);
    table->setObjectName(QStringLiteral("manifestChanges"));
    table->setAccessibleName(QStringLiteral("Settings that change"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Setting"), QStringLiteral("Current"), QStringLiteral("From kiv.json")});
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setShowGrid(false);
    // A read-only review: nothing in it takes the keyboard from the two buttons.
    table->setFocusPolicy(Qt::NoFocus);
    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const QBrush secondary = table->palette().brush(QPalette::PlaceholderText);
    for (int row = 0; row < static_cast<int>(changes.size()); ++row) {
        const ProjectManifestChange &change = changes[static_cast<std::size_t>(row)];
        auto *field = new QTableWidgetItem(change.field);
        QFont medium = field->font();
        medium.setWeight(QFont::Medium);
        field->setFont(medium);
        auto *current = new QTableWidgetItem(change.current);
        current->setForeground(secondary);
        table->setItem(row, 0, field);
        table->setItem(row, 1, current);
        table->setItem(row, 2, new QTableWidgetItem(change.proposed));
    }
    table->resizeColumnsToContents();
    // Room between the columns, so a long setting name does not run into its current value.
    for (int column = 0; column < 2; ++column) {
        table->setColumnWidth(column, table->columnWidth(column) + 2 * Spacing::tableCellInset);
    }
    table->resizeRowsToContents();
    return table;
}

} // namespace

ManifestImportSheet::ManifestImportSheet(const SitesContext &context, Site site, ProjectManifest manifest,
                                         QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_sites(context.sites)
    , m_settings(context.siteSettings)
    , m_state(context.viewState)
    , m_site(std::move(site))
    , m_manifest(std::move(manifest))
{
    m_lock = new BusySheetLock(this);
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("manifestImportSheet"),
                                            .title = QStringLiteral("Import Project Configuration"),
                                            .width = Spacing::manifestImportSheetWidth,
                                            .inset = Spacing::manifestImportSheetInset,
                                            .spacing = Spacing::manifestImportSheetSpacing})
                              .column;
    layout->addWidget(secondaryText(
        QStringLiteral("Review the settings that will replace this site's current configuration."), this,
        false));
    layout->addWidget(changeGrid(m_manifest.changes(m_site), this), 1);
    layout->addWidget(secondaryText(
        m_manifest.network
            ? QStringLiteral(
                  "The listed network preferences apply only after this review. KIV checks hostname and "
                  "port conflicts and prepares a matching local certificate when HTTPS is enabled. Keys, "
                  "trust and service data are never imported from kiv.json.")
            : QStringLiteral(
                  "Local address, ports, certificates, favorites, debugging and service data stay as "
                  "configured. Runtime versions apply when the site next starts."),
        this, true));
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("manifestImportError"));
    layout->addWidget(m_error);

    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    m_progress = new BusyLine(this);
    buttonRow->addWidget(m_progress);
    auto *buttons = new QDialogButtonBox(this);
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_cancel->setObjectName(QStringLiteral("cancelManifest"));
    m_cancel->setAutoDefault(false);
    m_apply = buttons->addButton(QStringLiteral("Apply Configuration"), QDialogButtonBox::AcceptRole);
    m_apply->setObjectName(QStringLiteral("applyManifest"));
    m_apply->setDefault(true);
    buttonRow->addWidget(buttons);
    layout->addLayout(buttonRow);
    connect(m_cancel, &QPushButton::clicked, this, &ManifestImportSheet::reject);
    m_lock->addControls({m_cancel, m_apply});
    connect(m_apply, &QPushButton::clicked, this, [this] {
        if (!m_lock->isHeld()) {
            m_runner->launch(this, apply());
        }
    });
    resize(Spacing::manifestImportSheetWidth, 420);
}

QCoro::Task<> ManifestImportSheet::apply()
{
    QPointer<ManifestImportSheet> self(this);
    setApplying(true);
    Site reviewed;
    try {
        // Reviewed again: another change may have reached the registry since the pane's review.
        reviewed = ProjectManifestImport::reviewedSite(*m_sites, m_manifest, m_site);
    } catch (...) {
        m_error->setMessage(errorReply(std::current_exception()).sentence);
        setApplying(false);
        co_return;
    }
    const bool saved = co_await m_settings->reconfigureSite(reviewed, m_site, false);
    if (!self) {
        co_return;
    }
    if (saved) {
        m_state->record(QStringLiteral("Imported configuration for ") + m_manifest.name, false);
        setApplying(false);
        accept();
        co_return;
    }
    // The sentence belongs beside the review, not in the window's banner.
    m_error->setMessage(m_state->error());
    m_state->setError(std::nullopt);
    setApplying(false);
}

void ManifestImportSheet::setApplying(bool applying)
{
    m_lock->setHeld(applying);
    m_progress->setText(applying ? QStringLiteral("Applying changes…") : QString());
}

bool ManifestImportSheet::isApplying() const
{
    return m_lock->isHeld();
}

} // namespace kiv
