#include "app/views/settings/GeneralSettingsPage.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QUrl>

#include "app/model/AppDiagnostics.h"
#include "app/model/AppSelection.h"
#include "app/model/AppViewState.h"
#include "app/model/LoginItemManager.h"
#include "app/model/OperationRunner.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/HomeRelativePath.h"
#include "app/support/MessageBoxes.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "core/foundation/EnvironmentMap.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVCommandPaths.h"
#include "core/foundation/KIVPaths.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/terminal/ProjectTerminal.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

bool isInstalled(ProjectTerminal terminal)
{
    const std::optional<QString> program = ProjectTerminals::program(terminal);
    return program && KIVPaths::executable(*program);
}

/// Tinkerwell installs its own program on Linux; without it the address has no handler.
bool isTinkerwellInstalled()
{
    return KIVPaths::executable(QStringLiteral("tinkerwell")).has_value();
}

} // namespace

GeneralSettingsPage::GeneralSettingsPage(Context context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
{
    setObjectName(QStringLiteral("generalSettingsPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding,
                               Spacing::pagePadding);
    layout->setSpacing(Spacing::stackSpacing);
    layout->addWidget(makeGeneralSection());
    layout->addWidget(makeStorageSection());
    layout->addStretch(1);
    connect(m_context.loginItem, &LoginItemManager::changed, this, &GeneralSettingsPage::showLoginItem);
    showLoginItem();
}

QString GeneralSettingsPage::dataFolderText(const QString &commandRoot, const QString &home)
{
    return homeRelativePath(commandRoot, home);
}

QComboBox *GeneralSettingsPage::makeChoice(const QString &name, const QString &label, const QString &key,
                                           const QString &fallback,
                                           const QList<std::pair<QString, QString>> &entries)
{
    auto *choice = new QComboBox(this);
    choice->setObjectName(name);
    choice->setAccessibleName(label);
    for (const auto &[title, value] : entries) {
        choice->addItem(title, value);
    }
    const std::optional<QVariant> stored = m_context.defaults->value(key);
    const int index = choice->findData(stored ? stored->toString() : fallback);
    choice->setCurrentIndex(index >= 0 ? index : choice->findData(fallback));
    connect(choice, &QComboBox::activated, this, [this, choice, key](int chosen) {
        m_context.viewState->setPreference(key, choice->itemData(chosen).toString());
    });
    return choice;
}

QWidget *GeneralSettingsPage::makeGeneralSection()
{
    auto *section = new QGroupBox(QStringLiteral("General"), this);
    auto *form = new QFormLayout(section);
    form->addRow(QStringLiteral("Appearance"),
                 makeChoice(QStringLiteral("appearance"), QStringLiteral("Appearance"),
                            QStringLiteral("appearance"), QStringLiteral("system"),
                            {{QStringLiteral("System"), QStringLiteral("system")},
                             {QStringLiteral("Light"), QStringLiteral("light")},
                             {QStringLiteral("Dark"), QStringLiteral("dark")}}));
    // The stored value "Xcode" stays the default the sibling product shares; on Linux it opens
    // the folder in the file manager.
    form->addRow(QStringLiteral("Open projects in"),
                 makeChoice(QStringLiteral("editor"), QStringLiteral("Open projects in"),
                            QStringLiteral("editor"), QStringLiteral("Xcode"),
                            {{QStringLiteral("File Manager"), QStringLiteral("Xcode")},
                             {QStringLiteral("Visual Studio Code"), QStringLiteral("Visual Studio Code")},
                             {QStringLiteral("Cursor"), QStringLiteral("Cursor")},
                             {QStringLiteral("Zed"), QStringLiteral("Zed")},
                             {QStringLiteral("PhpStorm"), QStringLiteral("PhpStorm")}}));
    QList<std::pair<QString, QString>> terminals;
    for (const ProjectTerminal terminal : ProjectTerminals::allCases) {
        const QString raw = ProjectTerminals::rawValue(terminal);
        terminals.append({isInstalled(terminal) ? raw : raw + QStringLiteral(" · Not installed"), raw});
    }
    QComboBox *terminal =
        makeChoice(QStringLiteral("terminalApplication"), QStringLiteral("Terminal"),
                   QStringLiteral("terminalApplication"), QStringLiteral("Terminal"), terminals);
    auto *terminalItems = qobject_cast<QStandardItemModel *>(terminal->model());
    for (std::size_t index = 0; index < ProjectTerminals::allCases.size(); ++index) {
        // A stored choice of a missing terminal still shows; it just cannot be chosen again.
        terminalItems->item(static_cast<int>(index))
            ->setEnabled(isInstalled(ProjectTerminals::allCases[index]));
    }
    form->addRow(QStringLiteral("Terminal"), terminal);
    const bool tinkerwell = isTinkerwellInstalled();
    QComboBox *tinker =
        makeChoice(QStringLiteral("tinkerApplication"), QStringLiteral("Tinker"),
                   QStringLiteral("tinkerApplication"), QStringLiteral("Terminal"),
                   {{QStringLiteral("Selected terminal"), QStringLiteral("Terminal")},
                    {tinkerwell ? QStringLiteral("Tinkerwell") : QStringLiteral("Tinkerwell · Not installed"),
                     QStringLiteral("Tinkerwell")}});
    qobject_cast<QStandardItemModel *>(tinker->model())->item(1)->setEnabled(tinkerwell);
    form->addRow(QStringLiteral("Tinker"), tinker);

    auto *tray = new QCheckBox(QStringLiteral("Show KIV in the system tray"), section);
    tray->setObjectName(QStringLiteral("showMenuBar"));
    tray->setAccessibleName(tray->text());
    const std::optional<QVariant> shown = m_context.defaults->value(QStringLiteral("showMenuBar"));
    tray->setChecked(!shown || UserDefaults::isBooleanTrue(*shown));
    connect(tray, &QCheckBox::toggled, this,
            [this](bool on) { m_context.viewState->setPreference(QStringLiteral("showMenuBar"), on); });
    form->addRow(tray);

    m_login = new QCheckBox(QStringLiteral("Open KIV at login"), section);
    m_login->setObjectName(QStringLiteral("openAtLogin"));
    m_login->setAccessibleName(m_login->text());
    connect(m_login, &QCheckBox::toggled, this, &GeneralSettingsPage::switchLoginItem);
    form->addRow(m_login);

    m_legacyReview = new QWidget(section);
    m_legacyReview->setObjectName(QStringLiteral("legacyLoginReview"));
    auto *review = new QVBoxLayout(m_legacyReview);
    review->setContentsMargins(0, 0, 0, 0);
    review->addWidget(
        secondaryText(QStringLiteral("Marlo was set to open at login. Turn Marlo off in your desktop’s "
                                     "autostart settings before enabling KIV so both apps don’t manage "
                                     "the same data."),
                      m_legacyReview, true));
    auto *reviewButtons = new QHBoxLayout;
    auto *openFolder = new QPushButton(QStringLiteral("Open Autostart Folder…"), m_legacyReview);
    openFolder->setObjectName(QStringLiteral("openLoginItems"));
    connect(openFolder, &QPushButton::clicked, this,
            [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(m_context.loginItem->entryFolder())); });
    reviewButtons->addWidget(openFolder);
    auto *confirmed = new QPushButton(QStringLiteral("Enable KIV After Switching…"), m_legacyReview);
    confirmed->setObjectName(QStringLiteral("enableAfterSwitching"));
    connect(confirmed, &QPushButton::clicked, this, &GeneralSettingsPage::confirmLoginSwitchOver);
    reviewButtons->addWidget(confirmed);
    reviewButtons->addStretch(1);
    review->addLayout(reviewButtons);
    form->addRow(m_legacyReview);
    m_loginError = new ErrorLine(section);
    m_loginError->setObjectName(QStringLiteral("loginItemError"));
    form->addRow(m_loginError);
    return section;
}

QWidget *GeneralSettingsPage::makeStorageSection()
{
    auto *section = new QGroupBox(QStringLiteral("Storage"), this);
    auto *form = new QFormLayout(section);
    const QString root = m_context.runtimes->root().path();
    auto *folder = plainLabel(
        dataFolderText(KIVCommandPaths::root(root, QDir::homePath(), currentEnvironment()), QDir::homePath()),
        section);
    folder->setObjectName(QStringLiteral("dataFolder"));
    folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("KIV data"), folder);
    auto *show = new QPushButton(QStringLiteral("Show in File Manager"), section);
    show->setObjectName(QStringLiteral("showDataFolder"));
    connect(show, &QPushButton::clicked, this, &GeneralSettingsPage::showDataFolder);
    auto *showRow = new QHBoxLayout;
    showRow->addWidget(show);
    showRow->addStretch(1);
    form->addRow(showRow);
    auto *exportButton = new QPushButton(QStringLiteral("Export Diagnostics…"), section);
    exportButton->setObjectName(QStringLiteral("exportDiagnostics"));
    connect(exportButton, &QPushButton::clicked, this, &GeneralSettingsPage::exportDiagnostics);
    m_uninstall = new QPushButton(QStringLiteral("Uninstall KIV…"), section);
    m_uninstall->setObjectName(QStringLiteral("uninstallKIV"));
    connect(m_uninstall, &QPushButton::clicked, this, &GeneralSettingsPage::uninstallRequested);
    auto *maintenanceRow = new QHBoxLayout;
    maintenanceRow->addWidget(exportButton);
    maintenanceRow->addStretch(1);
    maintenanceRow->addWidget(m_uninstall);
    form->addRow(maintenanceRow);
    followRelaunchLock();
    connect(m_context.selection, &AppSelection::changed, this, &GeneralSettingsPage::followRelaunchLock);
    form->addRow(
        secondaryText(QStringLiteral("Quitting KIV stops the processes it started. Your projects and service "
                                     "data stay on disk."),
                      section, true));
    return section;
}

