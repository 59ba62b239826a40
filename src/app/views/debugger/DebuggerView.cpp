#include "app/views/debugger/DebuggerView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/model/AppProfiling.h"
#include "app/model/AppRuntimeChanges.h"
#include "app/model/AppSiteSettings.h"
#include "app/model/BackgroundTask.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/CopyButton.h"
#include "app/support/DetailRow.h"
#include "app/support/Divider.h"
#include "app/support/ElidedLabel.h"
#include "app/support/ErrorLine.h"
#include "app/support/FileDialogs.h"
#include "app/support/KIVCard.h"
#include "app/support/LinkLabel.h"
#include "app/support/PhpTargetPicker.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/StatusBadge.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/debugger/DebuggerCapturesCard.h"
#include "app/views/debugger/DebuggerPageTargets.h"
#include "app/views/debugger/XdebugConfigurationGroup.h"
#include "app/views/sites/SiteActions.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/profiling/InspectorXdebug.h"
#include "core/routing/LocalRoutingManager.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

const QString xdebugDocumentation = QStringLiteral("https://xdebug.org");

QFrame *debuggerDivider(QWidget *parent)
{
    auto *line = new Divider(parent);
    return line;
}

struct SiteSwitchNames
{
    QString badge;
    QString toggle;
    QString trigger;
    QString triggerText;
};

struct SiteSwitchRow
{
    QHBoxLayout *row = nullptr;
    StatusBadge *badge = nullptr;
    QPushButton *toggle = nullptr;
    QPushButton *trigger = nullptr;
};

/// A site's feature state, its on/off button and the link that opens the site with the feature's trigger.
SiteSwitchRow siteSwitchRow(QWidget *parent, const SiteSwitchNames &names)
{
    SiteSwitchRow made{.row = new QHBoxLayout};
    made.badge = new StatusBadge(QString(), false, parent);
    made.badge->setObjectName(names.badge);
    made.toggle = new QPushButton(parent);
    made.toggle->setObjectName(names.toggle);
    made.trigger =
        new QPushButton(Symbols::icon(QStringLiteral("arrow.up.right.square")), names.triggerText, parent);
    made.trigger->setObjectName(names.trigger);
    made.row->addWidget(made.badge);
    made.row->addStretch();
    made.row->addWidget(made.toggle);
    made.row->addWidget(made.trigger);
    return made;
}

} // namespace

DebuggerView::DebuggerView(DebuggerPageContext context, QWidget *parent)
    : QWidget(parent)
    , m_context(context)
    , m_xdebug(context.profiling->xdebug())
    , m_page(new PHPExtensionPage(
          *this, m_context,
          {.extension = QStringLiteral("Xdebug"),
           .prefix = QStringLiteral("xdebug"),
           .pageName = QStringLiteral("debuggerPage"),
           .errorName = QStringLiteral("debuggerError"),
           .title = QStringLiteral("Xdebug"),
           .subtitle = QStringLiteral("Debug a site, capture a request, and find where its time goes."),
           .symbol = QStringLiteral("ladybug"),
           .importSymbol = QStringLiteral("puzzlepiece.extension"),
           .fallback = DebuggerPageTargets::RuntimeFallback::defaultOrFirstInstalled,
           .installation = context.profiling->xdebugInstallation()}))
    , m_pageTask(std::make_unique<BackgroundTask>())
{
    QWidget *content = m_page->content();
    QVBoxLayout *stack = m_page->column();
    stack->addWidget(makeRuntimeCard(content));
    stack->addWidget(makeXdebugCard(content));
    stack->addWidget(makeProfilingCard(content));
    m_captures = new DebuggerCapturesCard(m_context, content);
    stack->addWidget(m_captures);
    stack->addStretch();

    connectSiteActions();
    connect(&m_page->picker(), &PhpTargetPicker::chosen, this, &DebuggerView::refresh);
    connect(m_captures, &DebuggerCapturesCard::errorReported, this,
            [this](const std::optional<QString> &message) { m_page->setError(message); });
    connect(m_captures, &DebuggerCapturesCard::followingChanged, this, [this] { refresh(); });
    connect(m_context.sites, &SiteManager::changed, this, [this] { refresh(); });
    connect(m_context.runtimes, &RuntimeManager::changed, this, [this] { refresh(); });
    connect(m_context.runtimeChanges, &AppRuntimeChanges::changed, this, [this] { refresh(); });
    connect(m_xdebug, &InspectorXdebug::changed, this, [this] { refresh(); });
    refresh();
}

