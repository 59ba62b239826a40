#include "app/views/runtimes/RuntimesPage.h"

#include <algorithm>

#include <QBoxLayout>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>

#include "app/model/AppRuntimeChanges.h"
#include "app/model/OperationRunner.h"
#include "app/support/CopyButton.h"
#include "app/support/DisclosureButton.h"
#include "app/support/Divider.h"
#include "app/support/LayoutRows.h"
#include "app/support/ScrollingPage.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/runtimes/PHPGlobalDefaultsSheet.h"
#include "app/views/runtimes/PHPPreviewNotice.h"
#include "app/views/runtimes/PHPSettingsSheet.h"
#include "app/views/runtimes/RuntimeActions.h"
#include "app/views/runtimes/RuntimeExternalInstallations.h"
#include "app/views/runtimes/RuntimeLineControls.h"
#include "app/views/runtimes/RuntimeOperationStatus.h"
#include "app/views/runtimes/RuntimeTools.h"
#include "app/views/runtimes/RuntimeVersionLabel.h"
#include "app/views/settings/TerminalSetupSheet.h"
#include "core/foundation/UpdateCheckFrequency.h"
#include "core/runtimechanges/RuntimeSiteWorkflow.h"
#include "core/runtimes/RuntimeInstallQueue.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/software/PHPRuntimeVersion.h"
#include "core/upgrades/coordinator/UpdateCoordinator.h"

namespace kiv {

namespace {

constexpr int versionColumnWidth = 140;
constexpr int statusColumnWidth = 290;
constexpr int cellPaddingX = 10;
constexpr int headerPaddingY = 7;
constexpr int rowPaddingY = 3;
constexpr int rowHeight = 22;
constexpr int rowCornerRadius = 5;
constexpr int frequencyWidth = 120;

/// The shading behind an odd row: the alternate base colour with rounded outer corners only.
class RowShade final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().alternateBase());
        painter.drawRoundedRect(QRectF(rect()), rowCornerRadius, rowCornerRadius);
    }
};

bool containsText(const QString &text, const QString &query)
{
    return text.contains(query, Qt::CaseInsensitive);
}

bool matches(const RuntimeVersionLine &line, const QString &query)
{
    if (containsText(line.lineLabel, query)) {
        return true;
    }
    for (const RuntimeInstallation &installation : line.installed) {
        if (containsText(installation.version, query)) {
            return true;
        }
    }
    return line.availableRelease && (containsText(line.availableRelease->version, query) ||
                                     containsText(line.availableRelease->label, query));
}

bool isPHP86Preview(const QString &version)
{
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(version);
    return parsed && parsed->major == 8 && parsed->minor == 6 && parsed->isPrerelease();
}

} // namespace

RuntimesPage::RuntimesPage(Context context, RuntimeFamily family, QWidget *parent)
    : QWidget(parent)
    , m_context(std::move(context))
    , m_family(family)
{
    setObjectName(QStringLiteral("runtimesPage-") + rawValue(family));
    // Linux scroll bars are not overlays: the bar shows only while the page is taller than the
    // window, instead of an empty track beside a page that fits.
    const ScrollingPage *page = ScrollingPage::fill(this, {.vertical = Qt::ScrollBarAsNeeded});
    QWidget *content = page->content();
    QVBoxLayout *layout = page->column();
    layout->addWidget(makeVersionBlock());
    m_external = new RuntimeExternalInstallations(
        m_context, family, [this](const RuntimeInstallation &installation) { showSettings(installation); },
        content);
    layout->addWidget(m_external);
    layout->addWidget(new Divider(content));
    layout->addWidget(makeFrequencyRow());
    if (family == RuntimeFamily::php) {
        layout->addWidget(makePHPDefaultsRow());
        layout->addWidget(new Divider(content));
        m_tools = new RuntimeTools(m_context, content);
        layout->addWidget(m_tools);
    }
    layout->addWidget(new Divider(content));
    layout->addWidget(makeTerminalSection());
    layout->addStretch(1);

    connect(m_context.runtimes, &RuntimeManager::changed, this, &RuntimesPage::followModel);
    connect(m_context.downloads, &RuntimeInstallQueue::changed, this, &RuntimesPage::followModel);
    connect(m_context.siteWorkflow, &RuntimeSiteWorkflow::busyChanged, this, &RuntimesPage::followModel);
    connect(m_context.updates, &UpdateCoordinator::changed, this, &RuntimesPage::followModel);
    connect(m_context.changes, &AppRuntimeChanges::changed, this, &RuntimesPage::followModel);
    followModel();
}

