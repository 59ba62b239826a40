#include "app/views/runtimes/RuntimeLineControls.h"

#include <QBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/runtimes/InstalledLabel.h"
#include "app/views/runtimes/RuntimeActions.h"
#include "app/views/runtimes/RuntimeDownloadControl.h"
#include "core/runtimes/RuntimeManager.h"

namespace kiv {

namespace {

QString offerTitle(const RuntimeRelease &release)
{
    if (!release.isUpdate) {
        return QStringLiteral("Install");
    }
    if (release.updateFromVersion == release.version) {
        return QStringLiteral("Update Build");
    }
    return QStringLiteral("Update to %1").arg(release.version);
}

QCoro::Task<> openConfigurationOf(QPointer<RuntimeManager> runtimes, QPointer<AppViewState> state,
                                  RuntimeInstallation installation)
{
    const std::optional<QString> file = co_await runtimes->phpConfiguration(installation);
    if (!runtimes || !state) {
        co_return;
    }
    if (!file) {
        state->setError(QStringLiteral("This PHP installation does not have a loaded php.ini file."));
        co_return;
    }
    RuntimeActions::openWithDefaultApplication(state, *file);
}

QCoro::Task<> makeDefaultIn(AppRuntimeChanges *changes, RuntimeInstallation installation)
{
    // The workflow reports a failure itself; the sentence it also returns is for callers that show
    // it in place.
    co_await changes->makeDefault(std::move(installation));
}

} // namespace

RuntimeLineControls::RuntimeLineControls(const RuntimesContext &context, RuntimeVersionLine line,
                                         SettingsRequest settings, QWidget *parent)
    : QWidget(parent)
    , m_runner(context.runner)
    , m_runtimes(context.runtimes)
    , m_changes(context.changes)
    , m_state(context.viewState)
    , m_line(std::move(line))
    , m_settings(std::move(settings))
{
    setObjectName(QStringLiteral("lineControls-") + m_line.id());
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::rowStep);
    const RuntimeInstallation *primary = m_line.primaryInstallation();
    if (m_line.availableRelease) {
        m_download = new RuntimeDownloadControl(context, *m_line.availableRelease,
                                                offerTitle(*m_line.availableRelease), this);
        layout->addWidget(m_download);
    } else if (primary) {
        layout->addWidget(new InstalledLabel(this));
    }
    layout->addStretch(1);
    if (primary) {
        addDefaultState(layout, *primary);
        if (m_line.family == RuntimeFamily::php) {
            auto *settingsButton = new QToolButton(this);
            settingsButton->setObjectName(QStringLiteral("settingsButton"));
            settingsButton->setIcon(Symbols::icon(QStringLiteral("gearshape")));
            settingsButton->setAccessibleName(QStringLiteral("PHP %1 settings").arg(primary->version));
            settingsButton->setToolTip(
                QStringLiteral("PHP %1 settings and extensions").arg(primary->version));
            const RuntimeInstallation installation = *primary;
            connect(settingsButton, &QToolButton::clicked, this,
                    [this, installation] { m_settings(installation); });
            layout->addWidget(settingsButton);
        }
        layout->addWidget(makeMenu());
    }
    refresh();
}

void RuntimeLineControls::addDefaultState(QHBoxLayout *layout, const RuntimeInstallation &primary)
{
    if (primary.isDefault) {
        auto *label = secondaryLine(QStringLiteral("Default"), this);
        label->setObjectName(QStringLiteral("defaultLabel"));
        layout->addWidget(label);
        return;
    }
    const RuntimeInstallation *lineDefault = m_line.defaultInstallation();
    const QString family = title(m_line.family);
    m_defaultButton =
        new QPushButton(lineDefault ? QStringLiteral("Use Latest") : QStringLiteral("Make Default"), this);
    m_defaultButton->setObjectName(QStringLiteral("defaultButton"));
    m_defaultButton->setToolTip(
        lineDefault
            ? QStringLiteral("Your default is %1. Switch to %2.").arg(lineDefault->version, primary.version)
            : QStringLiteral("Use %1 %2 by default.").arg(family, primary.version));
    m_defaultButton->setAccessibleName(QStringLiteral("Make %1 %2 default").arg(family, primary.version));
    const RuntimeInstallation installation = primary;
    connect(m_defaultButton, &QPushButton::clicked, this,
            [this, installation] { makeDefault(installation); });
    layout->addWidget(m_defaultButton);
}