QWidget *DebuggerView::makeRuntimeCard(QWidget *parent)
{
    auto *card = new KIVCard(QStringLiteral("PHP runtime"), parent);
    QComboBox *runtimePicker =
        m_page->makeRuntimePicker(QStringLiteral("debuggerRuntime"), QStringLiteral("Runtime"), card);
    QHBoxLayout *runtimeRow = labelledRow(QStringLiteral("Runtime"), runtimePicker, card);
    m_inspectButton =
        new QPushButton(Symbols::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Inspect"), card);
    m_inspectButton->setObjectName(QStringLiteral("inspectRuntime"));
    runtimeRow->addWidget(m_inspectButton);
    card->addLayout(runtimeRow);
    m_inspecting = new BusyLine(card);
    m_inspecting->setObjectName(QStringLiteral("inspectingRuntime"));
    card->addWidget(m_inspecting);
    card->addWidget(makeInspectionBlock(card));
    m_runtimeNote = secondaryText(QString(), card, false);
    m_runtimeNote->setObjectName(QStringLiteral("runtimeNote"));
    card->addWidget(m_runtimeNote);
    return card;
}

QWidget *DebuggerView::makeXdebugCard(QWidget *parent)
{
    auto *card = new KIVCard(QStringLiteral("Xdebug"), parent);
    card->addWidget(makeInstallationBlock(card));
    m_siteBlock = new QWidget(card);
    auto *siteColumn = new QVBoxLayout(m_siteBlock);
    siteColumn->setContentsMargins(0, 0, 0, 0);
    siteColumn->addWidget(debuggerDivider(m_siteBlock));
    m_debugSitePicker = m_page->picker().makeSitePicker(QStringLiteral("debugSitePicker"), m_siteBlock);
    siteColumn->addLayout(labelledRow(QStringLiteral("Site"), m_debugSitePicker, m_siteBlock));
    const SiteSwitchRow debug =
        siteSwitchRow(m_siteBlock, {.badge = QStringLiteral("debugBadge"),
                                    .toggle = QStringLiteral("debugToggle"),
                                    .trigger = QStringLiteral("debugTrigger"),
                                    .triggerText = QStringLiteral("Open with Debug Trigger")});
    m_debugBadge = debug.badge;
    m_debugToggle = debug.toggle;
    m_debugTrigger = debug.trigger;
    siteColumn->addLayout(debug.row);
    m_debugRefusal = new ErrorLine(m_siteBlock);
    m_debugRefusal->setObjectName(QStringLiteral("debugRefusal"));
    siteColumn->addWidget(m_debugRefusal);
    m_debugNote = secondaryText(QString(), m_siteBlock, true);
    siteColumn->addWidget(m_debugNote);
    siteColumn->addWidget(makeAutomaticBlock(m_siteBlock));
    card->addWidget(m_siteBlock);
    m_configuration = new XdebugConfigurationGroup(card);
    card->addWidget(m_configuration);
    connect(m_configuration, &XdebugConfigurationGroup::failed, this,
            [this](const QString &message) { m_page->setError(message); });
    return card;
}

QWidget *DebuggerView::makeProfilingCard(QWidget *parent)
{
    auto *card = new KIVCard(QStringLiteral("Web profiling"), parent);
    card->addWidget(secondaryText(
        QStringLiteral(
            "Capture the work behind a page. Enable profiling for this site, open a request with the "
            "trigger, then inspect its functions below."),
        card, false));
    m_noSiteText =
        secondaryText(QStringLiteral("Add a PHP or Laravel site to capture web requests."), card, false);
    m_noSiteText->setObjectName(QStringLiteral("noProfilingSite"));
    card->addWidget(m_noSiteText);
    m_profilingBlock = new QWidget(card);
    auto *profileColumn = new QVBoxLayout(m_profilingBlock);
    profileColumn->setContentsMargins(0, 0, 0, 0);
    m_profileSitePicker =
        m_page->picker().makeSitePicker(QStringLiteral("profileSitePicker"), m_profilingBlock);
    profileColumn->addLayout(labelledRow(QStringLiteral("Site"), m_profileSitePicker, m_profilingBlock));
    const SiteSwitchRow profile =
        siteSwitchRow(m_profilingBlock, {.badge = QStringLiteral("profileBadge"),
                                         .toggle = QStringLiteral("profileToggle"),
                                         .trigger = QStringLiteral("profileRequest"),
                                         .triggerText = QStringLiteral("Open Profile Request")});
    m_profileBadge = profile.badge;
    m_profileToggle = profile.toggle;
    m_profileRequest = profile.trigger;
    profileColumn->addLayout(profile.row);
    m_profileRefusal = new ErrorLine(m_profilingBlock);
    m_profileRefusal->setObjectName(QStringLiteral("profileRefusal"));
    profileColumn->addWidget(m_profileRefusal);
    m_profileNote = secondaryText(QString(), m_profilingBlock, true);
    m_profileNote->setObjectName(QStringLiteral("profileNote"));
    profileColumn->addWidget(m_profileNote);
    profileColumn->addLayout(makeCaptureFolderRow(m_profilingBlock));
    card->addWidget(m_profilingBlock);
    return card;
}

QHBoxLayout *DebuggerView::makeCaptureFolderRow(QWidget *parent)
{
    auto *row = new QHBoxLayout;
    m_showSiteCaptures = new QPushButton(QStringLiteral("Show Site Captures"), parent);
    m_showSiteCaptures->setObjectName(QStringLiteral("showSiteCaptures"));
    m_showCaptureFolder = new QPushButton(Symbols::icon(QStringLiteral("folder")),
                                          QStringLiteral("Show Capture Folder"), parent);
    m_showCaptureFolder->setObjectName(QStringLiteral("showCaptureFolder"));
    m_watching = secondaryText(QStringLiteral("Watching for completed requests"), parent, true);
    m_watching->setObjectName(QStringLiteral("watchingCaptures"));
    row->addWidget(m_showSiteCaptures);
    row->addWidget(m_showCaptureFolder);
    row->addStretch();
    row->addWidget(m_watching);
    return row;
}

void DebuggerView::connectSiteActions()
{
    connect(m_debugToggle, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> current = site()) {
            m_context.runner->launch(this, setFeature(!current->debugEnabled, std::nullopt));
        }
    });
    connect(m_debugTrigger, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> current = site()) {
            openDebugTrigger(*current);
        }
    });
    connect(m_profileToggle, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> current = site()) {
            m_captures->setFollowing(true);
            m_context.runner->launch(this, setFeature(std::nullopt, !current->profileEnabled));
        }
    });
    connect(m_profileRequest, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> current = site()) {
            m_captures->setFollowing(true);
            openDebugTrigger(*current);
        }
    });
    connect(m_showSiteCaptures, &QPushButton::clicked, this, [this] { m_captures->setFollowing(true); });
    connect(m_showCaptureFolder, &QPushButton::clicked, this, [this] {
        const std::optional<Site> current = site();
        if (!current) {
            return;
        }
        try {
            const QString folder = KIVPaths::ensureDirectory(m_context.sites->profileDirectory(*current));
            SiteActions::openWithDesktop(m_context.viewState, QUrl::fromLocalFile(folder));
        } catch (const std::exception &failure) {
            m_page->setError(describeError(failure));
        }
    });
}

