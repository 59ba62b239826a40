#include "app/views/sites/SiteConfigurationSheet.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QToolButton>

#include "app/model/AppSiteSettings.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/BusySheetLock.h"
#include "app/support/DisclosureButton.h"
#include "app/support/ErrorLine.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/views/sites/SiteSettingsText.h"
#include "core/foundation/ErrorReply.h"

namespace kiv {

namespace {

constexpr int formHeight = 360;
constexpr int headersHeight = 100;
constexpr int headersPoints = 12;

QLineEdit *field(const QString &objectName, const QString &label, const QString &text, QWidget *parent)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(objectName);
    edit->setAccessibleName(label);
    return edit;
}

QCheckBox *settingToggle(const QString &objectName, const QString &text, bool checked, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(objectName);
    box->setAccessibleName(text);
    box->setChecked(checked);
    return box;
}

std::optional<QString> unlessEmpty(const QString &text)
{
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

SiteConfigurationSheet::SiteConfigurationSheet(const SitesContext &context, Site site, QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_settings(context.siteSettings)
    , m_state(context.viewState)
    , m_original(std::move(site))
    , m_lock(new BusySheetLock(this))
{
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("siteConfigurationSheet"),
                                            .title = QStringLiteral("Site Settings"),
                                            .width = Spacing::siteSettingsSheetWidth,
                                            .inset = Spacing::siteSettingsSheetInset,
                                            .spacing = Spacing::siteSettingsSheetSpacing})
                              .column;

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(formHeight);
    m_form = new QWidget(scroll);
    auto *rows = new QFormLayout(m_form);
    makeForm(rows);
    scroll->setWidget(m_form);
    layout->addWidget(scroll);

    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("siteSettingsError"));
    layout->addWidget(m_error);
    auto *buttonRow = new QHBoxLayout;
    m_progress = new BusyLine(this);
    m_progress->setObjectName(QStringLiteral("siteSettingsProgress"));
    buttonRow->addWidget(m_progress, 1);
    buttonRow->addStretch();
    auto *buttons = new QDialogButtonBox(this);
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_cancel->setObjectName(QStringLiteral("cancelSiteSettings"));
    m_cancel->setAutoDefault(false);
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("saveSiteSettings"));
    m_save->setDefault(true);
    buttonRow->addWidget(buttons);
    layout->addLayout(buttonRow);

    m_lock->addControls({m_form, m_cancel, m_save});
    connect(m_cancel, &QPushButton::clicked, this, &SiteConfigurationSheet::reject);
    connect(m_save, &QPushButton::clicked, this, [this] {
        if (!m_lock->isHeld()) {
            m_runner->launch(this, save());
        }
    });
}

void SiteConfigurationSheet::makeForm(QFormLayout *rows)
{
    const Site &site = m_original;
    m_name = field(QStringLiteral("siteName"), QStringLiteral("Name"), site.name, m_form);
    rows->addRow(QStringLiteral("Name"), m_name);
    m_localHost =
        field(QStringLiteral("localHost"), QStringLiteral("Local hostname"), site.localHost, m_form);
    rows->addRow(QStringLiteral("Local hostname"), m_localHost);
    m_aliases = field(QStringLiteral("aliases"), QStringLiteral("Aliases"),
                      SiteSettingsText::aliasesText(site.aliases), m_form);
    m_aliases->setPlaceholderText(QStringLiteral("api.project.test, admin.project.test"));
    rows->addRow(QStringLiteral("Aliases"), m_aliases);
    m_port = new QSpinBox(m_form);
    m_port->setObjectName(QStringLiteral("httpPort"));
    m_port->setAccessibleName(QStringLiteral("HTTP port"));
    m_port->setRange(1, 65535);
    m_port->setGroupSeparatorShown(false);
    m_port->setValue(static_cast<int>(site.port));
    rows->addRow(QStringLiteral("HTTP port"), m_port);
    m_proxyTarget = field(QStringLiteral("proxyTarget"), QStringLiteral("Proxy target"),
                          site.proxyTarget.value_or(QString()), m_form);
    m_proxyTarget->setPlaceholderText(QStringLiteral("http://127.0.0.1:3000"));
    connect(m_proxyTarget, &QLineEdit::textEdited, this, [this] { m_proxyTargetEdited = true; });
    rows->addRow(QStringLiteral("Proxy target"), m_proxyTarget);
    m_nodeScript = field(QStringLiteral("nodeScript"), QStringLiteral("npm script"), site.nodeScript, m_form);
    rows->addRow(QStringLiteral("npm script"), m_nodeScript);
    m_group = field(QStringLiteral("group"), QStringLiteral("Group"), site.group.value_or(QString()), m_form);
    rows->addRow(QStringLiteral("Group"), m_group);
    m_documentRoot = field(QStringLiteral("documentRoot"), QStringLiteral("Document root"),
                           site.customDocumentRoot.value_or(QString()), m_form);
    m_documentRoot->setPlaceholderText(QStringLiteral("Automatic"));
    rows->addRow(QStringLiteral("Document root"), m_documentRoot);

    QWidget *front = makeFrontControllerRow(site);
    rows->addRow(QStringLiteral("Front controller"), front);

    m_spaFallback = settingToggle(QStringLiteral("spaFallback"), QStringLiteral("Single-page app fallback"),
                                  site.spaFallback, m_form);
    rows->addRow(m_spaFallback);
    m_directoryListing = settingToggle(QStringLiteral("directoryListing"),
                                       QStringLiteral("List files in folders without an index"),
                                       site.directoryListing, m_form);
    rows->addRow(m_directoryListing);

    addHeaderRows(rows, site);
    chooseRows(rows, front);
}