void GeneralSettingsPage::showLoginItem()
{
    const LoginItemManager &login = *m_context.loginItem;
    {
        const QSignalBlocker quiet(m_login);
        m_login->setChecked(login.status() == LoginItemManager::Status::enabled);
    }
    m_login->setEnabled(!login.requiresLegacyLoginReview());
    m_legacyReview->setVisible(login.requiresLegacyLoginReview());
    m_loginError->setMessage(login.error());
}

void GeneralSettingsPage::switchLoginItem(bool enabled)
{
    LoginItemManager &login = *m_context.loginItem;
    if (enabled && login.requiresLegacyLoginReview()) {
        login.setError(QStringLiteral("Disable Marlo at login, then confirm below before enabling KIV."));
    } else {
        login.applyEnabled(enabled);
    }
    // The toggle shows what the desktop's autostart entry says, not what was clicked.
    showLoginItem();
}

void GeneralSettingsPage::confirmLoginSwitchOver()
{
    const Confirmation question{
        .title = QStringLiteral("Is Marlo disabled at login?"),
        .text = QStringLiteral(
            "Confirm that Marlo no longer opens at login in your desktop’s autostart settings. "
            "KIV will then register its own login item."),
        .confirm = QStringLiteral("Marlo Is Disabled — Enable KIV"),
        .cancel = QStringLiteral("Cancel"),
    };
    const QPointer<GeneralSettingsPage> self(this);
    MessageBoxes::confirm(this, question, [self](bool confirmed) {
        if (!self || !confirmed) {
            return;
        }
        LoginItemManager &login = *self->m_context.loginItem;
        login.applyEnabled(true);
        if (!login.error()) {
            login.clearLegacyLoginReview();
        }
        login.refresh();
    });
}