DebuggerView::~DebuggerView()
{
    m_pageTask->cancel(); // the page's Xdebug install is the model's and goes on
}

QWidget *DebuggerView::makeInspectionBlock(QWidget *parent)
{
    m_diagnosticsBlock = new QWidget(parent);
    auto *column = new QVBoxLayout(m_diagnosticsBlock);
    column->setContentsMargins(0, 0, 0, 0);
    const auto selectable = [this](const QString &objectName, bool monospaced) {
        auto *label = plainLabel(m_diagnosticsBlock);
        label->setObjectName(objectName);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Long paths and lists give way to the window's width instead of widening the page.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        if (monospaced) {
            label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        }
        return label;
    };
    m_phpVersion = selectable(QStringLiteral("inspectedVersion"), true);
    m_phpStatus = secondaryText(QString(), m_diagnosticsBlock, true);
    m_phpStatus->setObjectName(QStringLiteral("inspectionStatus"));
    auto *php = new DetailRow(QStringLiteral("PHP"), m_phpVersion, m_diagnosticsBlock);
    php->addWidget(m_phpStatus, 1);
    column->addWidget(php);
    m_iniPath = new ElidedLabel(m_diagnosticsBlock);
    m_iniPath->setObjectName(QStringLiteral("inspectedIni"));
    m_iniPath->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(new DetailRow(QStringLiteral("Configuration"), m_iniPath, m_diagnosticsBlock));
    m_xdebugLoaded = selectable(QStringLiteral("inspectedXdebug"), false);
    column->addWidget(new DetailRow(QStringLiteral("Xdebug"), m_xdebugLoaded, m_diagnosticsBlock));
    m_spxLoaded = selectable(QStringLiteral("inspectedSPX"), false);
    column->addWidget(new DetailRow(QStringLiteral("SPX"), m_spxLoaded, m_diagnosticsBlock));
    m_modulesToggle = new QToolButton(m_diagnosticsBlock);
    m_modulesToggle->setObjectName(QStringLiteral("loadedExtensions"));
    m_modulesToggle->setCheckable(true);
    m_modulesToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_modulesToggle->setArrowType(Qt::RightArrow);
    column->addWidget(m_modulesToggle);
    m_modules = selectable(QStringLiteral("loadedExtensionNames"), false);
    m_modules->setWordWrap(true);
    m_modules->setContentsMargins(0, Spacing::relatedStep, 0, 0);
    m_modules->hide();
    column->addWidget(m_modules);
    m_openIni = new QPushButton(Symbols::icon(QStringLiteral("doc.text")), QStringLiteral("Open php.ini"),
                                m_diagnosticsBlock);
    m_openIni->setObjectName(QStringLiteral("openIni"));
    auto *iniRow = new QHBoxLayout;
    iniRow->addWidget(m_openIni);
    iniRow->addStretch();
    column->addLayout(iniRow);

    connect(m_modulesToggle, &QToolButton::toggled, this, [this](bool shown) {
        m_modules->setVisible(shown);
        m_modulesToggle->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
    });
    connect(m_openIni, &QPushButton::clicked, this, [this] {
        if (m_diagnostics && m_diagnostics->ini) {
            SiteActions::openWithDesktop(m_context.viewState, QUrl::fromLocalFile(*m_diagnostics->ini));
        }
    });
    connect(m_inspectButton, &QPushButton::clicked, this,
            [this] { m_context.runner->launch(this, inspect()); });
    return m_diagnosticsBlock;
}

