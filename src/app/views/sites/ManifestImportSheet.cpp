#include "app/views/sites/ManifestImportSheet.h"

#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include "app/model/AppModel.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/Spacing.h"
#include "core/foundation/ErrorReply.h"
#include "core/projects/ProjectManifestChange.h"
#include "core/projects/ProjectManifestImport.h"

namespace kiv {

ManifestImportSheet::ManifestImportSheet(AppModel *model, Site site, ProjectManifest manifest,
                                         QWidget *parent)
    : QDialog(parent)
    , m_model(model)
    , m_site(std::move(site))
    , m_manifest(std::move(manifest))
{
    setObjectName(QStringLiteral("manifestImportSheet"));
    setWindowTitle(QStringLiteral("Review Configuration"));
    setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding,
                               Spacing::pagePadding);
    layout->addWidget(new PageHeading(
        QStringLiteral("Review Configuration"),
        QStringLiteral("These settings of “%1” change when you apply the file.").arg(m_site.name),
        QStringLiteral("square.and.arrow.down"), this));
    const std::vector<ProjectManifestChange> changes = m_manifest.changes(m_site);
    auto *table = new QTableWidget(static_cast<int>(changes.size()), 3, this);
    table->setObjectName(QStringLiteral("manifestChanges"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("Setting"), QStringLiteral("Current"), QStringLiteral("Proposed")});
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    for (int row = 0; row < static_cast<int>(changes.size()); ++row) {
        const ProjectManifestChange &change = changes[static_cast<std::size_t>(row)];
        table->setItem(row, 0, new QTableWidgetItem(change.field));
        table->setItem(row, 1, new QTableWidgetItem(change.current));
        table->setItem(row, 2, new QTableWidgetItem(change.proposed));
    }
    table->resizeColumnsToContents();
    layout->addWidget(table, 1);
    m_error = new ErrorLine(this);
    layout->addWidget(m_error);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_apply = buttons->addButton(QStringLiteral("Apply Changes"), QDialogButtonBox::AcceptRole);
    m_apply->setObjectName(QStringLiteral("applyManifest"));
    m_apply->setDefault(true);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_apply, &QPushButton::clicked, this, [this] { QCoro::connect(apply(), this, [] {}); });
    layout->addWidget(buttons);
    resize(560, 360);
}

QCoro::Task<> ManifestImportSheet::apply()
{
    QPointer<ManifestImportSheet> self(this);
    m_error->setMessage(std::nullopt);
    Site reviewed;
    try {
        // Reviewed again against the site as it is stored now.
        reviewed = ProjectManifestImport::reviewedSite(m_model->sites(), m_manifest, m_site);
    } catch (...) {
        m_error->setMessage(errorReply(std::current_exception()).sentence);
        co_return;
    }
    m_apply->setEnabled(false);
    const bool saved = co_await m_model->reconfigureSite(reviewed, m_site, false);
    if (!self) {
        co_return;
    }
    if (saved) {
        accept();
        co_return;
    }
    m_apply->setEnabled(true);
    m_error->setMessage(m_model->error());
}

} // namespace kiv
