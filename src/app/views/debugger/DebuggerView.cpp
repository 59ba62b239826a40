#include "app/views/debugger/DebuggerView.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/support/ErrorLine.h"
#include "app/support/KIVCard.h"
#include "app/support/PageHeading.h"
#include "app/support/Spacing.h"
#include "app/support/StatusBadge.h"
#include "app/support/Symbols.h"
#include "app/support/TextStyles.h"
#include "app/views/debugger/DebuggerCapturesCard.h"
#include "app/views/sites/SiteActions.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/profiling/InspectorXdebug.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

constexpr int pageSpacing = 14;

QLabel *secondaryText(const QString &text, QWidget *parent, bool caption)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (caption) {
        label->setFont(TextStyles::caption(label->font()));
    }
    TextStyles::makeSecondary(label);
    return label;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QComboBox *sitePicker(const QString &objectName, QWidget *parent)
{
    auto *picker = new QComboBox(parent);
    picker->setObjectName(objectName);
    picker->setAccessibleName(QStringLiteral("Site"));
    return picker;
}

QHBoxLayout *labelled(const QString &label, QWidget *control, QWidget *parent)
{
    auto *row = new QHBoxLayout;
    auto *title = new QLabel(label, parent);
    title->setBuddy(control);
    row->addWidget(title);
    row->addWidget(control, 1);
    return row;
}

} // namespace

