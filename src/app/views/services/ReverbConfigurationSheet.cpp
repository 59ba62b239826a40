#include "app/views/services/ReverbConfigurationSheet.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>

#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/ContentHeight.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "core/creators/ReverbManager.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/foundation/KIVError.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/serving/SitePort.h"
#include "core/software/RuntimeFamily.h"

namespace kiv {

namespace {

constexpr std::int64_t firstSuggestedPort = 19080;
constexpr std::int64_t lastSuggestedPort = 19180;

std::int64_t suggestedPort(const ReverbManager &reverb)
{
    for (std::int64_t candidate = firstSuggestedPort; candidate <= lastSuggestedPort; ++candidate) {
        const auto &servers = reverb.instances();
        const bool reserved = std::any_of(servers.begin(), servers.end(), [&](const ReverbInstance &server) {
            return server.port == candidate;
        });
        if (!reserved && SitePort::isAvailable(candidate)) {
            return candidate;
        }
    }
    return firstSuggestedPort;
}

std::optional<std::int64_t> parsedPort(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!digits.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(value) : std::nullopt;
}

} // namespace

ReverbConfigurationSheet::ReverbConfigurationSheet(const ServicesContext &context,
                                                   std::optional<ReverbInstance> existing,
                                                   Completion completion, QWidget *parent)
    : QDialog(parent)
    , m_runner(context.runner)
    , m_reverb(context.reverb)
    , m_runtimes(context.runtimes)
    , m_existing(std::move(existing))
    , m_completion(std::move(completion))
{
    QVBoxLayout *layout =
        frameSheet(
            this,
            {.objectName = QStringLiteral("reverbConfigurationSheet"),
             .title = m_existing ? QStringLiteral("Reverb Settings") : QStringLiteral("New Reverb Server"),
             .width = Spacing::reverbConfigurationSheetWidth,
             .inset = Spacing::reverbConfigurationSheetInset,
             .spacing = Spacing::reverbConfigurationSheetSpacing,
             .subtitle = QStringLiteral("Choose a local port and the sites allowed to connect.")})
            .column;
    auto *form = new QFormLayout;
    const auto field = [this, form](const QString &name, const QString &label, const QString &text) {
        auto *edit = new QLineEdit(text, this);
        edit->setObjectName(name);
        edit->setAccessibleName(label);
        form->addRow(label, edit);
        return edit;
    };
    m_name = field(QStringLiteral("reverbName"), QStringLiteral("Name"),
                   m_existing ? m_existing->name : QStringLiteral("Local Reverb"));
    m_port = field(QStringLiteral("reverbPort"), QStringLiteral("Port"),
                   QString::number(m_existing ? m_existing->port : suggestedPort(*m_reverb)));
    m_origins = field(QStringLiteral("reverbOrigins"), QStringLiteral("Allowed origins"),
                      m_existing ? m_existing->allowedOrigins.join(QStringLiteral(", "))
                                 : QStringLiteral("localhost, 127.0.0.1"));
    m_autoStart = new QCheckBox(QStringLiteral("Start when KIV opens"), this);
    m_autoStart->setObjectName(QStringLiteral("reverbAutoStart"));
    m_autoStart->setChecked(m_existing ? m_existing->autoStart : true);
    form->addRow(m_autoStart);
    if (!m_existing) {
        m_php = new QComboBox(this);
        m_php->setObjectName(QStringLiteral("reverbPHP"));
        m_php->setAccessibleName(QStringLiteral("PHP"));
        for (const RuntimeInstallation &candidate : this->runtimes()) {
            m_php->addItem(candidate.version, candidate.executablePath);
        }
        if (const std::optional<RuntimeInstallation> chosen = runtime()) {
            m_php->setCurrentIndex(m_php->findData(chosen->executablePath));
        }
        form->addRow(QStringLiteral("PHP"), m_php);
    }
    layout->addLayout(form);
    auto *help = secondaryText(
        QStringLiteral("Enter hostnames without a scheme or port, separated by commas. Use "
                       "*.example.test for subdomains. Choosing * allows every browser origin."),
        this, true);
    layout->addWidget(help);
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("reverbError"));
    layout->addWidget(m_error);
    m_progress = new BusyLine(this);
    layout->addWidget(m_progress);
    auto *buttons = new QDialogButtonBox(this);
    m_cancel = buttons->addButton(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("cancelReverb"));
    m_save = buttons->addButton(m_existing ? QStringLiteral("Save") : QStringLiteral("Create Server"),
                                QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("saveReverb"));
    m_save->setDefault(true);
    connect(m_cancel, &QPushButton::clicked, this, &ReverbConfigurationSheet::reject);
    connect(m_save, &QPushButton::clicked, this, &ReverbConfigurationSheet::save);
    layout->addWidget(buttons);
    for (QLineEdit *edit : {m_name, m_port, m_origins}) {
        connect(edit, &QLineEdit::textChanged, this, [this] {
            if (m_inputRefused) {
                m_inputRefused = false;
                m_error->setMessage(std::nullopt);
                adjustSize();
            }
        });
    }
    connect(m_reverb, &ReverbManager::changed, this, &ReverbConfigurationSheet::follow);
    connect(m_runtimes, &RuntimeManager::changed, this, &ReverbConfigurationSheet::follow);
    follow();
    // A failure's details open below the form: the sheet grows for them instead of squeezing it.
    followContentHeight(this);
}

