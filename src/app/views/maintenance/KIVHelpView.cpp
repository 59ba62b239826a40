#include "app/views/maintenance/KIVHelpView.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "app/support/BrandImage.h"
#include "app/support/KIVCard.h"
#include "app/support/PageHeading.h"
#include "app/support/ScrollingPage.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/views/maintenance/MigrationGuidesView.h"
#include "core/externaldb/adoption/ExternalDatabaseAdoptionStore.h"

namespace kiv {

namespace {

constexpr QSize defaultSize(650, 600);
constexpr QSize smallestSize(580, 500);
constexpr int itemSpacing = 24;

QWidget *card(const QString &title, const QString &text, QWidget *parent)
{
    auto *made = new KIVCard(title, parent);
    auto *label = plainLabel(text, made);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    made->addWidget(label);
    return made;
}

QPushButton *leadingButton(const QString &text, const QString &name, QWidget *parent, QVBoxLayout *layout)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    layout->addWidget(button, 0, Qt::AlignLeft);
    return button;
}

} // namespace

KIVHelpView::KIVHelpView(DatabasesSheetMaker makeDatabasesSheet, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_makeDatabasesSheet(std::move(makeDatabasesSheet))
{
    setObjectName(QStringLiteral("help"));
    setWindowTitle(QStringLiteral("KIV Help"));
    setAttribute(Qt::WA_QuitOnClose, false);
    setMinimumSize(smallestSize);
    resize(defaultSize);
    ScrollingPage *page = ScrollingPage::fill(
        this,
        {.spacing = itemSpacing, .vertical = Qt::ScrollBarAlwaysOn, .horizontal = Qt::ScrollBarAlwaysOff});
    page->setObjectName(QStringLiteral("helpScroll"));
    QWidget *content = page->content();
    QVBoxLayout *layout = page->column();
    auto *header = new QHBoxLayout;
    header->setSpacing(Spacing::rowStep);
    header->addWidget(new BrandImage(42, content), 0, Qt::AlignVCenter);
    header->addWidget(new PageHeading(QStringLiteral("Welcome to KIV."),
                                      QStringLiteral("Your local development workspace."), std::nullopt,
                                      content),
                      1, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addWidget(
        card(QStringLiteral("Start with a site"),
             QStringLiteral("Choose File → Add Site (Ctrl+N). Link an existing project, create a "
                            "Laravel app, or create a static site. Add a projects folder to discover "
                            "multiple projects at once. Start a site to open it on its own loopback "
                            "port."),
             content));
    layout->addWidget(
        card(QStringLiteral("Choose your runtimes"),
             QStringLiteral("The PHP, Node.js, and Bun tabs show installed and available versions. "
                            "Install only the runtimes you need and choose a default for each. PHP "
                            "and Node.js can also be selected in a stopped site’s environment. Set "
                            "up Terminal to use KIV’s selected versions; a project’s .bun-version "
                            "file selects its Bun version without changing Node.js."),
             content));
    layout->addWidget(
        card(QStringLiteral("Give your project a service"),
             QStringLiteral("Adding a service downloads its runtime if needed and starts an instance "
                            "with its own data and port. You can also connect to an existing "
                            "database server or copy its databases into KIV. KIV only stops "
                            "processes it started."),
             content));
    connect(leadingButton(QStringLiteral("Move from Sail or MAMP…"), QStringLiteral("helpMigrationGuides"),
                          content, layout),
            &QPushButton::clicked, this, &KIVHelpView::showMigrationGuides);
    connect(leadingButton(QStringLiteral("Bring Your Databases…"), QStringLiteral("helpDatabases"), content,
                          layout),
            &QPushButton::clicked, this, &KIVHelpView::showDatabases);
    layout->addWidget(
        card(QStringLiteral("Inspect and share"),
             QStringLiteral("Logs, SPX profiling, and Cloudflare sharing are ready when you need "
                            "them. Share a temporary link or use a subdomain on your own Cloudflare "
                            "domain. A local Mailpit inbox, PHP dumps and insights, and per-site "
                            "Xdebug debugging are there too."),
             content));
    layout->addWidget(
        card(QStringLiteral("Made for your desktop"),
             QStringLiteral("Use Ctrl+1–Ctrl+9 to move between workspace sections, Ctrl+, for "
                            "Settings, and Ctrl+R to refresh. KIV stays in the system tray when you "
                            "close its window. Quitting stops its local processes and public "
                            "tunnels; your data remains on disk."),
             content));
    layout->addStretch(1);
}

MigrationGuidesView *KIVHelpView::migrationGuides() const
{
    return m_guides;
}

QDialog *KIVHelpView::databases() const
{
    return m_databases;
}

void KIVHelpView::showMigrationGuides()
{
    if (m_guides || m_databases) {
        return;
    }
    // A new sheet each time, so it opens on its first guide again.
    m_guides = new MigrationGuidesView(this);
    m_guides->setAttribute(Qt::WA_DeleteOnClose);
    m_guides->open();
}

void KIVHelpView::showDatabases()
{
    if (m_guides || m_databases) {
        return;
    }
    m_databases = m_makeDatabasesSheet(this);
    m_databases->setAttribute(Qt::WA_DeleteOnClose);
    m_databases->open();
}

} // namespace kiv