void DebuggerView::refreshInspection(const std::optional<RuntimeInstallation> &effective)
{
    m_inspectButton->setEnabled(effective && !m_isInspecting);
    m_inspecting->setText(m_isInspecting ? QStringLiteral("Inspecting…") : QString());
    m_diagnosticsBlock->setVisible(m_diagnostics.has_value());
    m_runtimeNote->setVisible(!m_diagnostics);
    if (!m_diagnostics) {
        return;
    }
    const std::optional<QString> effectiveID = effective ? std::optional(effective->id()) : std::nullopt;
    const bool previous = m_diagnosticsRuntimeID != effectiveID;
    m_phpVersion->setText(m_diagnostics->version);
    m_phpStatus->setText(m_isInspecting ? QStringLiteral("Updating…")
                         : previous     ? QStringLiteral("Previous inspection")
                                        : QString());
    m_iniPath->setFullText(m_diagnostics->ini.value_or(QStringLiteral("No php.ini loaded")));
    m_xdebugLoaded->setText(m_diagnostics->xdebug ? QStringLiteral("Loaded · ") + *m_diagnostics->xdebug
                                                  : QStringLiteral("Not loaded"));
    m_spxLoaded->setText(m_diagnostics->spx ? QStringLiteral("Loaded · ") + *m_diagnostics->spx
                                            : QStringLiteral("Not loaded"));
    QStringList modules = m_diagnostics->modules;
    // Plain code-point order, as the runtime's own listing would not give.
    std::sort(modules.begin(), modules.end());
    m_modulesToggle->setText(QStringLiteral("Loaded extensions (%1)").arg(modules.size()));
    m_modules->setText(modules.join(QStringLiteral(" · ")));
    m_openIni->setVisible(m_diagnostics->ini.has_value());
    m_openIni->setEnabled(!m_isInspecting && !previous);
}

