#include "app/views/sites/SiteCertificateSheet.h"

#include <QBoxLayout>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include "app/model/AppSiteSettings.h"
#include "app/model/AppViewState.h"
#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/BusySheetLock.h"
#include "app/support/Divider.h"
#include "app/support/FileDialogs.h"
#include "app/support/MessageBoxes.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "app/views/sites/SiteActions.h"
#include "core/foundation/ErrorReply.h"
#include "core/sites/SiteCertificates.h"
#include "core/sites/SiteManager.h"

namespace kiv {

namespace {

constexpr int fileLabelWidth = 85;

} // namespace

SiteCertificateSheet::SiteCertificateSheet(const SitesContext &context, Site site, QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_sites(context.sites)
    , m_settings(context.siteSettings)
    , m_state(context.viewState)
    , m_site(std::move(site))
{
    m_lock = new BusySheetLock(this);
    QVBoxLayout *layout = frameSheet(this, {.objectName = QStringLiteral("siteCertificateSheet"),
                                            .title = QStringLiteral("Certificate"),
                                            .width = Spacing::certificateSheetWidth,
                                            .inset = Spacing::certificateSheetInset,
                                            .spacing = Spacing::certificateSheetSpacing})
                              .column;
    auto *hostname = secondaryText(m_site.preferredHostname(), this, false);
    hostname->setObjectName(QStringLiteral("certificateHostname"));
    layout->addWidget(hostname);

    m_noCertificate =
        secondaryText(QStringLiteral("No certificate has been created. Turn on Local HTTPS to secure this "
                                     "site, or import your own certificate below."),
                      this, false);
    m_noCertificate->setObjectName(QStringLiteral("noCertificate"));
    layout->addWidget(m_noCertificate);
    m_summary = makeSummary();
    layout->addWidget(m_summary);

    auto *divider = new Divider(this);
    layout->addWidget(divider);
    auto *importTitle = plainLabel(QStringLiteral("Import a certificate"), this);
    importTitle->setFont(TextStyles::headline(importTitle->font()));
    layout->addWidget(importTitle);
    layout->addWidget(
        secondaryText(QStringLiteral("Choose a PEM certificate and matching private key. The certificate "
                                     "must cover this site's hostname and every alias. KIV checks the "
                                     "files before using them."),
                      this, true));
    layout->addWidget(makeFileRow(QStringLiteral("certificate"), QStringLiteral("Certificate"),
                                  &m_certificateName, &m_chooseCertificate));
    layout->addWidget(
        makeFileRow(QStringLiteral("privateKey"), QStringLiteral("Private key"), &m_keyName, &m_chooseKey));
    connect(m_chooseCertificate, &QPushButton::clicked, this,
            [this] { chooseFile(QStringLiteral("Choose Certificate"), false); });
    connect(m_chooseKey, &QPushButton::clicked, this,
            [this] { chooseFile(QStringLiteral("Choose Private Key"), true); });
    m_passphrase = new QLineEdit(this);
    m_passphrase->setObjectName(QStringLiteral("keyPassphrase"));
    m_passphrase->setEchoMode(QLineEdit::Password);
    m_passphrase->setPlaceholderText(QStringLiteral("Key passphrase (if encrypted)"));
    m_passphrase->setAccessibleName(QStringLiteral("Key passphrase"));
    layout->addWidget(m_passphrase);
    layout->addWidget(
        secondaryText(QStringLiteral("Used once to unlock a private copy. The passphrase is never saved; "
                                     "your original key stays unchanged."),
                      this, true));
    m_errorText = plainLabel(this);
    m_errorText->setObjectName(QStringLiteral("certificateError"));
    m_errorText->setWordWrap(true);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    TextStyles::makeWarning(m_errorText);
    layout->addWidget(m_errorText);

    auto *buttons = new QHBoxLayout;
    m_working = new BusyLine(this);
    m_working->setObjectName(QStringLiteral("certificateWorking"));
    buttons->addWidget(m_working);
    m_show = new QPushButton(QStringLiteral("Show in File Manager"), this);
    m_show->setObjectName(QStringLiteral("showCertificate"));
    m_show->setAccessibleName(QStringLiteral("Show in File Manager"));
    connect(m_show, &QPushButton::clicked, this, &SiteCertificateSheet::showInFileManager);
    buttons->addWidget(m_show);
    buttons->addStretch();
    m_done = new QPushButton(QStringLiteral("Done"), this);
    m_done->setObjectName(QStringLiteral("certificateDone"));
    m_done->setAccessibleName(QStringLiteral("Done"));
    connect(m_done, &QPushButton::clicked, this, &SiteCertificateSheet::reject);
    m_lock->addControls({m_renew, m_chooseCertificate, m_chooseKey, m_passphrase, m_done});
    buttons->addWidget(m_done);
    m_import = new QPushButton(QStringLiteral("Import"), this);
    m_import->setObjectName(QStringLiteral("importCertificate"));
    m_import->setAccessibleName(QStringLiteral("Import"));
    m_import->setDefault(true);
    connect(m_import, &QPushButton::clicked, this, [this] {
        if (m_certificate && m_privateKey && !m_lock->isHeld()) {
            m_runner->launch(this, importFiles());
        }
    });
    buttons->addWidget(m_import);
    layout->addLayout(buttons);
    refresh();
}

SiteCertificateSheet::~SiteCertificateSheet() = default;

QWidget *SiteCertificateSheet::makeSummary()
{
    auto *summary = new QWidget(this);
    auto *stack = new QVBoxLayout(summary);
    stack->setContentsMargins(0, 0, 0, 0);
    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight);
    m_subject = selectableText(summary, QStringLiteral("certificateSubject"));
    m_issuer = selectableText(summary, QStringLiteral("certificateIssuer"));
    m_validUntil = selectableText(summary, QStringLiteral("certificateValidUntil"));
    m_hostnames = selectableText(summary, QStringLiteral("certificateHostnames"));
    form->addRow(QStringLiteral("Issued to"), m_subject);
    form->addRow(QStringLiteral("Issued by"), m_issuer);
    form->addRow(QStringLiteral("Valid until"), m_validUntil);
    form->addRow(QStringLiteral("Hostnames"), m_hostnames);
    stack->addLayout(form);
    m_expired = plainLabel(QStringLiteral("This certificate has expired."), summary);
    m_expired->setObjectName(QStringLiteral("certificateExpired"));
    TextStyles::makeWarning(m_expired);
    stack->addWidget(m_expired);
    m_renew = new QPushButton(summary);
    m_renew->setObjectName(QStringLiteral("renewCertificate"));
    connect(m_renew, &QPushButton::clicked, this, &SiteCertificateSheet::confirmRenewal);
    stack->addWidget(m_renew, 0, Qt::AlignLeft);
    return summary;
}

QWidget *SiteCertificateSheet::makeFileRow(const QString &name, const QString &label, QLabel **chosen,
                                           QPushButton **choose)
{
    auto *row = new QWidget(this);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *title = secondaryText(label, row, false);
    title->setWordWrap(false);
    title->setFixedWidth(fileLabelWidth);
    layout->addWidget(title);
    *chosen = plainLabel(row);
    (*chosen)->setObjectName(name + QStringLiteral("File"));
    layout->addWidget(*chosen, 1);
    *choose = new QPushButton(QStringLiteral("Choose…"), row);
    (*choose)->setObjectName(QStringLiteral("choose") + label.left(1).toUpper() + name.mid(1));
    (*choose)->setAccessibleName(QStringLiteral("Choose ") + label);
    layout->addWidget(*choose);
    return row;
}

void SiteCertificateSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!m_loaded) {
        m_loaded = true;
        m_runner->launch(this, loadInfo());
    }
}

