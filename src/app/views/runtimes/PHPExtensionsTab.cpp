#include "app/views/runtimes/PHPExtensionsTab.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

#include "app/support/Divider.h"
#include "app/support/FileDialogs.h"
#include "app/support/LayoutRows.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/runtimes/PHPSettingsSheet.h"
#include "core/php/PHPExtensionManager.h"

namespace kiv {

namespace {

constexpr int rowHeight = 29;
constexpr int rowInset = 10;
constexpr int statusHeight = 14;
constexpr int listMinimumHeight = 80;

const QStringList offeredExtensions = {QStringLiteral("intl"), QStringLiteral("sodium")};

QLabel *moduleName(const QString &name, QWidget *parent)
{
    QLabel *label = codeText(name, parent);
    label->setObjectName(QStringLiteral("extensionName"));
    return label;
}

QWidget *rowFrame(const QString &objectName, QWidget *parent, QHBoxLayout **layout)
{
    auto *row = new QWidget(parent);
    row->setObjectName(objectName);
    row->setFixedHeight(rowHeight);
    *layout = new QHBoxLayout(row);
    (*layout)->setContentsMargins(rowInset, 0, rowInset, 0);
    (*layout)->setSpacing(Spacing::relatedStep);
    return row;
}

} // namespace

PHPExtensionsTab::PHPExtensionsTab(PHPSettingsSheet &sheet, std::shared_ptr<PHPExtensionManager> extensions,
                                   RuntimeInstallation installation, QWidget *parent)
    : QWidget(parent)
    , m_sheet(sheet)
    , m_extensions(std::move(extensions))
    , m_installation(std::move(installation))
{
    setObjectName(QStringLiteral("extensionsTab"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::rowStep);
    auto *header = new QHBoxLayout;
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("extensionFilter"));
    m_filter->setPlaceholderText(QStringLiteral("Filter extensions"));
    m_filter->setAccessibleName(QStringLiteral("Filter extensions"));
    m_filter->setClearButtonEnabled(true);
    connect(m_filter, &QLineEdit::textChanged, this, [this] { refresh(m_busy, m_status->isVisible()); });
    header->addWidget(m_filter);
    // A push button with a menu keeps room for its arrow beside the text.
    m_add = new QPushButton(QStringLiteral("Add Extension"), this);
    m_add->setObjectName(QStringLiteral("addExtension"));
    m_add->setAccessibleName(QStringLiteral("Add Extension"));
    auto *menu = new QMenu(m_add);
    m_installRedis = menu->addAction(QStringLiteral("Install Redis Extension"), this, [this] {
        const std::shared_ptr<PHPExtensionManager> extensions = m_extensions;
        const RuntimeInstallation installation = m_installation;
        m_sheet->perform([extensions, installation](CancellationToken cancel) {
            return extensions->installRedis(installation, std::move(cancel));
        });
    });
    m_installRedis->setObjectName(QStringLiteral("installRedisExtension"));
    menu->addAction(QStringLiteral("Import .so File…"), this, &PHPExtensionsTab::importExtension)
        ->setObjectName(QStringLiteral("importExtension"));
    m_add->setMenu(menu);
    header->addWidget(m_add);
    layout->addLayout(header);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("extensionList"));
    scroll->setWidgetResizable(true);
    scroll->setMinimumHeight(listMinimumHeight);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list = new QWidget(scroll);
    m_rows = new QVBoxLayout(m_list);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    m_rows->addStretch(1);
    scroll->setWidget(m_list);
    layout->addWidget(scroll, 1);

    m_status = secondaryLine({}, this);
    m_status->setObjectName(QStringLiteral("extensionStatus"));
    m_status->setFixedHeight(statusHeight);
    layout->addWidget(m_status);
    auto *explanation =
        secondaryLine(QStringLiteral("Extensions apply to this PHP version. Running sites restart "
                                     "automatically. SPX profiling and Xdebug are enabled per site on "
                                     "the Debugger page."),
                      this);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);
    m_hint = secondaryLine({}, this);
    m_hint->setObjectName(QStringLiteral("extensionHint"));
    m_hint->setWordWrap(true);
    layout->addWidget(m_hint);
}

bool PHPExtensionsTab::matchesFilter(const QString &name) const
{
    return m_filter->text().isEmpty() || name.contains(m_filter->text(), Qt::CaseInsensitive);
}

