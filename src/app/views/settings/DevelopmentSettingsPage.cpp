#include "app/views/settings/DevelopmentSettingsPage.h"

#include <exception>
#include <optional>

#include <QBoxLayout>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>

#include "app/model/AppProjects.h"
#include "app/model/OperationRunner.h"
#include "app/support/ElidedLabel.h"
#include "app/support/ErrorLine.h"
#include "app/support/HomeRelativePath.h"
#include "app/support/LayoutRows.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "core/sites/SiteManager.h"

namespace kiv {

DevelopmentSettingsPage::DevelopmentSettingsPage(const SettingsWindow::Context &context, QWidget *parent)
    : QWidget(parent)
    , m_runner(context.runner)
    , m_projects(context.projects)
    , m_sites(context.sites)
{
    setObjectName(QStringLiteral("developmentSettingsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding,
                               Spacing::pagePadding);
    auto *section = new QGroupBox(QStringLiteral("Project Folders"), this);
    auto *column = new QVBoxLayout(section);
    column->addWidget(
        secondaryText(QStringLiteral("Projects in these folders are discovered and started when KIV opens, "
                                     "including new projects added while it’s running."),
                      section, false));
    // Every change here saves the site list: one this version may not change says so first.
    m_refusal = new ErrorLine(section);
    m_refusal->setObjectName(QStringLiteral("developmentRefusal"));
    column->addWidget(m_refusal);
    m_folders = new QVBoxLayout;
    column->addLayout(m_folders);
    column->addWidget(
        secondaryText(QStringLiteral("Turn this off to start sites individually. Running sites stay running. "
                                     "Sites you stop stay stopped until you start them again or reopen KIV."),
                      section, true));
    m_add = new QPushButton(QStringLiteral("Add Folder…"), section);
    m_add->setObjectName(QStringLiteral("addParkedFolder"));
    connect(m_add, &QPushButton::clicked, this, [this] { m_projects->chooseDirectory(true); });
    column->addWidget(m_add, 0, Qt::AlignLeft);
    layout->addWidget(section);
    layout->addStretch(1);
    connect(m_sites, &SiteManager::changed, this, &DevelopmentSettingsPage::scheduleRefresh);
    showFolders();
}

void DevelopmentSettingsPage::scheduleRefresh()
{
    // Never rebuilds a row inside the signal of that row's own control.
    if (!m_refreshScheduled) {
        m_refreshScheduled = true;
        QTimer::singleShot(0, this, [this] {
            m_refreshScheduled = false;
            showFolders();
        });
    }
}

void DevelopmentSettingsPage::showFolders()
{
    // Rows are kept per folder and only updated, so the control the user just pressed (and the
    // keyboard focus on it) survives the registry's change signal.
    const std::optional<QString> refusal = m_sites->changesRefusal();
    m_refusal->setMessage(refusal);
    m_add->setEnabled(!refusal);
    const QStringList folders = m_sites->parkedDirectories();
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (folders.contains(it->first)) {
            ++it;
            continue;
        }
        discardRow(it->second);
        it = m_rows.erase(it);
    }
    for (qsizetype index = 0; index < folders.size(); ++index) {
        const QString &folder = folders[index];
        auto found = m_rows.find(folder);
        if (found == m_rows.end()) {
            found = m_rows.emplace(folder, makeFolderRow(folder)).first;
        }
        QWidget *row = found->second;
        m_folders->removeWidget(row);
        m_folders->insertWidget(static_cast<int>(index), row);
        auto *automatic = row->findChild<QCheckBox *>(QStringLiteral("parkedFolderAutomatic"));
        const QSignalBlocker quiet(automatic);
        automatic->setChecked(m_sites->automaticallyStartsSites(folder));
        automatic->setEnabled(!refusal);
        row->findChild<QPushButton *>(QStringLiteral("parkedFolderRemove"))->setEnabled(!refusal);
    }
}

QWidget *DevelopmentSettingsPage::makeFolderRow(const QString &folder)
{
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("parkedFolder"));
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto *column = new QVBoxLayout;
    const QString shown = abbreviatedHome(folder);
    auto *path = new ElidedLabel(row);
    path->setObjectName(QStringLiteral("parkedFolderPath"));
    path->setFullText(shown);
    path->setHoverText(folder);
    column->addWidget(path);
    auto *automatic = new QCheckBox(QStringLiteral("Start automatically"), row);
    automatic->setObjectName(QStringLiteral("parkedFolderAutomatic"));
    automatic->setAccessibleName(QStringLiteral("Start sites in ") + shown +
                                 QStringLiteral(" automatically"));
    automatic->setChecked(m_sites->automaticallyStartsSites(folder));
    connect(automatic, &QCheckBox::toggled, this, [this, folder](bool enabled) {
        m_runner->launch(m_runner,
                         saveFolderChange(m_sites->setAutomaticallyStartsSitesInBackground(enabled, folder)));
    });
    column->addWidget(automatic);
    line->addLayout(column, 1);
    auto *remove = new QPushButton(QStringLiteral("Remove"), row);
    remove->setObjectName(QStringLiteral("parkedFolderRemove"));
    remove->setAccessibleName(QStringLiteral("Remove ") + shown);
    connect(remove, &QPushButton::clicked, this, [this, folder] {
        m_runner->launch(m_runner, saveFolderChange(m_sites->unparkInBackground(folder)));
    });
    line->addWidget(remove);
    return row;
}

QCoro::Task<> DevelopmentSettingsPage::saveFolderChange(QCoro::Task<> saving)
{
    const QPointer<DevelopmentSettingsPage> self(this);
    std::exception_ptr failure;
    try {
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    // A change the registry took back sends no change of its own, and the row still shows what
    // was asked for.
    if (self) {
        scheduleRefresh();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace kiv
