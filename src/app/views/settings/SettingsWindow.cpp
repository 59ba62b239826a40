#include "app/views/settings/SettingsWindow.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>

#include "BuildSettings.h"
#include "app/model/AppSelection.h"
#include "app/model/LoginItemManager.h"
#include "app/support/BrandImage.h"
#include "app/support/Divider.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/maintenance/UninstallKIVView.h"
#include "app/views/settings/DevelopmentSettingsPage.h"
#include "app/views/settings/GeneralSettingsPage.h"
#include "app/views/settings/LocalRoutingView.h"
#include "app/views/settings/ShortcutsSettingsView.h"
#include "app/views/settings/UpdatesSettingsPage.h"
#include "platform/defaults/UserDefaults.h"

namespace kiv {

namespace {

/// The About page's divider under the version line: about as wide as the texts around it.
constexpr int aboutDividerWidth = 260;

constexpr SettingsWindow::Page allPages[] = {
    SettingsWindow::Page::general, SettingsWindow::Page::development, SettingsWindow::Page::shortcuts,
    SettingsWindow::Page::updates, SettingsWindow::Page::network,     SettingsWindow::Page::about,
};

/// A settings page in a scroll area as wide as the window: it scrolls down, never sideways.
QScrollArea *scrolling(QWidget *page, const QString &title)
{
    auto *area = new QScrollArea;
    area->setObjectName(QStringLiteral("settingsScroll-") + title);
    area->setAccessibleName(title);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidget(page);
    return area;
}

bool isRelaunchSafe(SettingsWindow::Page page)
{
    return page == SettingsWindow::Page::general || page == SettingsWindow::Page::about;
}

QWidget *aboutPage(QWidget *parent)
{
    auto *page = new QWidget(parent);
    page->setObjectName(QStringLiteral("aboutSettingsPage"));
    auto *column = new QVBoxLayout(page);
    column->setSpacing(Spacing::groupStep);
    column->addStretch(1);
    auto *brand = new BrandImage(80, page);
    brand->setAccessibleName(QStringLiteral("KIV"));
    column->addWidget(brand, 0, Qt::AlignHCenter);
    auto *name = plainLabel(QStringLiteral("KIV"), page);
    QFont large = TextStyles::title(page->font());
    large.setPointSizeF(large.pointSizeF() * 1.6);
    large.setBold(true);
    name->setFont(large);
    column->addWidget(name, 0, Qt::AlignHCenter);
    auto *tagline = secondaryLine(QStringLiteral("A good place to build."), page, false);
    column->addWidget(tagline, 0, Qt::AlignHCenter);
    const QString version = QString::fromUtf8(BuildSettings::productVersion);
    const QString build = QString::fromUtf8(BuildSettings::buildNumber);
    auto *versionLine = plainLabel(QStringLiteral("Version %1 (%2)")
                                       .arg(version.isEmpty() ? QStringLiteral("0.1.0") : version,
                                            build.isEmpty() ? QStringLiteral("1") : build),
                                   page);
    versionLine->setObjectName(QStringLiteral("aboutVersion"));
    versionLine->setFont(TextStyles::caption(page->font()));
    TextStyles::makeSecondary(versionLine);
    column->addWidget(versionLine, 0, Qt::AlignHCenter);
    auto *divider = new Divider(page);
    divider->setFixedWidth(aboutDividerWidth);
    column->addWidget(divider, 0, Qt::AlignHCenter);
    auto *purpose = secondaryLine(QStringLiteral("Your local development environment."), page, false);
    column->addWidget(purpose, 0, Qt::AlignHCenter);
    auto *credit = plainLabel(QStringLiteral("Built with Qt, QCoro, OpenSSL and nlohmann/json."), page);
    credit->setFont(TextStyles::caption(page->font()));
    TextStyles::makeSecondary(credit);
    column->addWidget(credit, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return page;
}

} // namespace

SettingsWindow::SettingsWindow(Context context, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_context(context)
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Settings"));
    setAttribute(Qt::WA_QuitOnClose, false);
    // The opening size; the window grows with the user and every page scrolls, since a page's
    // content (a failed update check, many parked folders) can be taller than the window.
    resize(Spacing::settingsWindowWidth, Spacing::settingsWindowHeight);
    setMinimumSize(Spacing::settingsWindowWidth, Spacing::settingsWindowShortest);
    auto *escape = new QShortcut(QKeySequence::Cancel, this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *selector = new QHBoxLayout;
    selector->setContentsMargins(Spacing::groupStep, Spacing::sectionStep, Spacing::groupStep,
                                 Spacing::sectionStep);
    selector->setSpacing(0);
    selector->addStretch(1);
    m_pages = new QButtonGroup(this);
    m_pages->setExclusive(true);
    m_stack = new QStackedWidget(this);
    for (const Page page : allPages) {
        auto *button = new QToolButton(this);
        button->setText(title(page));
        button->setObjectName(QStringLiteral("settingsPage-") + title(page));
        button->setAccessibleName(title(page));
        button->setCheckable(true);
        m_pages->addButton(button, static_cast<int>(page));
        selector->addWidget(button);
        m_stack->addWidget(scrolling(makePage(page), title(page)));
    }
    selector->addStretch(1);
    connect(m_pages, &QButtonGroup::idClicked, this, [this](int id) { showPage(static_cast<Page>(id)); });
    layout->addLayout(selector);
    auto *divider = new Divider(this);
    layout->addWidget(divider);
    layout->addWidget(m_stack, 1);

    const std::optional<QVariant> stored = m_context.defaults->value(pageKey);
    Page first = Page::general;
    for (const Page page : allPages) {
        if (stored && stored->toString() == title(page)) {
            first = page;
        }
    }
    m_wasLocked = m_context.selection->workspaceConflict().requiresRelaunch;
    if (m_wasLocked && !isRelaunchSafe(first)) {
        first = Page::general;
    }
    showPage(first);
    followRelaunchLock();
    connect(m_context.selection, &AppSelection::changed, this, &SettingsWindow::followRelaunchLock);
    m_context.loginItem->refresh();
}

QString SettingsWindow::title(Page page)
{
    switch (page) {
    case Page::general:
        return QStringLiteral("General");
    case Page::development:
        return QStringLiteral("Development");
    case Page::shortcuts:
        return QStringLiteral("Shortcuts");
    case Page::updates:
        return QStringLiteral("Updates");
    case Page::network:
        return QStringLiteral("Network");
    case Page::about:
        return QStringLiteral("About");
    }
    return {};
}

SettingsWindow::Page SettingsWindow::page() const
{
    return static_cast<Page>(m_pages->checkedId());
}

void SettingsWindow::showPage(Page page)
{
    m_pages->button(static_cast<int>(page))->setChecked(true);
    m_stack->setCurrentIndex(static_cast<int>(page));
    m_context.defaults->setValue(pageKey, title(page));
}

void SettingsWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The user may have changed the autostart entry while the window was in the background.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        m_context.loginItem->refresh();
    }
}

QWidget *SettingsWindow::makePage(Page page)
{
    switch (page) {
    case Page::general: {
        auto *general = new GeneralSettingsPage(
            {
                .runner = m_context.runner,
                .viewState = m_context.viewState,
                .defaults = m_context.defaults,
                .loginItem = m_context.loginItem,
                .runtimes = m_context.runtimes,
                .selection = m_context.selection,
                .diagnostics = m_context.diagnostics,
            },
            m_stack);
        connect(general, &GeneralSettingsPage::uninstallRequested, this, &SettingsWindow::presentUninstall);
        return general;
    }
    case Page::development:
        return new DevelopmentSettingsPage(m_context, m_stack);
    case Page::updates:
        return new UpdatesSettingsPage(
            m_context,
            [this] {
                if (QWidget *mainWindow = parentWidget()) {
                    mainWindow->show();
                    mainWindow->raise();
                    mainWindow->activateWindow();
                }
            },
            m_stack);
    case Page::about:
        return aboutPage(m_stack);
    case Page::shortcuts:
        return new ShortcutsSettingsView(m_context.shortcuts, m_stack);
    case Page::network:
        return new LocalRoutingView(
            {
                .runner = m_context.runner,
                .viewState = m_context.viewState,
                .sites = m_context.sites,
                .localRouting = m_context.localRouting,
                .routing = m_context.routing,
            },
            m_stack);
    }
    Q_UNREACHABLE();
    return nullptr;
}

void SettingsWindow::followRelaunchLock()
{
    const bool locked = m_context.selection->workspaceConflict().requiresRelaunch;
    for (const Page page : allPages) {
        m_pages->button(static_cast<int>(page))->setEnabled(!locked || isRelaunchSafe(page));
    }
    // Only a change to locked moves the window; a lock already there when it opened does not.
    if (locked && !m_wasLocked) {
        showPage(Page::general);
        if (m_uninstall) {
            m_uninstall->done(QDialog::Rejected);
        }
    }
    m_wasLocked = locked;
}

void SettingsWindow::presentUninstall()
{
    if (m_uninstall) {
        return;
    }
    m_uninstall = new UninstallKIVView(*m_context.uninstaller, this);
    m_uninstall->setAttribute(Qt::WA_DeleteOnClose);
    m_uninstall->open();
}

} // namespace kiv