void SiteCertificateSheet::hideEvent(QHideEvent *event)
{
    m_passphrase->clear();
    QDialog::hideEvent(event);
}

void SiteCertificateSheet::refresh()
{
    const bool hasInfo = m_info != nullptr;
    m_noCertificate->setVisible(!hasInfo);
    m_summary->setVisible(hasInfo);
    m_show->setVisible(hasInfo);
    if (hasInfo) {
        m_subject->setText(m_info->subject);
        m_issuer->setText(m_info->issuer);
        m_validUntil->setText(
            QLocale().toString(m_info->expiresAt.toLocalTime().date(), QStringLiteral("d MMM yyyy")));
        if (m_info->expiresSoon()) {
            TextStyles::makeWarning(m_validUntil);
        } else {
            m_validUntil->setPalette(palette());
            m_validUntil->setForegroundRole(QPalette::WindowText);
        }
        m_hostnames->setText(m_info->dnsNames.join(QStringLiteral(", ")));
        m_expired->setVisible(m_info->isExpired());
        m_renew->setText(m_info->isCustom ? QStringLiteral("Use KIV Certificate…")
                                          : QStringLiteral("Renew Certificate…"));
        m_renew->setAccessibleName(m_renew->text());
    }
    const auto fileName = [](const std::optional<QString> &path) {
        return path ? QFileInfo(*path).fileName() : QStringLiteral("None selected");
    };
    m_certificateName->setText(fileName(m_certificate));
    m_keyName->setText(fileName(m_privateKey));
    m_errorText->setVisible(m_error.has_value());
    m_errorText->setText(m_error.value_or(QString()));
    m_working->setText(m_lock->isHeld() ? QStringLiteral("Working…") : QString());
    m_import->setEnabled(m_certificate && m_privateKey && !m_lock->isHeld());
}