/// The front controller and the number of PHP workers, on one row.
QWidget *SiteConfigurationSheet::makeFrontControllerRow(const Site &site)
{
    auto *front = new QWidget(m_form);
    auto *frontRow = new QHBoxLayout(front);
    frontRow->setContentsMargins(0, 0, 0, 0);
    m_frontController = field(QStringLiteral("frontController"), QStringLiteral("Front controller"),
                              site.frontController, front);
    m_workers = new QSpinBox(front);
    m_workers->setObjectName(QStringLiteral("phpWorkers"));
    m_workers->setAccessibleName(QStringLiteral("PHP workers"));
    m_workers->setPrefix(QStringLiteral("PHP workers: "));
    m_workers->setRange(2, 32);
    m_workers->setValue(static_cast<int>(site.phpWorkers));
    frontRow->addWidget(m_frontController, 1);
    frontRow->addWidget(m_workers);
    return front;
}

/// The disclosure button and the editor of the response headers, one per line.
void SiteConfigurationSheet::addHeaderRows(QFormLayout *rows, const Site &site)
{
    m_headersToggle = new DisclosureButton(QStringLiteral("Response Headers"), m_form);
    m_headersToggle->setObjectName(QStringLiteral("responseHeadersToggle"));
    rows->addRow(m_headersToggle);
    m_headersBox = new QWidget(m_form);
    auto *headers = new QVBoxLayout(m_headersBox);
    headers->setContentsMargins(0, 0, 0, 0);
    auto *caption =
        secondaryLine(QStringLiteral("One header per line, such as X-Project: KIV."), m_headersBox);
    headers->addWidget(caption);
    m_headers = new QPlainTextEdit(SiteSettingsText::headersText(site.responseHeaders), m_headersBox);
    m_headers->setObjectName(QStringLiteral("responseHeaders"));
    m_headers->setAccessibleName(QStringLiteral("Response Headers"));
    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    monospaced.setPointSize(headersPoints);
    m_headers->setFont(monospaced);
    m_headers->setFixedHeight(headersHeight);
    m_headers->setTabChangesFocus(true);
    headers->addWidget(m_headers);
    rows->addRow(m_headersBox);
    // Through the form's row, which would otherwise show the editor again when rows are chosen.
    connect(m_headersToggle, &QToolButton::toggled, this,
            [rows, box = m_headersBox](bool open) { rows->setRowVisible(box, open); });
}

void SiteConfigurationSheet::chooseRows(QFormLayout *rows, QWidget *front)
{
    // The kind never changes in this sheet, so the rows are chosen once.
    const SiteKind kind = m_original.kind;
    const bool isPHP = kind == SiteKind::laravel || kind == SiteKind::php;
    rows->setRowVisible(m_proxyTarget, kind == SiteKind::proxy);
    rows->setRowVisible(m_nodeScript, kind == SiteKind::node);
    rows->setRowVisible(m_documentRoot, kind != SiteKind::proxy);
    rows->setRowVisible(front, isPHP);
    rows->setRowVisible(m_spaFallback, kind == SiteKind::staticSite);
    rows->setRowVisible(m_directoryListing, kind == SiteKind::php || kind == SiteKind::staticSite);
    const bool hasHeaders = kind != SiteKind::node;
    rows->setRowVisible(m_headersToggle, hasHeaders);
    rows->setRowVisible(m_headersBox, hasHeaders && m_headersToggle->isChecked());
}

Site SiteConfigurationSheet::edited() const
{
    Site site = m_original;
    site.name = m_name->text();
    site.localHost = m_localHost->text();
    site.aliases = SiteSettingsText::aliases(m_aliases->text());
    site.port = m_port->value();
    if (m_proxyTargetEdited) {
        site.proxyTarget = m_proxyTarget->text();
    }
    site.nodeScript = m_nodeScript->text();
    site.group = unlessEmpty(m_group->text());
    site.customDocumentRoot = unlessEmpty(m_documentRoot->text());
    site.frontController = m_frontController->text();
    site.phpWorkers = m_workers->value();
    site.spaFallback = m_spaFallback->isChecked();
    site.directoryListing = m_directoryListing->isChecked();
    return site;
}

QCoro::Task<> SiteConfigurationSheet::save()
{
    QPointer<SiteConfigurationSheet> self(this);
    Site site = edited();
    try {
        site.responseHeaders = SiteSettingsText::headers(m_headers->toPlainText());
    } catch (...) {
        m_error->setMessage(errorReply(std::current_exception()).sentence);
        co_return;
    }
    setSaving(true);
    m_error->setMessage(std::nullopt);
    const bool saved = co_await m_settings->reconfigureSite(site, m_original, false);
    if (!self) {
        co_return;
    }
    setSaving(false);
    if (saved) {
        accept();
        co_return;
    }
    // The sentence belongs beside the form the user is editing, not in the window's banner.
    m_error->setMessage(m_state->error());
    m_state->setError(std::nullopt);
}

bool SiteConfigurationSheet::isSaving() const
{
    return m_lock->isHeld();
}

void SiteConfigurationSheet::setSaving(bool saving)
{
    m_lock->setHeld(saving);
    m_progress->setText(saving ? QStringLiteral("Applying changes…") : QString());
}

} // namespace kiv