QWidget *RuntimesPage::makeVersionBlock()
{
    auto *block = new QWidget(this);
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::relatedStep);
    layout->addWidget(makeHeaderRow());

    m_table = new QWidget(block);
    m_table->setObjectName(QStringLiteral("versionTable"));
    m_table->setAccessibleName(QStringLiteral("Versions"));
    m_grid = new QGridLayout(m_table);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setSpacing(0);
    m_grid->setColumnMinimumWidth(0, versionColumnWidth);
    m_grid->setColumnMinimumWidth(1, statusColumnWidth);
    m_grid->setColumnStretch(1, 1);
    QFont headerFont = font();
    headerFont.setWeight(QFont::Medium);
    for (int column = 0; column < 2; ++column) {
        auto *header =
            plainLabel(column == 0 ? QStringLiteral("Version") : QStringLiteral("Status"), m_table);
        header->setFont(headerFont);
        header->setContentsMargins(cellPaddingX, headerPaddingY, cellPaddingX, headerPaddingY);
        m_grid->addWidget(header, 0, column);
    }
    m_grid->addWidget(new Divider(m_table), 1, 0, 1, 2);
    m_grid->setRowMinimumHeight(2, Spacing::tightStep);
    m_empty = secondaryLine(QString(), m_table, false);
    m_empty->setObjectName(QStringLiteral("noVersions"));
    m_empty->setContentsMargins(cellPaddingX, cellPaddingX, cellPaddingX, cellPaddingX);
    m_grid->addWidget(m_empty, 3, 0, 1, 2);
    layout->addWidget(m_table);

    m_status = new RuntimeOperationStatus(m_context, block);
    layout->addWidget(m_status);
    if (m_family == RuntimeFamily::bun) {
        auto *note =
            secondaryText(QStringLiteral("Install Bun to use bun and bunx. Existing Node.js projects "
                                         "keep their selected runtime."),
                          block, true);
        note->setObjectName(QStringLiteral("bunNote"));
        layout->addWidget(note);
    }
    m_preview = new PHPPreviewNotice(block);
    layout->addWidget(m_preview);
    m_error = secondaryText({}, block, true);
    m_error->setObjectName(QStringLiteral("catalogError"));
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(symbolLine(QStringLiteral("exclamationmark.triangle"), m_error, block));
    return block;
}

QWidget *RuntimesPage::makeHeaderRow()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::rowStep);
    auto *title = plainLabel(QStringLiteral("Versions"), row);
    title->setFont(TextStyles::headline(title->font()));
    layout->addWidget(title);
    if (m_family != RuntimeFamily::php) {
        m_filter = new QLineEdit(row);
        m_filter->setObjectName(QStringLiteral("versionFilter"));
        m_filter->setPlaceholderText(QStringLiteral("Filter versions"));
        m_filter->setAccessibleName(QStringLiteral("Filter versions"));
        m_filter->setClearButtonEnabled(true);
        m_filter->setMaximumWidth(Spacing::filterFieldWidth);
        connect(m_filter, &QLineEdit::textChanged, this, &RuntimesPage::followModel);
        layout->addWidget(m_filter);
    }
    layout->addStretch(1);
    m_updateStable = new QPushButton(row);
    m_updateStable->setObjectName(QStringLiteral("updateStable"));
    connect(m_updateStable, &QPushButton::clicked, this, [this] {
        // The releases as they are now; the queue skips any that are pending meanwhile.
        for (const RuntimeRelease &release : stableUpdates()) {
            m_context.changes->install(release);
        }
    });
    layout->addWidget(m_updateStable);
    m_check = new QPushButton(Symbols::icon(QStringLiteral("arrow.clockwise")),
                              QStringLiteral("Check for Updates"), row);
    m_check->setObjectName(QStringLiteral("checkForUpdates"));
    m_check->setAccessibleName(QStringLiteral("Check for ") + kiv::title(m_family) +
                               QStringLiteral(" updates"));
    connect(m_check, &QPushButton::clicked, this,
            [this] { m_context.runner->launch(m_context.runner, m_context.updates->checkRuntimesNow()); });
    layout->addWidget(m_check);
    return row;
}

QWidget *RuntimesPage::makeFrequencyRow()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(plainLabel(QStringLiteral("Check for new versions"), row));
    layout->addStretch(1);
    m_frequency = new QComboBox(row);
    m_frequency->setObjectName(QStringLiteral("checkFrequency"));
    m_frequency->setAccessibleName(QStringLiteral("Check for new versions"));
    m_frequency->setFixedWidth(frequencyWidth);
    for (UpdateCheckFrequency frequency : allUpdateCheckFrequencies) {
        m_frequency->addItem(kiv::title(frequency), rawValue(frequency));
    }
    connect(m_frequency, &QComboBox::activated, this, [this](int index) {
        if (const std::optional<UpdateCheckFrequency> frequency =
                updateCheckFrequencyFromRawValue(m_frequency->itemData(index).toString())) {
            m_context.updates->setFrequency(*frequency);
        }
    });
    layout->addWidget(m_frequency);
    return row;
}