void SiteCertificateSheet::chooseFile(const QString &title, bool key)
{
    FileRequest request;
    request.kind = FileRequest::Kind::openFile;
    request.prompt = QStringLiteral("Choose");
    request.message = title;
    QPointer<SiteCertificateSheet> self(this);
    FileDialogs::choose(this, request, [self, key](std::optional<QString> path) {
        if (!self) {
            return;
        }
        // The result always replaces the choice, so a cancelled panel clears it.
        if (key) {
            self->m_privateKey = std::move(path);
            self->m_passphrase->clear();
        } else {
            self->m_certificate = std::move(path);
        }
        self->refresh();
    });
}

QCoro::Task<> SiteCertificateSheet::loadInfo()
{
    QPointer<SiteCertificateSheet> self(this);
    std::optional<SiteCertificateInfo> info;
    try {
        info = co_await m_sites->certificateInfo(m_site);
    } catch (...) {
        // An unreadable certificate reads as none: the import below is how to replace it.
    }
    if (!self) {
        co_return;
    }
    m_info = info ? std::make_unique<SiteCertificateInfo>(*info) : nullptr;
    refresh();
}

QCoro::Task<> SiteCertificateSheet::importFiles()
{
    QPointer<SiteCertificateSheet> self(this);
    QPointer<AppSiteSettings> settings(m_settings);
    m_lock->setHeld(true);
    QString passphrase = m_passphrase->text();
    refresh();
    std::optional<PreparedSitePrivateKey> prepared;
    try {
        prepared = co_await SiteCertificates::preparePrivateKey(*m_privateKey, passphrase, QDir::tempPath());
    } catch (...) {
        const QString sentence = errorReply(std::current_exception()).sentence;
        passphrase.fill(QChar(0));
        if (self) {
            m_error = sentence;
            m_lock->setHeld(false);
            m_passphrase->clear();
            refresh();
        }
        co_return;
    }
    passphrase.fill(QChar(0));
    if (!self || !settings) {
        prepared->remove();
        co_return;
    }
    m_passphrase->clear();
    const bool imported = co_await settings->importCertificate(m_site, *m_certificate, prepared->file);
    try {
        prepared->remove();
    } catch (...) {
        // A copy left behind stays in the private temporary folder; the import's outcome stands.
    }
    if (!self) {
        co_return;
    }
    m_lock->setHeld(false);
    finish(imported);
}

void SiteCertificateSheet::confirmRenewal()
{
    Confirmation question;
    question.title = QStringLiteral("Create a new KIV certificate?");
    question.text =
        QStringLiteral("The current certificate and key will be backed up inside KIV. A running site "
                       "restarts with its new certificate.");
    question.confirm = QStringLiteral("Create Certificate");
    QPointer<SiteCertificateSheet> self(this);
    MessageBoxes::confirm(this, question, [self](bool confirmed) {
        if (self && confirmed && !self->m_lock->isHeld()) {
            self->m_runner->launch(self.data(), self->renew());
        }
    });
}

QCoro::Task<> SiteCertificateSheet::renew()
{
    QPointer<SiteCertificateSheet> self(this);
    m_lock->setHeld(true);
    refresh();
    const bool renewed = co_await m_settings->renewCertificate(m_site);
    if (!self) {
        co_return;
    }
    m_lock->setHeld(false);
    finish(renewed);
}

void SiteCertificateSheet::finish(bool succeeded)
{
    if (succeeded) {
        accept();
        return;
    }
    // The failure is shown here, next to the files, rather than again by the window's banner.
    m_error = m_state->error();
    m_state->setError(std::nullopt);
    m_passphrase->clear();
    refresh();
}

void SiteCertificateSheet::showInFileManager()
{
    // File managers differ in how they select a file; the folder that holds it is what they all
    // open.
    const QString certificate = m_sites->certificatePath(m_site);
    SiteActions::openWithDesktop(m_state, QUrl::fromLocalFile(QFileInfo(certificate).absolutePath()));
}

} // namespace kiv