void GeneralSettingsPage::showDataFolder()
{
    QString folder;
    try {
        folder = KIVCommandPaths::prepare(m_context.runtimes->root().path(), QDir::homePath(),
                                          currentEnvironment());
    } catch (...) {
        m_context.runner->setError(errorReply(std::current_exception()).sentence);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        m_context.runner->setError(
            QStringLiteral("No application opened %1. Check the desktop's default applications.")
                .arg(folder));
    }
}

void GeneralSettingsPage::exportDiagnostics()
{
    const FileRequest request{
        .kind = FileRequest::Kind::saveFile,
        .prompt = QStringLiteral("Save"),
        .title = QStringLiteral("Export Diagnostics"),
        .message = QStringLiteral("Includes versions, feature status and counts. Project names, paths, "
                                  "credentials, logs and database contents are excluded."),
        .filter = QStringLiteral("JSON files (*.json)"),
        .suggestedName = QStringLiteral("KIV-Diagnostics.json"),
    };
    const QPointer<GeneralSettingsPage> self(this);
    FileDialogs::choose(this, request, [self](std::optional<QString> path) {
        if (self && path && !path->isEmpty()) {
            self->writeDiagnostics(*path);
        }
    });
}

void GeneralSettingsPage::writeDiagnostics(const QString &path)
{
    try {
        m_context.diagnostics->write(path);
    } catch (...) {
        m_context.runner->setError(errorReply(std::current_exception()).sentence);
        return;
    }
    m_context.runner->record(QStringLiteral("Exported diagnostics"), false);
}

void GeneralSettingsPage::followRelaunchLock()
{
    // Uninstalling would stop and remove what the sibling product is using right now.
    m_uninstall->setEnabled(!m_context.selection->workspaceConflict().requiresRelaunch);
}

} // namespace kiv