QWidget *RuntimesPage::makePHPDefaultsRow()
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::rowStep);
    layout->addWidget(plainLabel(QStringLiteral("PHP defaults"), row));
    auto *hint = secondaryText(QStringLiteral("Memory, uploads and timeout"), row, true);
    hint->setWordWrap(false);
    layout->addWidget(hint);
    layout->addStretch(1);
    m_configureDefaults = new QPushButton(QStringLiteral("Configure…"), row);
    m_configureDefaults->setObjectName(QStringLiteral("configurePHPDefaults"));
    m_configureDefaults->setAccessibleName(QStringLiteral("Configure PHP defaults"));
    connect(m_configureDefaults, &QPushButton::clicked, this, &RuntimesPage::showPHPDefaults);
    layout->addWidget(m_configureDefaults);
    return row;
}

QWidget *RuntimesPage::makeTerminalSection()
{
    auto *section = new QWidget(this);
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::relatedStep);
    auto *toggle = new DisclosureButton(QStringLiteral("Terminal setup"), section);
    toggle->setObjectName(QStringLiteral("terminalSetup"));
    layout->addWidget(toggle);
    auto *details = new QWidget(section);
    details->setObjectName(QStringLiteral("terminalDetails"));
    auto *detailsLayout = new QVBoxLayout(details);
    detailsLayout->setContentsMargins(0, Spacing::relatedStep, 0, 0);
    detailsLayout->setSpacing(Spacing::relatedStep);
    detailsLayout->addWidget(secondaryText(
        QStringLiteral("Use KIV’s selected PHP, Node.js, and Bun versions in Terminal and in your projects."),
        details, true));
    auto *instructionRow = new QHBoxLayout;
    const QString instruction = m_context.runtimes->shellPathInstruction();
    auto *line = plainLabel(instruction, details);
    line->setObjectName(QStringLiteral("shellPathInstruction"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    line->setFont(TextStyles::caption(mono));
    line->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    instructionRow->addWidget(line);
    instructionRow->addStretch(1);
    instructionRow->addWidget(new CopyButton(instruction, details));
    detailsLayout->addLayout(instructionRow);
    auto *setUp = new QPushButton(QStringLiteral("Set Up Terminal…"), details);
    setUp->setObjectName(QStringLiteral("setUpTerminal"));
    setUp->setAccessibleName(QStringLiteral("Set Up Terminal"));
    connect(setUp, &QPushButton::clicked, this, [this] {
        auto *sheet = new TerminalSetupSheet(m_context.runtimes, this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
    });
    auto *setUpRow = new QHBoxLayout;
    setUpRow->addWidget(setUp);
    setUpRow->addStretch(1);
    detailsLayout->addLayout(setUpRow);
    details->setVisible(false);
    layout->addWidget(details);
    connect(toggle, &QToolButton::toggled, details, &QWidget::setVisible);
    return section;
}

std::vector<RuntimeVersionLine> RuntimesPage::lines() const
{
    const RuntimeManager &runtimes = *m_context.runtimes;
    std::vector<RuntimeVersionLine> made =
        RuntimeVersionLine::make(m_family, runtimes.installations(), runtimes.releases(m_family));
    const QString query = m_filter ? m_filter->text() : QString();
    if (query.isEmpty()) {
        return made;
    }
    std::erase_if(made, [&](const RuntimeVersionLine &line) { return !matches(line, query); });
    return made;
}

std::vector<RuntimeRelease> RuntimesPage::stableUpdates() const
{
    std::vector<RuntimeRelease> updates = m_context.runtimes->availableUpdates(m_family);
    std::erase_if(updates, [](const RuntimeRelease &release) {
        return isPrereleaseVersion(release.family, release.version);
    });
    return updates;
}

std::optional<QString> RuntimesPage::previewVersion() const
{
    if (m_family != RuntimeFamily::php) {
        return std::nullopt;
    }
    const RuntimeManager &runtimes = *m_context.runtimes;
    for (const RuntimeVersionLine &line : RuntimeVersionLine::make(
             RuntimeFamily::php, runtimes.installations(), runtimes.releases(RuntimeFamily::php))) {
        if (line.availableRelease && isPHP86Preview(line.availableRelease->version)) {
            return line.availableRelease->version;
        }
        if (const RuntimeInstallation *primary = line.primaryInstallation();
            primary && isPHP86Preview(primary->version)) {
            return primary->version;
        }
    }
    return std::nullopt;
}

void RuntimesPage::followModel()
{
    const std::vector<RuntimeVersionLine> current = lines();
    if (current != m_shownLines) {
        rebuildRows(current);
    }
    const bool filtered = m_filter && !m_filter->text().isEmpty();
    m_empty->setText(filtered ? QStringLiteral("No versions match your filter.")
                              : QStringLiteral("Check for updates to load available versions."));
    m_empty->setVisible(current.empty());
    updateControls();
}

void RuntimesPage::rebuildRows(const std::vector<RuntimeVersionLine> &lines)
{
    for (QWidget *widget : m_rowWidgets) {
        discardRow(widget);
    }
    m_rowWidgets.clear();
    m_rowControls.clear();
    m_shownLines = lines;
    // Rows start below the header, the divider and its spacing; the empty text has row 3.
    constexpr int firstRow = 4;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const int row = firstRow + static_cast<int>(index);
        if (index % 2 == 1) {
            auto *shade = new RowShade(m_table);
            m_grid->addWidget(shade, row, 0, 1, 2);
            m_rowWidgets.push_back(shade);
        }
        auto *label = new RuntimeVersionLabel(lines[index], m_table);
        label->setContentsMargins(cellPaddingX, rowPaddingY, cellPaddingX, rowPaddingY);
        label->setMinimumHeight(rowHeight);
        m_grid->addWidget(label, row, 0);
        auto *controls = new RuntimeLineControls(
            m_context, lines[index],
            [this](const RuntimeInstallation &installation) { showSettings(installation); }, m_table);
        controls->setContentsMargins(cellPaddingX, rowPaddingY, cellPaddingX, rowPaddingY);
        controls->setMinimumHeight(rowHeight);
        m_grid->addWidget(controls, row, 1);
        m_rowWidgets.push_back(label);
        m_rowWidgets.push_back(controls);
        m_rowControls.push_back(controls);
    }
}

void RuntimesPage::updateControls()
{
    for (RuntimeLineControls *controls : m_rowControls) {
        controls->refresh();
    }
    m_status->refresh();
    updateStable();
    UpdateCoordinator &updates = *m_context.updates;
    const bool busy = m_context.changes->isOperationInProgress();
    m_check->setEnabled(!updates.isCheckingRuntimes() && !busy);
    if (m_configureDefaults) {
        m_configureDefaults->setEnabled(!busy);
    }
    const std::optional<QString> preview = previewVersion();
    m_preview->setVisible(preview.has_value());
    m_preview->setVersion(preview.value_or(QString()));
    // Only this family's catalogue speaks here; the check's own failures are shown while no
    // catalogue failed, since the check then reports nothing else.
    const RuntimeManager &runtimes = *m_context.runtimes;
    std::optional<QString> error = runtimes.catalogError(m_family);
    if (!error && !runtimes.catalogError()) {
        error = updates.error();
    }
    m_error->parentWidget()->setVisible(error.has_value());
    m_error->setText(error.value_or(QString()));
    const int frequency = m_frequency->findData(rawValue(updates.frequency()));
    if (frequency != m_frequency->currentIndex()) {
        m_frequency->setCurrentIndex(frequency);
    }
    m_external->refresh();
    if (m_tools) {
        m_tools->refresh();
    }
}

void RuntimesPage::updateStable()
{
    const std::vector<RuntimeRelease> stable = stableUpdates();
    m_updateStable->setVisible(stable.size() >= 2);
    const std::vector<RuntimeRelease> all = m_context.runtimes->availableUpdates(m_family);
    const bool anyPrerelease = std::any_of(all.begin(), all.end(), [](const RuntimeRelease &release) {
        return isPrereleaseVersion(release.family, release.version);
    });
    m_updateStable->setText(anyPrerelease ? QStringLiteral("Update Stable") : QStringLiteral("Update All"));
    m_updateStable->setAccessibleName(m_updateStable->text());
    const RuntimeInstallQueue &queue = *m_context.downloads;
    const bool allPending =
        std::all_of(stable.begin(), stable.end(),
                    [&queue](const RuntimeRelease &release) { return queue.isPending(release); });
    m_updateStable->setEnabled(m_context.changes->canQueueDownloads() && !allPending);
}

void RuntimesPage::showSettings(const RuntimeInstallation &installation)
{
    auto *sheet = new PHPSettingsSheet(m_context, installation, this);
    sheet->open();
}

void RuntimesPage::showPHPDefaults()
{
    auto *sheet = new PHPGlobalDefaultsSheet(m_context, this);
    sheet->open();
}

void RuntimesPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Catalogues never loaded: look once each time the page appears, for as long as it is shown.
    m_appearance.cancel();
    m_appearance = CancellationToken();
    if (!m_context.runtimes->catalogUpdatedAt(m_family)) {
        m_context.runner->launch(m_context.runner, m_context.updates->checkRuntimesNow(m_appearance));
    }
}

void RuntimesPage::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_appearance.cancel();
    // The page starts afresh the next time it is shown.
    if (m_filter) {
        m_filter->clear();
    }
}

} // namespace kiv