void PHPExtensionsTab::refresh(bool busy, bool operationRunning)
{
    const std::vector<PHPExtensionInfo> &current = m_extensions->extensions();
    if (!m_built || m_shownFilter != m_filter->text() || !hasSameRows(m_shown, current)) {
        m_busy = busy;
        rebuildRows();
    } else {
        // A switch flipped or an operation started or ended: the rows stay, so the list keeps
        // its place and the control in hand keeps its focus.
        m_shown = current;
        updateSwitches();
        if (m_busy != busy) {
            m_busy = busy;
            updateEnabled();
        }
    }
    m_add->setEnabled(!busy);
    const std::vector<PHPExtensionInfo> &listed = m_extensions->extensions();
    m_installRedis->setEnabled(
        std::none_of(listed.begin(), listed.end(), [](const PHPExtensionInfo &extension) {
            return extension.name == QLatin1String("redis");
        }));
    m_status->setText(m_extensions->isBusy() ? m_extensions->operation()
                                             : QStringLiteral("Applying PHP configuration…"));
    // Kept in place while hidden, so the list does not jump when an operation starts.
    QSizePolicy policy = m_status->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    m_status->setSizePolicy(policy);
    m_status->setVisible(operationRunning);
    bool anyMissing = false;
    for (const QString &name : offeredExtensions) {
        anyMissing = anyMissing || m_list->findChild<QWidget *>(QStringLiteral("missing-") + name) != nullptr;
    }
    if (m_installation.isManaged()) {
        m_hint->setText(
            QStringLiteral("Prebuilt downloads are ready to use. No developer tools are needed."));
    } else {
        m_hint->setText(anyMissing ? QStringLiteral("Download a KIV PHP version to add intl and sodium.")
                                   : QString());
    }
    m_hint->setVisible(!m_hint->text().isEmpty());
}

bool PHPExtensionsTab::hasSameRows(const std::vector<PHPExtensionInfo> &shown,
                                   const std::vector<PHPExtensionInfo> &current)
{
    return std::equal(shown.begin(), shown.end(), current.begin(), current.end(),
                      [](PHPExtensionInfo first, const PHPExtensionInfo &second) {
                          first.isEnabled = second.isEnabled;
                          return first == second;
                      });
}

void PHPExtensionsTab::updateSwitches()
{
    for (const PHPExtensionInfo &extension : m_shown) {
        if (QWidget *row = m_list->findChild<QWidget *>(QStringLiteral("extension-") + extension.id)) {
            if (auto *toggle = row->findChild<QCheckBox *>(QStringLiteral("extensionToggle"))) {
                toggle->setChecked(extension.isEnabled);
            }
        }
    }
}

void PHPExtensionsTab::updateEnabled()
{
    // Disabling the focused switch would send the focus on from row to row, each scrolled into
    // view, to the end of the list; it is set aside instead and comes back once the operation is
    // over.
    QWidget *focused = window()->focusWidget();
    if (m_busy && focused && m_list->isAncestorOf(focused)) {
        m_returnFocus = focused;
        focused->clearFocus();
    }
    for (QWidget *control : m_list->findChildren<QWidget *>()) {
        const QString name = control->objectName();
        if (name == QLatin1String("extensionToggle") || name == QLatin1String("extensionActions")) {
            control->setEnabled(!m_busy);
        } else if (name == QLatin1String("installMissing")) {
            control->setEnabled(!m_busy && m_installation.isManaged());
        }
    }
    if (!m_busy && m_returnFocus) {
        m_returnFocus->setFocus(Qt::OtherFocusReason);
        m_returnFocus = nullptr;
    }
}

void PHPExtensionsTab::rebuildRows()
{
    m_built = true;
    m_shown = m_extensions->extensions();
    m_shownFilter = m_filter->text();
    // Every row but the closing stretch; the rows are few, a runtime lists some dozens of modules.
    removeRows(m_rows, 0, 1);
    int position = 0;
    const auto add = [&](QWidget *row) {
        m_rows->insertWidget(position++, row);
        auto *divider = new Divider(m_list);
        m_rows->insertWidget(position++, divider);
    };
    for (const QString &name : offeredExtensions) {
        const bool listed =
            std::any_of(m_shown.begin(), m_shown.end(),
                        [&](const PHPExtensionInfo &extension) { return extension.name.toLower() == name; });
        if (!listed && matchesFilter(name)) {
            add(missingRow(name));
        }
    }
    for (const PHPExtensionInfo &extension : m_shown) {
        if (matchesFilter(extension.name)) {
            add(extensionRow(extension));
        }
    }
}