ReverbConfigurationSheet::~ReverbConfigurationSheet()
{
    m_cancelSave.cancel();
}

std::vector<RuntimeInstallation> ReverbConfigurationSheet::runtimes() const
{
    std::vector<RuntimeInstallation> result;
    for (const RuntimeInstallation &installation : m_runtimes->installations()) {
        if (installation.family == RuntimeFamily::php &&
            compareVersions(RuntimeFamily::php, installation.version, QStringLiteral("8.2.0")) >= 0) {
            result.push_back(installation);
        }
    }
    return result;
}

std::optional<RuntimeInstallation> ReverbConfigurationSheet::runtime() const
{
    const std::vector<RuntimeInstallation> candidates = runtimes();
    const QString chosen = m_php ? m_php->currentData().toString() : QString();
    for (const RuntimeInstallation &candidate : candidates) {
        if (candidate.executablePath == chosen) {
            return candidate;
        }
    }
    for (const RuntimeInstallation &candidate : candidates) {
        if (candidate.isDefault) {
            return candidate;
        }
    }
    return candidates.empty() ? std::nullopt : std::optional<RuntimeInstallation>(candidates.front());
}

void ReverbConfigurationSheet::follow()
{
    m_cancel->setText(m_saving ? QStringLiteral("Cancel Installation") : QStringLiteral("Cancel"));
    const bool ready = m_existing || (runtime() && m_runtimes->composerPath());
    m_save->setEnabled(!m_saving && ready);
    const QString &progress = m_reverb->progress();
    m_progress->setText(m_saving ? (progress.isEmpty() ? QStringLiteral("Preparing Reverb…") : progress)
                                 : QString());
    adjustSize();
}

void ReverbConfigurationSheet::reject()
{
    if (m_saving) {
        // The installation stops; its own failure handling says so in the sheet.
        m_cancelSave.cancel();
        return;
    }
    QDialog::reject();
}

void ReverbConfigurationSheet::save()
{
    if (m_saving) {
        return;
    }
    const std::optional<std::int64_t> port = parsedPort(m_port->text());
    if (!port) {
        m_error->setMessage(QStringLiteral("Enter a numeric port."));
        m_inputRefused = true;
        return;
    }
    QStringList origins;
    for (const QString &piece : m_origins->text().split(QLatin1Char(','))) {
        origins << piece.trimmed().toLower();
    }
    try {
        ReverbManager::validate(m_name->text(), *port, origins);
        if (m_existing) {
            ReverbInstance edited = *m_existing;
            edited.name = m_name->text();
            edited.port = *port;
            edited.allowedOrigins = origins;
            edited.autoStart = m_autoStart->isChecked();
            m_reverb->update(edited);
            if (m_completion) {
                m_completion(edited);
            }
            accept();
            return;
        }
    } catch (...) {
        m_error->setMessage(errorReply(std::current_exception()).sentence);
        m_inputRefused = true;
        adjustSize();
        return;
    }
    m_runner->launch(this, create(m_name->text(), *port, origins, m_autoStart->isChecked()));
}

QCoro::Task<> ReverbConfigurationSheet::create(QString name, std::int64_t port, QStringList origins,
                                               bool autoStart)
{
    const std::optional<RuntimeInstallation> php = runtime();
    const std::optional<QString> composer = m_runtimes->composerPath();
    if (!php || !composer) {
        QDialog::reject();
        co_return;
    }
    m_saving = true;
    m_cancelSave = CancellationToken();
    follow();
    QPointer<ReverbConfigurationSheet> self(this);
    OperationRunner *runner = m_runner;
    ReverbManager *reverb = m_reverb;
    // Named before the await: a closure made inside the awaited expression is destroyed twice by
    // this compiler.
    OperationRunner::TypedOperation<ReverbInstance> operation =
        [reverb, name, port, origins, php = *php, composer = *composer, autoStart](CancellationToken cancel) {
            return reverb->create(name, port, origins, php, composer, autoStart, std::move(cancel));
        };
    std::optional<ReverbInstance> created;
    std::optional<QString> failure;
    try {
        created = co_await runner->runOperation(std::move(operation), m_cancelSave);
    } catch (const CancellationError &) {
        failure = QStringLiteral("Installation cancelled. No new server was added.");
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    m_saving = false;
    if (failure) {
        m_error->setMessage(failure);
        follow();
        co_return;
    }
    if (m_completion && created) {
        m_completion(*created);
    }
    accept();
}

} // namespace kiv