QCoro::Task<> DebuggerView::inspect(CancellationToken cancel)
{
    const std::optional<RuntimeInstallation> inspected = runtime();
    if (!inspected) {
        co_return;
    }
    QPointer<DebuggerView> self(this);
    const QUuid token = QUuid::createUuid();
    m_inspectionID = token;
    m_isInspecting = true;
    refresh();
    const auto stillCurrent = [this, token, &inspected] {
        const std::optional<RuntimeInstallation> now = runtime();
        return m_inspectionID == token && now && now->id() == inspected->id();
    };
    try {
        InspectorPHPDiagnostics found =
            co_await m_context.profiling->inspectPHP(inspected->executablePath, cancel);
        if (self && !cancel.isCancelled() && stillCurrent()) {
            m_diagnostics = std::move(found);
            m_diagnosticsRuntimeID = inspected->id();
            showCheckOutcome(m_inspectionError, std::nullopt);
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        if (self && !cancel.isCancelled() && stillCurrent()) {
            showCheckOutcome(m_inspectionError, describeError(failure));
        }
    }
    if (self && m_inspectionID == token) {
        m_isInspecting = false;
        refresh();
    }
}

QWidget *DebuggerView::makeInstallationBlock(QWidget *parent)
{
    auto *block = new QWidget(parent);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(secondaryText(
        QStringLiteral(
            "Install a matching extension, then enable it for one site. Start your IDE’s debug listener on "
            "port 9003 and use an Xdebug browser extension or the trigger link below."),
        block, false));
    const PHPExtensionPage::Controls controls = m_page->makeControls(block);
    column->addLayout(makeInstallActions(controls, block));
    column->addWidget(controls.progress);
    m_cancelledNote = secondaryText(QString(), block, false);
    column->addWidget(m_cancelledNote);
    m_installedTitle = plainLabel(block);
    m_installedTitle->setObjectName(QStringLiteral("xdebugInstalled"));
    m_installedLine = symbolLine(QStringLiteral("checkmark.circle.fill"), m_installedTitle, block);
    column->addWidget(m_installedLine);
    m_extensionLine = secondaryText(QString(), block, true);
    m_extensionLine->setObjectName(QStringLiteral("xdebugExtension"));
    m_extensionLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_extensionLine->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(m_extensionLine);
    column->addWidget(controls.inUse);
    column->addWidget(controls.latest);
    column->addWidget(
        secondaryText(QStringLiteral("KIV downloads a verified Xdebug extension for the selected PHP "
                                     "version. It stays off until enabled for a site."),
                      block, true));
    column->addWidget(controls.sourceNote);
    connectInstallation();
    return block;
}

QHBoxLayout *DebuggerView::makeInstallActions(const PHPExtensionPage::Controls &controls, QWidget *block)
{
    auto *actions = new QHBoxLayout;
    actions->addWidget(controls.install);
    actions->addWidget(controls.manage);
    m_extensionName = plainLabel(block);
    m_extensionName->setObjectName(QStringLiteral("xdebugExtensionName"));
    m_extensionName->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    actions->addWidget(m_extensionName);
    m_clearExtension = new QPushButton(QStringLiteral("Clear"), block);
    m_clearExtension->setObjectName(QStringLiteral("clearXdebugExtension"));
    m_clearExtension->setFlat(true);
    actions->addWidget(m_clearExtension);
    actions->addStretch();
    auto *guide = new LinkLabel(QStringLiteral("Xdebug Installation"),
                                QUrl(xdebugDocumentation + QStringLiteral("/docs/install")), block);
    guide->setObjectName(QStringLiteral("xdebugInstallationLink"));
    actions->addWidget(guide);
    return actions;
}

void DebuggerView::connectInstallation()
{
    connect(m_page, &PHPExtensionPage::installRequested, this, [this] {
        if (const std::optional<RuntimeInstallation> effective = runtime()) {
            QPointer<DebuggerView> self(this);
            const RuntimeInstallation chosen = *effective;
            m_page->startInstallation(chosen, [xdebug = m_xdebug, self, chosen](CancellationToken cancel) {
                return installInto(xdebug, self, chosen, std::move(cancel));
            });
            refresh();
        }
    });
    connect(m_page, &PHPExtensionPage::installationEnded, this, [this] { refresh(); });
    connect(m_page, &PHPExtensionPage::importRequested, this, [this] { chooseExtension(); });
    connect(m_page, &PHPExtensionPage::checkRequested, this, [this] {
        if (!m_isCheckingUpdates) {
            m_context.runner->launch(this, checkForUpdates());
        }
    });
    connect(m_page, &PHPExtensionPage::removeRequested, this,
            [this] { m_context.runner->launch(this, removeXdebug()); });
    connect(m_clearExtension, &QPushButton::clicked, this, [this] {
        m_extensionURL.reset();
        refresh();
    });
}

QWidget *DebuggerView::makeAutomaticBlock(QWidget *parent)
{
    auto *block = new QWidget(parent);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    m_automatic = new QCheckBox(QStringLiteral("Automatic request debugging"), block);
    m_automatic->setObjectName(QStringLiteral("automaticDebugging"));
    column->addWidget(m_automatic);
    column->addWidget(secondaryText(
        QStringLiteral(
            "Ordinary requests use PHP without Xdebug. Xdebug headers, cookies and query triggers route to a "
            "separate debug worker. Turn off manual debugging, profiling and SPX before enabling this "
            "option."),
        block, true));
    m_automaticOptions = new QWidget(block);
    auto *options = new QVBoxLayout(m_automaticOptions);
    options->setContentsMargins(0, 0, 0, 0);
    m_detectBreakpoints =
        new QCheckBox(QStringLiteral("Detect saved PhpStorm breakpoints"), m_automaticOptions);
    m_detectBreakpoints->setObjectName(QStringLiteral("detectBreakpoints"));
    options->addWidget(m_detectBreakpoints);
    m_breakpointNotes = new QWidget(m_automaticOptions);
    auto *notes = new QVBoxLayout(m_breakpointNotes);
    notes->setContentsMargins(0, 0, 0, 0);
    m_breakpointStatus = secondaryText(QString(), m_breakpointNotes, true);
    m_breakpointStatus->setObjectName(QStringLiteral("breakpointStatus"));
    notes->addWidget(m_breakpointStatus);
    notes->addWidget(secondaryText(
        QStringLiteral(
            "Reads enabled PHP line breakpoints in this project's .idea/workspace.xml once a second. Saved "
            "breakpoints route this site's requests to Xdebug until removed. Start PhpStorm's PHP debug "
            "listener; unsaved or differently stored breakpoints are not detected."),
        m_breakpointNotes, true));
    options->addWidget(m_breakpointNotes);
    auto *header = new QHBoxLayout;
    auto *headerText = plainLabel(QStringLiteral("Request header: X-KIV-Debug: 1"), m_automaticOptions);
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monospaced.setPointSizeF(TextStyles::caption(headerText->font()).pointSizeF());
    headerText->setFont(monospaced);
    auto *copy = new CopyButton(QStringLiteral("X-KIV-Debug: 1"), m_automaticOptions);
    copy->setObjectName(QStringLiteral("copyDebugHeader"));
    header->addWidget(headerText);
    header->addWidget(copy);
    header->addStretch();
    auto *triggers = new LinkLabel(
        QStringLiteral("Xdebug triggers"),
        QUrl(xdebugDocumentation + QStringLiteral("/docs/step_debug#activate-debugger")), m_automaticOptions);
    triggers->setObjectName(QStringLiteral("xdebugTriggersLink"));
    header->addWidget(triggers);
    options->addLayout(header);
    column->addWidget(m_automaticOptions);

    connect(m_automatic, &QCheckBox::clicked, this, [this](bool enabled) {
        m_context.runner->launch(this, setAutomaticDebugging(enabled, std::nullopt));
    });
    connect(m_detectBreakpoints, &QCheckBox::clicked, this,
            [this](bool detect) { m_context.runner->launch(this, setAutomaticDebugging(true, detect)); });
    return block;
}

bool DebuggerView::extensionIsInUse() const
{
    const std::optional<RuntimeInstallation> effective = runtime();
    const std::optional<QString> extension =
        effective ? m_xdebug->installedExtension(*effective) : std::nullopt;
    return extension && m_context.sites->usesXdebugExtension(*extension);
}

void DebuggerView::refreshInstallation(const std::optional<RuntimeInstallation> &effective)
{
    const std::optional<QString> extension =
        effective ? m_xdebug->installedExtension(*effective) : std::nullopt;
    PHPExtensionPage::Shown shown{.runtime = effective,
                                  .installed = extension.has_value(),
                                  .inUse = extensionIsInUse(),
                                  .installing = m_xdebug->isInstalling(),
                                  .progress = m_xdebug->progress(),
                                  .checkingForUpdates = m_isCheckingUpdates};
    if (const std::optional<QString> &latest = m_xdebug->latestRelease()) {
        shown.latest = QStringLiteral("Xdebug ") + *latest +
                       (*latest == InspectorXdebug::version
                            ? QStringLiteral(" is the latest supported release.")
                            : QStringLiteral(" is available upstream. Update KIV for a verified download, or "
                                             "import a compatible extension."));
    }
    m_page->show(shown);
    const bool cancelled =
        !m_xdebug->isInstalling() && m_xdebug->progress() == QStringLiteral("Installation cancelled.");
    m_cancelledNote->setVisible(cancelled);
    m_cancelledNote->setText(m_xdebug->progress());
    const std::optional<QString> version = effective ? m_xdebug->installedVersion(*effective) : std::nullopt;
    m_installedLine->setVisible(extension.has_value());
    m_extensionName->setVisible(m_extensionURL.has_value());
    m_extensionName->setText(m_extensionURL ? QFileInfo(*m_extensionURL).fileName() : QString());
    m_clearExtension->setVisible(m_extensionURL.has_value());
    m_installedTitle->setText((version ? QStringLiteral("Xdebug ") + *version : QStringLiteral("Xdebug")) +
                              QStringLiteral(" · PHP ") + (effective ? effective->version : QString()));
    m_extensionLine->setVisible(extension.has_value());
    m_extensionLine->setText(extension.value_or(QString()));
}

QCoro::Task<> DebuggerView::installInto(InspectorXdebug *xdebug, QPointer<DebuggerView> page,
                                        RuntimeInstallation runtime, CancellationToken cancel)
{
    const QString installed = co_await xdebug->install(std::move(runtime), std::move(cancel));
    if (page) {
        page->m_extensionURL = installed;
    }
}

void DebuggerView::chooseExtension()
{
    const FileRequest request{.kind = FileRequest::Kind::openFile,
                              .prompt = QStringLiteral("Choose Extension"),
                              .message =
                                  QStringLiteral("Select xdebug.so compiled for the selected PHP runtime.")};
    QPointer<DebuggerView> self(this);
    FileDialogs::choose(this, request, [self](std::optional<QString> path) {
        if (!self || !path) {
            return;
        }
        if (QFileInfo(*path).suffix() != QStringLiteral("so") || path->contains(QLatin1Char('\n')) ||
            path->contains(QLatin1Char('\r'))) {
            self->m_page->setError(
                QStringLiteral("Choose a PHP extension ending in .so with a single-line file path."));
            return;
        }
        const std::optional<RuntimeInstallation> effective = self->runtime();
        if (!effective) {
            self->m_page->setError(QStringLiteral("Choose a PHP runtime first."));
            return;
        }
        self->m_context.runner->launch(self.data(), self->importExtension(*path, *effective));
    });
}

QCoro::Task<> DebuggerView::importExtension(QString module, RuntimeInstallation runtime)
{
    QPointer<DebuggerView> self(this);
    RunStep import = [xdebug = m_xdebug, self, module, runtime](CancellationToken cancel) {
        return importInto(xdebug, self, module, runtime, std::move(cancel));
    };
    co_await m_page->reconfigure(runtime, std::move(import));
    if (self) {
        refresh();
    }
}

QCoro::Task<> DebuggerView::importInto(InspectorXdebug *xdebug, QPointer<DebuggerView> page, QString module,
                                       RuntimeInstallation runtime, CancellationToken cancel)
{
    const QString imported =
        co_await xdebug->importExtension(std::move(module), std::move(runtime), std::move(cancel));
    if (page) {
        page->m_extensionURL = imported;
    }
}

QCoro::Task<> DebuggerView::removeXdebug()
{
    const std::optional<RuntimeInstallation> effective = runtime();
    if (!effective || extensionIsInUse() || m_page->isBlocked(m_xdebug->isInstalling())) {
        co_return;
    }
    const RuntimeInstallation chosen = *effective;
    QPointer<DebuggerView> self(this);
    InspectorXdebug *xdebug = m_xdebug;
    RunStep remove = [xdebug, chosen](CancellationToken) -> QCoro::Task<> {
        xdebug->remove(chosen);
        return []() -> QCoro::Task<> { co_return; }();
    };
    try {
        co_await m_context.runner->runOperation(std::move(remove));
        if (self) {
            m_extensionURL.reset();
            m_page->setError(std::nullopt);
            refresh();
        }
    } catch (const CancellationError &) {
    } catch (const std::exception &failure) {
        if (self) {
            m_page->setError(describeError(failure));
        }
    }
}

QCoro::Task<> DebuggerView::checkForUpdates()
{
    QPointer<DebuggerView> self(this);
    m_isCheckingUpdates = true;
    refresh();
    std::optional<QString> failure;
    try {
        co_await m_xdebug->checkForUpdates();
    } catch (const CancellationError &) {
    } catch (const std::exception &error) {
        failure = describeError(error);
    }
    if (!self) {
        co_return;
    }
    showCheckOutcome(m_updateCheckError, failure);
    m_isCheckingUpdates = false;
    refresh();
}

std::optional<Site> DebuggerView::site() const
{
    return m_page->site();
}

std::optional<RuntimeInstallation> DebuggerView::runtime() const
{
    return m_page->runtime();
}

const std::optional<QString> &DebuggerView::error() const
{
    return m_page->error();
}

void DebuggerView::showCheckOutcome(std::optional<QString> &shown, const std::optional<QString> &failure)
{
    // A check that ends well takes back only the sentence it showed itself: the line may meanwhile
    // tell of something the user did (a capture that could not be read, a failed install).
    if (failure) {
        shown = failure;
        m_page->setError(failure);
        return;
    }
    if (shown && m_page->error() == shown) {
        m_page->setError(std::nullopt);
    }
    shown.reset();
}

bool DebuggerView::isBlocked() const
{
    return m_isUpdatingSite || m_page->isBlocked(m_xdebug->isInstalling());
}

void DebuggerView::refresh()
{
    const std::optional<Site> current = site();
    const std::optional<QUuid> currentID = current ? std::optional(current->id) : std::nullopt;
    m_page->picker().followShownSite(currentID);
    const std::optional<RuntimeInstallation> effective = runtime();
    const std::optional<QString> effectiveRuntimeID =
        effective ? std::optional(effective->id()) : std::nullopt;
    if (effectiveRuntimeID != m_extensionRuntimeID) {
        // A newly chosen runtime brings its own installed extension along.
        m_extensionRuntimeID = effectiveRuntimeID;
        m_extensionURL = effective ? m_xdebug->installedExtension(*effective) : std::nullopt;
    }
    m_page->showTargets(!isBlocked());
    m_runtimeNote->setText(m_page->runtimes().empty()
                               ? QStringLiteral("Install a PHP runtime to begin.")
                               : QStringLiteral("Inspect the selected executable to see its actual "
                                                "loaded extensions and configuration."));
    refreshInstallation(effective);
    refreshInspection(effective);
    const std::optional<QString> effectiveID = effective ? std::optional(effective->id()) : std::nullopt;
    if (m_pageTaskRuntimeID != effectiveID) {
        // The page follows its runtime: each new one is inspected at once, the previous inspection dropped.
        m_pageTaskRuntimeID = effectiveID;
        if (effective) {
            m_pageTask->replace([this](CancellationToken cancel) { return inspect(std::move(cancel)); });
        } else {
            m_pageTask->cancel();
            m_inspectionID.reset();
            m_diagnostics.reset();
            m_diagnosticsRuntimeID.reset();
            m_isInspecting = false;
            refreshInspection(effective);
        }
    }
    refreshDebugging(current, effective);
    m_configuration->show(m_extensionURL, effective, current);
    refreshProfiling(current, effective);
    m_captures->setSite(current);
}

void DebuggerView::refreshDebugging(const std::optional<Site> &current,
                                    const std::optional<RuntimeInstallation> &effective)
{
    m_siteBlock->setVisible(current && effective);
    if (!current || !effective) {
        return;
    }
    const bool debugging = current->debugEnabled || current->automaticDebugging;
    m_debugBadge->setLabel(current->automaticDebugging ? QStringLiteral("Automatic debugging")
                           : current->debugEnabled     ? QStringLiteral("Debugging enabled")
                                                       : QStringLiteral("Debugging off"));
    m_debugBadge->setActive(debugging);
    m_debugToggle->setText(current->debugEnabled ? QStringLiteral("Disable for This Site")
                                                 : QStringLiteral("Enable for This Site"));
    const bool hasExtension = m_xdebug->installedExtension(*effective).has_value();
    // Each switch of a site is saved in sites.json: over a list this version may not change, the
    // switches are off and the reason is said beside them.
    const std::optional<QString> refusal = m_context.sites->changesRefusal();
    m_debugRefusal->setMessage(refusal);
    m_debugToggle->setEnabled(!isBlocked() && !refusal && !current->automaticDebugging &&
                              (current->debugEnabled || hasExtension));
    m_debugTrigger->setVisible(debugging);
    m_debugTrigger->setEnabled(m_context.sites->state(*current) == SiteState::running());
    m_debugNote->setText(QStringLiteral("This site will use PHP ") + effective->version +
                         QStringLiteral(". A running site restarts when its debugging setting changes."));
    m_automatic->setChecked(current->automaticDebugging);
    m_automatic->setEnabled(!isBlocked() && !refusal && (current->automaticDebugging || hasExtension));
    m_automaticOptions->setVisible(current->automaticDebugging);
    m_detectBreakpoints->setChecked(current->detectPhpStormBreakpoints);
    m_detectBreakpoints->setEnabled(!m_isUpdatingSite && !refusal);
    m_breakpointNotes->setVisible(current->detectPhpStormBreakpoints);
    const auto &snapshots = m_context.sites->breakpointSnapshots();
    const auto snapshot = snapshots.find(current->id);
    m_breakpointStatus->setText(snapshot != snapshots.end()
                                    ? snapshot->second.message
                                    : QStringLiteral("Breakpoints are checked while this site is running."));
}

void DebuggerView::refreshProfiling(const std::optional<Site> &current,
                                    const std::optional<RuntimeInstallation> &effective)
{
    m_noSiteText->setVisible(!current);
    m_profilingBlock->setVisible(current.has_value());
    if (!current) {
        return;
    }
    const bool profiling = current->profileEnabled;
    m_profileBadge->setLabel(profiling ? QStringLiteral("Profiling enabled")
                                       : QStringLiteral("Profiling off"));
    m_profileBadge->setActive(profiling);
    m_profileToggle->setText(profiling ? QStringLiteral("Disable Profiling")
                                       : QStringLiteral("Enable Profiling"));
    m_profileToggle->setIcon(
        Symbols::icon(profiling ? QStringLiteral("stop.circle") : QStringLiteral("waveform.path.ecg")));
    const bool hasExtension = effective && m_xdebug->installedExtension(*effective).has_value();
    const std::optional<QString> refusal = m_context.sites->changesRefusal();
    m_profileRefusal->setMessage(refusal);
    m_profileToggle->setEnabled(!isBlocked() && !refusal && !current->automaticDebugging &&
                                (profiling || hasExtension));
    m_profileRequest->setEnabled(profiling && m_context.sites->state(*current) == SiteState::running());
    // Without a runtime there is no version to name, and the sentence must still read whole.
    m_profileNote->setText(
        QStringLiteral("Enabling starts or restarts ") + current->name +
        (effective ? QStringLiteral(" with PHP ") + effective->version : QString()) +
        QStringLiteral(". Only requests with XDEBUG_TRIGGER are recorded. Disabling preserves "
                       "this site’s debugger setting."));
    const bool following = m_captures->isFollowing();
    m_showSiteCaptures->setVisible(!following);
    m_watching->setVisible(profiling && following);
}

QCoro::Task<> DebuggerView::setFeature(std::optional<bool> debug, std::optional<bool> profile)
{
    const std::optional<Site> current = site();
    const std::optional<RuntimeInstallation> effective = runtime();
    if (isBlocked() || !current || !effective) {
        co_return;
    }
    m_isUpdatingSite = true;
    refresh();
    const Site expected = *current;
    Site updated = *current;
    const auto finish = [this](const std::optional<QString> &error) {
        m_page->setError(error);
        m_isUpdatingSite = false;
        refresh();
    };
    if (debug) {
        updated.debugEnabled = *debug;
    }
    if (profile) {
        updated.profileEnabled = *profile;
    }
    if (const std::optional<QString> refused = m_context.sites->debuggingRefusal(updated)) {
        finish(refused);
        co_return;
    }
    if (debug == true || profile == true) {
        const std::optional<QString> extension = m_xdebug->installedExtension(*effective);
        if (!extension) {
            finish(QStringLiteral("Install Xdebug for this runtime first."));
            co_return;
        }
        updated.debugExtensionPath = *extension;
        updated.phpVersion = effective->version;
    }
    co_await applySiteChange(expected, updated, profile == true);
}

QCoro::Task<> DebuggerView::setAutomaticDebugging(bool enabled, std::optional<bool> detectBreakpoints)
{
    const std::optional<Site> current = site();
    const std::optional<RuntimeInstallation> effective = runtime();
    if (isBlocked() || !current || !effective) {
        co_return;
    }
    m_isUpdatingSite = true;
    refresh();
    const Site expected = *current;
    Site updated = *current;
    const auto refuse = [this](const QString &error) {
        m_page->setError(error);
        m_isUpdatingSite = false;
        refresh();
    };
    updated.automaticDebugging = enabled;
    if (const std::optional<QString> refused = m_context.sites->debuggingRefusal(updated)) {
        refuse(*refused);
        co_return;
    }
    if (enabled) {
        const std::optional<QString> extension = m_xdebug->installedExtension(*effective);
        if (!extension) {
            refuse(QStringLiteral("Install Xdebug for this PHP runtime first."));
            co_return;
        }
        updated.debugExtensionPath = *extension;
        updated.phpVersion = effective->version;
    }
    if (detectBreakpoints) {
        updated.detectPhpStormBreakpoints = *detectBreakpoints;
    }
    co_await applySiteChange(expected, updated, false);
}

QCoro::Task<> DebuggerView::applySiteChange(Site expected, Site updated, bool startIfStopped)
{
    QPointer<DebuggerView> self(this);
    const bool saved = co_await m_context.siteSettings->reconfigureSite(std::move(updated),
                                                                        std::move(expected), startIfStopped);
    if (!self) {
        co_return;
    }
    m_page->setError(saved ? std::nullopt : m_context.runner->error());
    m_isUpdatingSite = false;
    refresh();
}

void DebuggerView::openDebugTrigger(const Site &site)
{
    // The `.test` address while local routing serves the site, else its own local address.
    const std::optional<QUrl> routed = m_context.localRouting->displayURL(site);
    QUrl address = routed ? *routed : QUrl(site.localURL());
    if (!address.isValid()) {
        return;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("XDEBUG_TRIGGER"), QStringLiteral("1"));
    address.setQuery(query);
    SiteActions::openWithDesktop(m_context.viewState, address);
}

} // namespace kiv