QWidget *PHPExtensionsTab::missingRow(const QString &name)
{
    QHBoxLayout *layout = nullptr;
    QWidget *row = rowFrame(QStringLiteral("missing-") + name, m_list, &layout);
    layout->addWidget(moduleName(name, row));
    layout->addWidget(secondaryLine(name == QLatin1String("intl") ? QStringLiteral("Internationalization")
                                                                  : QStringLiteral("Cryptography"),
                                    row));
    layout->addStretch(1);
    auto *install = new QPushButton(QStringLiteral("Install"), row);
    install->setObjectName(QStringLiteral("installMissing"));
    install->setAccessibleName(QStringLiteral("Install ") + name + QStringLiteral(" for PHP ") +
                               m_installation.version);
    install->setEnabled(!m_busy && m_installation.isManaged());
    connect(install, &QPushButton::clicked, this, [this, name] {
        const std::shared_ptr<PHPExtensionManager> extensions = m_extensions;
        const RuntimeInstallation installation = m_installation;
        m_sheet->perform([extensions, installation, name](CancellationToken cancel) {
            return extensions->install(name, installation, std::move(cancel));
        });
    });
    layout->addWidget(install);
    return row;
}

QWidget *PHPExtensionsTab::extensionRow(const PHPExtensionInfo &extension)
{
    QHBoxLayout *layout = nullptr;
    QWidget *row = rowFrame(QStringLiteral("extension-") + extension.id, m_list, &layout);
    layout->addWidget(moduleName(extension.name, row));
    if (extension.version && !extension.version->isEmpty()) {
        layout->addWidget(secondaryLine(*extension.version, row));
    }
    layout->addStretch(1);
    if (extension.canToggle()) {
        auto *toggle = new QCheckBox(row);
        toggle->setObjectName(QStringLiteral("extensionToggle"));
        toggle->setAccessibleName(extension.name);
        toggle->setChecked(extension.isEnabled);
        toggle->setEnabled(!m_busy);
        // The switch shows the list's state: the reload after the change sets it.
        connect(toggle, &QCheckBox::clicked, this, [this, toggle, extension](bool enabled) {
            toggle->setChecked(!enabled);
            const std::shared_ptr<PHPExtensionManager> extensions = m_extensions;
            const RuntimeInstallation installation = m_installation;
            const QString id = extension.id;
            m_sheet->perform([extensions, installation, id, enabled](CancellationToken cancel) {
                return extensions->setEnabled(enabled, id, installation, std::move(cancel));
            });
        });
        layout->addWidget(toggle);
    } else {
        QString badge = QStringLiteral("Configured in ini");
        if (extension.isBuiltIn) {
            badge = QStringLiteral("Built in");
        } else if (extension.name == QLatin1String("xdebug") || extension.name == QLatin1String("spx")) {
            badge = QStringLiteral("Per site");
        }
        auto *label = secondaryLine(badge, row);
        label->setObjectName(QStringLiteral("extensionBadge"));
        layout->addWidget(label);
    }
    if (extension.canRemove) {
        auto *actions = new QToolButton(row);
        actions->setObjectName(QStringLiteral("extensionActions"));
        actions->setIcon(Symbols::icon(QStringLiteral("ellipsis.circle")));
        actions->setAutoRaise(true);
        actions->setPopupMode(QToolButton::InstantPopup);
        TextStyles::hideMenuIndicator(actions);
        actions->setAccessibleName(extension.name + QStringLiteral(" actions"));
        actions->setEnabled(!m_busy);
        auto *menu = new QMenu(actions);
        const QString id = extension.id;
        menu->addAction(QStringLiteral("Remove Extension"), this,
                        [this, id] {
                            const std::shared_ptr<PHPExtensionManager> extensions = m_extensions;
                            const RuntimeInstallation installation = m_installation;
                            m_sheet->perform([extensions, installation, id](CancellationToken cancel) {
                                return extensions->remove(id, installation, std::move(cancel));
                            });
                        })
            ->setObjectName(QStringLiteral("removeExtension"));
        actions->setMenu(menu);
        layout->addWidget(actions);
    }
    return row;
}

void PHPExtensionsTab::importExtension()
{
    const FileRequest request{
        .kind = FileRequest::Kind::openFile,
        .prompt = QStringLiteral("Import Extension"),
        .message =
            QStringLiteral("Choose a PHP extension built for this runtime and computer. Imported extensions "
                           "start disabled."),
    };
    FileDialogs::choose(this, request, [this](std::optional<QString> file) {
        if (!file) {
            return;
        }
        const std::shared_ptr<PHPExtensionManager> extensions = m_extensions;
        const RuntimeInstallation installation = m_installation;
        const QString chosen = *file;
        m_sheet->perform([extensions, installation, chosen](CancellationToken cancel) -> QCoro::Task<> {
            return [](std::shared_ptr<PHPExtensionManager> manager, QString module,
                      RuntimeInstallation runtime, CancellationToken token) -> QCoro::Task<> {
                co_await manager->importExtension(std::move(module), std::move(runtime), false,
                                                  std::move(token));
            }(extensions, chosen, installation, std::move(cancel));
        });
    });
}

} // namespace kiv