QToolButton *RuntimeLineControls::makeMenu()
{
    auto *button = new QToolButton(this);
    button->setObjectName(QStringLiteral("lineMenu"));
    button->setText(QStringLiteral("…"));
    button->setIcon(Symbols::icon(QStringLiteral("ellipsis")));
    button->setPopupMode(QToolButton::InstantPopup);
    TextStyles::hideMenuIndicator(button);
    const QString family = title(m_line.family);
    button->setAccessibleName(QStringLiteral("%1 %2 actions").arg(family, m_line.lineLabel));
    button->setToolTip(QStringLiteral("Manage %1 %2 and previous versions").arg(family, m_line.lineLabel));
    auto *menu = new QMenu(button);
    menu->setObjectName(QStringLiteral("lineActions"));
    addInstallationActions(menu, *m_line.primaryInstallation());
    const std::vector<RuntimeInstallation> older = m_line.olderInstallations();
    if (!older.empty()) {
        menu->addSeparator();
        QMenu *previous = menu->addMenu(QStringLiteral("Previous Versions (%1)").arg(older.size()));
        previous->setObjectName(QStringLiteral("previousVersions"));
        for (const RuntimeInstallation &installation : older) {
            QMenu *submenu = previous->addMenu(
                installation.version + (installation.isDefault ? QStringLiteral(" · Default") : QString()));
            submenu->setObjectName(installation.id());
            addInstallationActions(submenu, installation);
        }
    }
    button->setMenu(menu);
    return button;
}

void RuntimeLineControls::addInstallationActions(QMenu *menu, const RuntimeInstallation &installation)
{
    if (!installation.isDefault) {
        QAction *useDefault = menu->addAction(QStringLiteral("Use %1 as Default").arg(installation.version),
                                              this, [this, installation] { makeDefault(installation); });
        useDefault->setObjectName(QStringLiteral("useAsDefault"));
        m_changeActions.push_back(useDefault);
    }
    if (m_line.family == RuntimeFamily::php) {
        menu->addAction(QStringLiteral("Settings and Extensions…"), this,
                        [this, installation] { m_settings(installation); })
            ->setObjectName(QStringLiteral("settingsAndExtensions"));
        menu->addAction(QStringLiteral("Open php.ini"), this,
                        [this, installation] { openConfiguration(installation); })
            ->setObjectName(QStringLiteral("openPHPIni"));
    }
    menu->addAction(QStringLiteral("Show in File Manager"), this,
                    [this, installation] {
                        RuntimeActions::revealInFileManager(m_state, installation.executablePath);
                    })
        ->setObjectName(QStringLiteral("showInFileManager"));
    menu->addSeparator();
    QAction *remove = menu->addAction(QStringLiteral("Uninstall %1…").arg(installation.version), this,
                                      [this, installation] { uninstall(installation); });
    remove->setObjectName(QStringLiteral("uninstall"));
    if (installation.isDefault) {
        // The default is never removed: the family would be left without one.
        remove->setEnabled(false);
    } else {
        m_changeActions.push_back(remove);
    }
}

void RuntimeLineControls::refresh()
{
    const bool busy = m_changes->isOperationInProgress();
    if (m_defaultButton) {
        m_defaultButton->setEnabled(!busy);
    }
    for (QAction *action : m_changeActions) {
        action->setEnabled(!busy);
    }
    if (m_download) {
        m_download->refresh();
    }
}

void RuntimeLineControls::makeDefault(const RuntimeInstallation &installation)
{
    m_runner->launch(m_changes, makeDefaultIn(m_changes, installation));
}

void RuntimeLineControls::uninstall(const RuntimeInstallation &installation)
{
    m_runner->launch(m_changes, m_changes->uninstall(installation));
}

void RuntimeLineControls::openConfiguration(const RuntimeInstallation &installation)
{
    m_runner->launch(m_changes, openConfigurationOf(m_runtimes.get(), m_state.get(), installation));
}

} // namespace kiv