DebuggerView::DebuggerView(AppModel *model, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_xdebug(std::make_unique<InspectorXdebug>(model->sites().root()))
{
    setObjectName(QStringLiteral("debuggerPage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll);
    auto *content = new QWidget(scroll);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding, Spacing::pagePadding);
    stack->setSpacing(pageSpacing);
    scroll->setWidget(content);

    stack->addWidget(new PageHeading(QStringLiteral("Xdebug"),
                                     QStringLiteral("Debug a site, capture a request, and find where its time goes."),
                                     QStringLiteral("ladybug"), content));
    m_errorLine = new ErrorLine(content);
    m_errorLine->setObjectName(QStringLiteral("debuggerError"));
    stack->addWidget(m_errorLine);

    auto *runtimeCard = new KIVCard(QStringLiteral("PHP runtime"), content);
    m_runtimePicker = new QComboBox(runtimeCard);
    m_runtimePicker->setObjectName(QStringLiteral("debuggerRuntime"));
    m_runtimePicker->setAccessibleName(QStringLiteral("Runtime"));
    runtimeCard->addLayout(labelled(QStringLiteral("Runtime"), m_runtimePicker, runtimeCard));
    m_runtimeNote = secondaryText(QString(), runtimeCard, false);
    m_runtimeNote->setObjectName(QStringLiteral("runtimeNote"));
    runtimeCard->addWidget(m_runtimeNote);
    stack->addWidget(runtimeCard);

    auto *xdebugCard = new KIVCard(QStringLiteral("Xdebug"), content);
    m_extensionLine = secondaryText(QString(), xdebugCard, false);
    m_extensionLine->setObjectName(QStringLiteral("xdebugExtension"));
    m_extensionLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    xdebugCard->addWidget(m_extensionLine);
    m_siteBlock = new QWidget(xdebugCard);
    auto *siteColumn = new QVBoxLayout(m_siteBlock);
    siteColumn->setContentsMargins(0, 0, 0, 0);
    siteColumn->addWidget(divider(m_siteBlock));
    m_debugSitePicker = sitePicker(QStringLiteral("debugSitePicker"), m_siteBlock);
    siteColumn->addLayout(labelled(QStringLiteral("Site"), m_debugSitePicker, m_siteBlock));
    auto *debugRow = new QHBoxLayout;
    m_debugBadge = new StatusBadge(QString(), false, m_siteBlock);
    m_debugBadge->setObjectName(QStringLiteral("debugBadge"));
    m_debugToggle = new QPushButton(m_siteBlock);
    m_debugToggle->setObjectName(QStringLiteral("debugToggle"));
    m_debugTrigger = new QPushButton(Symbols::icon(QStringLiteral("arrow.up.right.square")),
                                     QStringLiteral("Open with Debug Trigger"), m_siteBlock);
    m_debugTrigger->setObjectName(QStringLiteral("debugTrigger"));
    debugRow->addWidget(m_debugBadge);
    debugRow->addStretch();
    debugRow->addWidget(m_debugToggle);
    debugRow->addWidget(m_debugTrigger);
    siteColumn->addLayout(debugRow);
    m_debugNote = secondaryText(QString(), m_siteBlock, true);
    siteColumn->addWidget(m_debugNote);
    xdebugCard->addWidget(m_siteBlock);
    stack->addWidget(xdebugCard);

    auto *profilingCard = new KIVCard(QStringLiteral("Web profiling"), content);
    profilingCard->addWidget(secondaryText(
        QStringLiteral("Capture the work behind a page. Enable profiling for this site, open a request with the "
                       "trigger, then inspect its functions below."),
        profilingCard, false));
    m_noSiteText = secondaryText(QStringLiteral("Add a PHP or Laravel site to capture web requests."), profilingCard,
                                 false);
    m_noSiteText->setObjectName(QStringLiteral("noProfilingSite"));
    profilingCard->addWidget(m_noSiteText);
    m_profilingBlock = new QWidget(profilingCard);
    auto *profileColumn = new QVBoxLayout(m_profilingBlock);
    profileColumn->setContentsMargins(0, 0, 0, 0);
    m_profileSitePicker = sitePicker(QStringLiteral("profileSitePicker"), m_profilingBlock);
    profileColumn->addLayout(labelled(QStringLiteral("Site"), m_profileSitePicker, m_profilingBlock));
    auto *profileRow = new QHBoxLayout;
    m_profileBadge = new StatusBadge(QString(), false, m_profilingBlock);
    m_profileBadge->setObjectName(QStringLiteral("profileBadge"));
    m_profileToggle = new QPushButton(m_profilingBlock);
    m_profileToggle->setObjectName(QStringLiteral("profileToggle"));
    m_profileRequest = new QPushButton(Symbols::icon(QStringLiteral("arrow.up.right.square")),
                                       QStringLiteral("Open Profile Request"), m_profilingBlock);
    m_profileRequest->setObjectName(QStringLiteral("profileRequest"));
    profileRow->addWidget(m_profileBadge);
    profileRow->addStretch();
    profileRow->addWidget(m_profileToggle);
    profileRow->addWidget(m_profileRequest);
    profileColumn->addLayout(profileRow);
    m_profileNote = secondaryText(QString(), m_profilingBlock, true);
    profileColumn->addWidget(m_profileNote);
    auto *folderRow = new QHBoxLayout;
    m_showSiteCaptures = new QPushButton(QStringLiteral("Show Site Captures"), m_profilingBlock);
    m_showSiteCaptures->setObjectName(QStringLiteral("showSiteCaptures"));
    m_showCaptureFolder =
        new QPushButton(Symbols::icon(QStringLiteral("folder")), QStringLiteral("Show Capture Folder"), m_profilingBlock);
    m_showCaptureFolder->setObjectName(QStringLiteral("showCaptureFolder"));
    m_watching = secondaryText(QStringLiteral("Watching for completed requests"), m_profilingBlock, true);
    m_watching->setObjectName(QStringLiteral("watchingCaptures"));
    folderRow->addWidget(m_showSiteCaptures);
    folderRow->addWidget(m_showCaptureFolder);
    folderRow->addStretch();
    folderRow->addWidget(m_watching);
    profileColumn->addLayout(folderRow);
    profilingCard->addWidget(m_profilingBlock);
    stack->addWidget(profilingCard);

    m_captures = new DebuggerCapturesCard(model, content);
    stack->addWidget(m_captures);
    stack->addStretch();

    connect(m_runtimePicker, &QComboBox::activated, this, [this] {
        m_runtimeID = m_runtimePicker->currentData().toString();
        refresh();
    });
    connect(m_debugSitePicker, &QComboBox::activated, this, [this] { chooseSite(m_debugSitePicker); });
    connect(m_profileSitePicker, &QComboBox::activated, this, [this] { chooseSite(m_profileSitePicker); });
    connect(m_debugToggle, &QPushButton::clicked, this, [this] {
        if (const std::optional<Site> current = site()) {
            QCoro::connect(setFeature(!current->debugEnabled, std::nullopt), this, [] {});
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
            QCoro::connect(setFeature(std::nullopt, !current->profileEnabled), this, [] {});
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
            const QString folder = KIVPaths::ensureDirectory(m_model->sites().profileDirectory(*current));
            SiteActions::openWithDesktop(m_model, QUrl::fromLocalFile(folder));
        } catch (const std::exception &failure) {
            setError(describeError(failure));
        }
    });
    connect(m_captures, &DebuggerCapturesCard::errorReported, this, [this](const std::optional<QString> &message) {
        setError(message);
    });
    connect(m_captures, &DebuggerCapturesCard::followingChanged, this, [this] { refresh(); });
    connect(&m_model->sites(), &SiteManager::changed, this, [this] { refresh(); });
    connect(&m_model->runtimes(), &RuntimeManager::changed, this, [this] { refresh(); });
    connect(m_model, &AppModel::changed, this, [this] { refresh(); });
    connect(m_xdebug.get(), &InspectorXdebug::changed, this, [this] { refresh(); });
    refresh();
}

DebuggerView::~DebuggerView() = default;

std::vector<Site> DebuggerView::phpSites() const
{
    std::vector<Site> sites;
    for (const Site &candidate : m_model->sites().sites()) {
        if (candidate.kind == SiteKind::laravel || candidate.kind == SiteKind::php) {
            sites.push_back(candidate);
        }
    }
    return sites;
}

std::vector<RuntimeInstallation> DebuggerView::runtimes() const
{
    std::vector<RuntimeInstallation> found;
    for (const RuntimeInstallation &installation : m_model->runtimes().installations()) {
        if (installation.family == RuntimeFamily::php) {
            found.push_back(installation);
        }
    }
    return found;
}

std::optional<Site> DebuggerView::site() const
{
    const std::vector<Site> sites = phpSites();
    for (const std::optional<QUuid> &wanted : {m_siteID, m_model->selectedSiteID()}) {
        if (!wanted) {
            continue;
        }
        const auto found =
            std::find_if(sites.begin(), sites.end(), [&](const Site &candidate) { return candidate.id == *wanted; });
        if (found != sites.end()) {
            return *found;
        }
    }
    return sites.empty() ? std::nullopt : std::optional(sites.front());
}

std::optional<RuntimeInstallation> DebuggerView::runtime() const
{
    const std::vector<RuntimeInstallation> installed = runtimes();
    if (m_runtimeID) {
        const auto found = std::find_if(installed.begin(), installed.end(), [&](const RuntimeInstallation &candidate) {
            return candidate.id() == *m_runtimeID;
        });
        if (found != installed.end()) {
            return *found;
        }
    }
    if (const std::optional<Site> current = site()) {
        try {
            return m_model->runtimes().resolve(RuntimeFamily::php, current->phpVersion, current->path);
        } catch (const KIVError &) {
            // A pin that cannot be satisfied leaves the page without a runtime, as the site would be.
            return std::nullopt;
        }
    }
    if (std::optional<RuntimeInstallation> fallback = m_model->runtimes().defaultInstallation(RuntimeFamily::php)) {
        return fallback;
    }
    return installed.empty() ? std::nullopt : std::optional(installed.front());
}

void DebuggerView::setError(const std::optional<QString> &error)
{
    m_error = error;
    m_errorLine->setMessage(error);
}

void DebuggerView::chooseSite(QComboBox *picker)
{
    m_siteID = QUuid::fromString(picker->currentData().toString());
    refresh();
}

bool DebuggerView::isBlocked() const
{
    return m_isUpdatingSite || m_xdebug->isInstalling() || m_model->runtimeOperationInProgress();
}

void DebuggerView::refresh()
{
    const std::optional<Site> current = site();
    const std::optional<QUuid> currentID = current ? std::optional(current->id) : std::nullopt;
    if (m_shownSiteID && currentID != m_shownSiteID) {
        // A different site brings its own runtime along until the user picks one again.
        m_runtimeID.reset();
    }
    m_shownSiteID = currentID;
    const std::optional<RuntimeInstallation> effective = runtime();
    refreshPickers();
    m_runtimeNote->setText(runtimes().empty() ? QStringLiteral("Install a PHP runtime to begin.")
                                              : QStringLiteral("Inspect the selected executable to see its actual "
                                                               "loaded extensions and configuration."));
    const std::optional<QString> extension = effective ? m_xdebug->installedExtension(*effective) : std::nullopt;
    m_extensionLine->setText(extension ? QStringLiteral("Installed extension: ") + *extension
                                       : QStringLiteral("Xdebug is not set up for this runtime."));
    refreshDebugging(current, effective);
    refreshProfiling(current, effective);
    m_captures->setSite(current);
}

void DebuggerView::refreshPickers()
{
    const std::optional<Site> current = site();
    const std::optional<RuntimeInstallation> effective = runtime();
    const QSignalBlocker blockRuntime(m_runtimePicker);
    m_runtimePicker->clear();
    for (const RuntimeInstallation &installation : runtimes()) {
        m_runtimePicker->addItem(QStringLiteral("PHP ") + installation.version + QStringLiteral(" · ") +
                                     installation.source,
                                 installation.id());
    }
    m_runtimePicker->setCurrentIndex(effective ? m_runtimePicker->findData(effective->id()) : -1);
    m_runtimePicker->setEnabled(!isBlocked());
    for (QComboBox *picker : {m_debugSitePicker, m_profileSitePicker}) {
        const QSignalBlocker blockSite(picker);
        picker->clear();
        for (const Site &candidate : phpSites()) {
            picker->addItem(candidate.name, candidate.id.toString());
        }
        picker->setCurrentIndex(current ? picker->findData(current->id.toString()) : -1);
    }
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
    m_debugToggle->setEnabled(!isBlocked() && !current->automaticDebugging &&
                              (current->debugEnabled || hasExtension));
    m_debugTrigger->setVisible(debugging);
    m_debugTrigger->setEnabled(m_model->sites().state(*current) == SiteState::running());
    m_debugNote->setText(QStringLiteral("This site will use PHP ") + effective->version +
                         QStringLiteral(". A running site restarts when its debugging setting changes."));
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
    m_profileBadge->setLabel(profiling ? QStringLiteral("Profiling enabled") : QStringLiteral("Profiling off"));
    m_profileBadge->setActive(profiling);
    m_profileToggle->setText(profiling ? QStringLiteral("Disable Profiling") : QStringLiteral("Enable Profiling"));
    m_profileToggle->setIcon(Symbols::icon(profiling ? QStringLiteral("stop.circle")
                                                     : QStringLiteral("waveform.path.ecg")));
    const bool hasExtension = effective && m_xdebug->installedExtension(*effective).has_value();
    m_profileToggle->setEnabled(!isBlocked() && !current->automaticDebugging && (profiling || hasExtension));
    m_profileRequest->setEnabled(profiling && m_model->sites().state(*current) == SiteState::running());
    m_profileNote->setText(QStringLiteral("Enabling starts or restarts ") + current->name + QStringLiteral(" with PHP ") +
                           (effective ? effective->version : QString()) +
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
    QPointer<DebuggerView> self(this);
    m_isUpdatingSite = true;
    refresh();
    const Site expected = *current;
    Site updated = *current;
    const auto finish = [this](const std::optional<QString> &error) {
        setError(error);
        m_isUpdatingSite = false;
        refresh();
    };
    if (debug == true || profile == true) {
        if (current->spxEnabled || current->automaticDebugging) {
            finish(QStringLiteral("Turn off SPX and automatic request debugging before enabling manual debugging or "
                                  "profiling."));
            co_return;
        }
        const std::optional<QString> extension = m_xdebug->installedExtension(*effective);
        if (!extension) {
            finish(QStringLiteral("Install Xdebug for this runtime first."));
            co_return;
        }
        updated.debugExtensionPath = *extension;
        updated.phpVersion = effective->version;
    }
    if (debug) {
        updated.debugEnabled = *debug;
    }
    if (profile) {
        updated.profileEnabled = *profile;
    }
    const bool saved = co_await m_model->reconfigureSite(updated, expected, profile == true);
    if (!self) {
        co_return;
    }
    finish(saved ? std::nullopt : m_model->error());
}

void DebuggerView::openDebugTrigger(const Site &site)
{
    QUrl address = SiteActions::address(m_model, site);
    if (!address.isValid()) {
        return;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("XDEBUG_TRIGGER"), QStringLiteral("1"));
    address.setQuery(query);
    SiteActions::openWithDesktop(m_model, address);
}

} // namespace kiv
