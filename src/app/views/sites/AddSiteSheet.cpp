#include "app/views/sites/AddSiteSheet.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "app/model/OperationRunner.h"
#include "app/support/BusyLine.h"
#include "app/support/BusySheetLock.h"
#include "app/support/ContentHeight.h"
#include "app/support/DisclosureButton.h"
#include "app/support/ErrorLine.h"
#include "app/support/PageHeading.h"
#include "app/support/PickerItems.h"
#include "app/support/SecondaryText.h"
#include "app/support/SheetFrame.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/views/sites/DatabaseServerChoice.h"
#include "app/views/sites/SiteActions.h"
#include "app/views/sites/SiteCreation.h"
#include "core/creators/LaravelInstaller.h"
#include "core/creators/PHPMyAdminInstaller.h"
#include "core/creators/SiteCreator.h"
#include "core/creators/WordPressInstaller.h"
#include "core/externaldb/connections/ExternalDatabaseManager.h"
#include "core/foundation/CancellationError.h"
#include "core/foundation/ErrorReply.h"
#include "core/runtimes/RuntimeManager.h"
#include "core/services/registry/ServiceManager.h"
#include "core/software/RuntimeFamily.h"
#include "core/software/RuntimeProject.h"

namespace kiv {

namespace {

const QString existingKind = QStringLiteral("existing");
const QString localServer = QStringLiteral("local");

struct KindItem
{
    const char *id;
    const char *title;
};
constexpr KindItem kinds[] = {
    {"existing", "Existing Project"}, {"laravel", "Laravel"},    {"wordpress", "WordPress"},
    {"phpmyadmin", "phpMyAdmin"},     {"static", "Static Site"}, {"proxy", "Proxy"},
};

QLineEdit *lineEdit(const QString &objectName, const QString &accessibleName, QWidget *parent)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(objectName);
    edit->setAccessibleName(accessibleName);
    return edit;
}

QComboBox *picker(const QString &objectName, const QString &accessibleName, QWidget *parent)
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(objectName);
    combo->setAccessibleName(accessibleName);
    return combo;
}

QCheckBox *toggle(const QString &objectName, const QString &text, bool checked, QWidget *parent)
{
    auto *box = new QCheckBox(text, parent);
    box->setObjectName(objectName);
    box->setAccessibleName(text);
    box->setChecked(checked);
    return box;
}

template <typename Value, std::size_t count>
void fillEnumeration(QComboBox *combo, const std::array<Value, count> &values)
{
    for (const Value value : values) {
        combo->addItem(LaravelOptionNames::title(value), LaravelOptionNames::rawValue(value));
    }
}

/// Gives a picker its items, keeping the chosen value selected and an open list open.
void refill(QComboBox *combo, const QString &selected, const std::vector<PickerItem> &items)
{
    updatePickerItems(combo, items, selected);
}

QString chosen(const QComboBox *combo)
{
    return combo->currentData().toString();
}

} // namespace

AddSiteSheet::AddSiteSheet(SitesContext context, QWidget *parent)
    : QDialog(parent)
    , m_context(context)
    , m_lock(new BusySheetLock(this))
{
    QVBoxLayout *layout =
        frameSheet(this, {.objectName = QStringLiteral("addSiteSheet"),
                          .title = QStringLiteral("Add Site"),
                          .width = Spacing::addSiteSheetWidth,
                          .inset = Spacing::addSiteSheetInset,
                          .spacing = Spacing::addSiteSheetSpacing,
                          .subtitle = QStringLiteral("Link an existing project or create a new one.")})
            .column;

    layout->addWidget(makeInputs());
    m_error = new ErrorLine(this);
    m_error->setObjectName(QStringLiteral("addSiteError"));
    layout->addWidget(m_error);

    // The creators' step texts are long; on a line of their own above the buttons they stay whole.
    m_progress = new BusyLine(this);
    m_progress->setObjectName(QStringLiteral("creationProgress"));
    layout->addWidget(m_progress);
    layout->addLayout(makeButtonRow());
    connectControls();

    fillRuntimePicker(m_laravelPHP, RuntimeFamily::php);
    fillRuntimePicker(m_laravelNode, RuntimeFamily::node);
    fillRuntimePicker(m_wordPressPHP, RuntimeFamily::php);
    fillServers();
    fillPHPMyAdminRuntimes();
    updateForm();
    // The height follows the kind's form and the error line, growing and shrinking with them.
    followContentHeight(this);
}

/// The project type, the name or local server fields, and each kind's own form and note.
QWidget *AddSiteSheet::makeInputs()
{
    m_inputs = new QWidget(this);
    m_lock->addControls({m_inputs});
    auto *inputs = new QVBoxLayout(m_inputs);
    inputs->setContentsMargins(0, 0, 0, 0);
    inputs->setSpacing(Spacing::addSiteSheetSpacing);
    auto *kindRow = new QFormLayout;
    m_kind = picker(QStringLiteral("projectType"), QStringLiteral("Project type"), m_inputs);
    for (const KindItem &item : kinds) {
        m_kind->addItem(QString::fromLatin1(item.title), QString::fromLatin1(item.id));
    }
    kindRow->addRow(QStringLiteral("Project type"), m_kind);
    inputs->addLayout(kindRow);

    m_existingHelp =
        secondaryText(QStringLiteral("Choose a project folder. KIV detects its framework and keeps your "
                                     "files exactly where they are."),
                      m_inputs);
    inputs->addWidget(m_existingHelp);
    m_name = lineEdit(QStringLiteral("projectName"), QStringLiteral("Project name"), m_inputs);
    m_name->setPlaceholderText(QStringLiteral("Project name"));
    inputs->addWidget(m_name);
    m_proxyTarget = lineEdit(QStringLiteral("proxyTarget"), QStringLiteral("Local server URL"), m_inputs);
    m_proxyTarget->setPlaceholderText(QStringLiteral("Local server URL"));
    m_proxyTarget->setText(QStringLiteral("http://127.0.0.1:3000"));
    inputs->addWidget(m_proxyTarget);

    addKindForms(inputs);
    return m_inputs;
}

void AddSiteSheet::addKindForms(QVBoxLayout *inputs)
{
    m_laravel = makeLaravelForm();
    inputs->addWidget(m_laravel);
    m_wordPress = makeWordPressForm();
    inputs->addWidget(m_wordPress);
    m_wordPressNote = secondaryText(
        QStringLiteral(
            "Downloads the latest stable WordPress and creates a dedicated %1 database. Your database "
            "starts automatically with KIV. Administrator credentials are used only to set up this site.")
            .arg(m_context.wordPress->database().title()),
        m_inputs, true);
    inputs->addWidget(m_wordPressNote);
    m_phpMyAdmin = makePHPMyAdminForm();
    inputs->addWidget(m_phpMyAdmin);
    m_phpMyAdminNote = secondaryText(
        QStringLiteral(
            "Browse an existing MySQL or MariaDB server. Sign in with its database credentials in your "
            "browser. KIV does not save your password or create a database. This site stays local to "
            "this computer."),
        m_inputs, true);
    inputs->addWidget(m_phpMyAdminNote);
    m_staticNote =
        secondaryText(QStringLiteral("Creates a small website in your KIV projects folder."), m_inputs);
    inputs->addWidget(m_staticNote);
    m_proxyNote = secondaryText(
        QStringLiteral("Forward a local domain to a server or container running on this computer."),
        m_inputs);
    inputs->addWidget(m_proxyNote);
}

QHBoxLayout *AddSiteSheet::makeButtonRow()
{
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    auto *buttons = new QDialogButtonBox(this);
    m_cancelButton = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_cancelButton->setObjectName(QStringLiteral("cancelAddSite"));
    m_primary = buttons->addButton(QStringLiteral("Choose Folder…"), QDialogButtonBox::AcceptRole);
    m_primary->setObjectName(QStringLiteral("addSitePrimary"));
    m_primary->setDefault(true);
    m_cancelButton->setAutoDefault(false);
    buttonRow->addWidget(buttons);
    return buttonRow;
}

void AddSiteSheet::connectControls()
{
    connect(m_kind, &QComboBox::currentIndexChanged, this, &AddSiteSheet::kindChosen);
    connect(m_name, &QLineEdit::textChanged, this, [this] {
        if (m_errorConcernsName) {
            m_error->setMessage(std::nullopt);
        }
        updateForm();
    });
    connect(m_cancelButton, &QPushButton::clicked, this, &AddSiteSheet::cancelPressed);
    connect(m_primary, &QPushButton::clicked, this, &AddSiteSheet::primaryPressed);
    connect(m_context.runtimes, &RuntimeManager::changed, this, [this] {
        fillRuntimePicker(m_laravelPHP, RuntimeFamily::php);
        fillRuntimePicker(m_laravelNode, RuntimeFamily::node);
        fillRuntimePicker(m_wordPressPHP, RuntimeFamily::php);
        fillPHPMyAdminRuntimes();
    });
    connect(m_context.services, &ServiceManager::changed, this, &AddSiteSheet::fillServers);
    connect(m_context.externalDatabases, &ExternalDatabaseManager::connectionsChanged, this,
            &AddSiteSheet::fillServers);
    connect(m_context.laravel, &LaravelInstaller::changed, this, &AddSiteSheet::updateForm);
    connect(m_context.wordPress, &WordPressInstaller::changed, this, &AddSiteSheet::updateForm);
    connect(m_context.phpMyAdmin, &PHPMyAdminInstaller::changed, this, &AddSiteSheet::updateForm);
}

QComboBox *AddSiteSheet::makeRuntimePicker(RuntimeFamily family, const QString &objectName)
{
    QComboBox *combo = picker(objectName, title(family), m_inputs);
    combo->addItem(QStringLiteral("Default"), QString());
    // The choices depend on the selection: a pin no line names is offered as its own item.
    connect(combo, &QComboBox::activated, this, [this, combo, family] { fillRuntimePicker(combo, family); });
    return combo;
}

QWidget *AddSiteSheet::makeLaravelForm()
{
    auto *form = new QWidget(m_inputs);
    form->setObjectName(QStringLiteral("laravelForm"));
    auto *rows = new QFormLayout(form);
    m_laravelRows = rows;
    m_starterKit = picker(QStringLiteral("starterKit"), QStringLiteral("Starter kit"), form);
    fillEnumeration(m_starterKit, LaravelOptionNames::starterKits);
    rows->addRow(QStringLiteral("Starter kit"), m_starterKit);
    m_authentication = picker(QStringLiteral("authentication"), QStringLiteral("Authentication"), form);
    fillEnumeration(m_authentication, LaravelOptionNames::authentications);
    rows->addRow(QStringLiteral("Authentication"), m_authentication);
    m_teams = toggle(QStringLiteral("teams"), QStringLiteral("Team support"), false, form);
    rows->addRow(QString(), m_teams);
    m_testing = picker(QStringLiteral("testing"), QStringLiteral("Tests"), form);
    fillEnumeration(m_testing, LaravelOptionNames::testingFrameworks);
    rows->addRow(QStringLiteral("Tests"), m_testing);
    m_laravelPHP = makeRuntimePicker(RuntimeFamily::php, QStringLiteral("laravelPHP"));
    rows->addRow(QStringLiteral("PHP"), m_laravelPHP);
    m_laravelNode = makeRuntimePicker(RuntimeFamily::node, QStringLiteral("laravelNode"));
    rows->addRow(QStringLiteral("Node.js"), m_laravelNode);

    m_options = new DisclosureButton(QStringLiteral("Options"), form);
    m_options->setObjectName(QStringLiteral("laravelOptions"));
    rows->addRow(m_options);
    m_optionsBox = new QWidget(form);
    auto *options = new QVBoxLayout(m_optionsBox);
    options->setContentsMargins(0, 0, 0, 0);
    m_installNode = toggle(QStringLiteral("installNode"),
                           QStringLiteral("Install and build Node dependencies"), true, m_optionsBox);
    m_boost = toggle(QStringLiteral("boost"), QStringLiteral("Install Laravel Boost"), false, m_optionsBox);
    m_initializeGit = toggle(QStringLiteral("initializeGit"), QStringLiteral("Create a Git repository"),
                             false, m_optionsBox);
    options->addWidget(m_installNode);
    options->addWidget(m_boost);
    options->addWidget(m_initializeGit);
    rows->addRow(m_optionsBox);

    connect(m_starterKit, &QComboBox::currentIndexChanged, this, &AddSiteSheet::updateForm);
    connect(m_authentication, &QComboBox::currentIndexChanged, this, &AddSiteSheet::updateForm);
    connect(m_options, &QToolButton::toggled, this, &AddSiteSheet::updateForm);
    return form;
}

QWidget *AddSiteSheet::makeWordPressForm()
{
    auto *form = new QWidget(m_inputs);
    form->setObjectName(QStringLiteral("wordPressForm"));
    auto *rows = new QFormLayout(form);
    m_wordPressTitle = lineEdit(QStringLiteral("wordPressTitle"), QStringLiteral("Site title"), form);
    rows->addRow(QStringLiteral("Site title"), m_wordPressTitle);
    m_wordPressAdministrator =
        lineEdit(QStringLiteral("wordPressAdministrator"), QStringLiteral("Administrator"), form);
    m_wordPressAdministrator->setText(QStringLiteral("admin"));
    rows->addRow(QStringLiteral("Administrator"), m_wordPressAdministrator);
    m_wordPressEmail = lineEdit(QStringLiteral("wordPressEmail"), QStringLiteral("Email"), form);
    rows->addRow(QStringLiteral("Email"), m_wordPressEmail);
    m_wordPressPassword = lineEdit(QStringLiteral("wordPressPassword"), QStringLiteral("Password"), form);
    m_wordPressPassword->setEchoMode(QLineEdit::Password);
    rows->addRow(QStringLiteral("Password"), m_wordPressPassword);
    m_wordPressPHP = makeRuntimePicker(RuntimeFamily::php, QStringLiteral("wordPressPHP"));
    rows->addRow(QStringLiteral("PHP"), m_wordPressPHP);
    return form;
}

QWidget *AddSiteSheet::makePHPMyAdminForm()
{
    auto *form = new QWidget(m_inputs);
    form->setObjectName(QStringLiteral("phpMyAdminForm"));
    auto *rows = new QFormLayout(form);
    m_phpMyAdminRows = rows;
    m_server = picker(QStringLiteral("databaseServer"), QStringLiteral("Database server"), form);
    rows->addRow(QStringLiteral("Database server"), m_server);
    m_host = plainLabel(QStringLiteral("127.0.0.1"), form);
    m_host->setObjectName(QStringLiteral("databaseHost"));
    m_host->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rows->addRow(QStringLiteral("Host"), m_host);
    m_port = lineEdit(QStringLiteral("databasePort"), QStringLiteral("Port"), form);
    m_port->setText(QStringLiteral("3306"));
    rows->addRow(QStringLiteral("Port"), m_port);
    m_phpMyAdminPHP = picker(QStringLiteral("phpMyAdminPHP"), QStringLiteral("PHP"), form);
    rows->addRow(QStringLiteral("PHP"), m_phpMyAdminPHP);

    connect(m_server, &QComboBox::activated, this, [this] {
        m_phpMyAdminServer = chosen(m_server);
        updateForm();
    });
    connect(m_phpMyAdminPHP, &QComboBox::activated, this, &AddSiteSheet::fillPHPMyAdminRuntimes);
    return form;
}

QString AddSiteSheet::kind() const
{
    return chosen(m_kind);
}

void AddSiteSheet::kindChosen()
{
    // A refused name stays while its field is shown; why another kind failed no longer applies.
    if (!m_errorConcernsName || kind() == existingKind) {
        m_error->setMessage(std::nullopt);
    }
    if (kind() == QLatin1String("phpmyadmin")) {
        const std::vector<DatabaseServerChoice> servers =
            DatabaseServerChoice::list(*m_context.services, *m_context.externalDatabases);
        m_phpMyAdminServer = servers.empty() ? localServer : servers.front().id;
        fillServers();
    }
    updateForm();
}

void AddSiteSheet::fillRuntimePicker(QComboBox *combo, RuntimeFamily family)
{
    const QString selected = chosen(combo);
    const RuntimeManager &runtimes = *m_context.runtimes;
    std::vector<PickerItem> items{{QStringLiteral("Default"), QString()}};
    for (const RuntimeVersionChoice &choice : RuntimeProject::versionChoices(
             runtimes.installations(), family,
             selected.isEmpty() ? std::nullopt : std::optional<QString>(selected), runtimes.nodeAliases())) {
        items.push_back({choice.title, choice.value});
    }
    refill(combo, selected, items);
}

void AddSiteSheet::fillServers()
{
    std::vector<PickerItem> items;
    for (const DatabaseServerChoice &server :
         DatabaseServerChoice::list(*m_context.services, *m_context.externalDatabases)) {
        items.push_back({server.title(), server.id});
    }
    items.push_back({QStringLiteral("Other Local Server"), localServer});
    refill(m_server, m_phpMyAdminServer, items);
    updateForm();
}

void AddSiteSheet::fillPHPMyAdminRuntimes()
{
    const QString selected = chosen(m_phpMyAdminPHP);
    const std::vector<RuntimeInstallation> &installations = m_context.runtimes->installations();
    const std::optional<RuntimeInstallation> recommended =
        PHPMyAdminInstaller::defaultInstallation(installations);
    QString first = QStringLiteral("Install PHP first");
    if (recommended) {
        first = (recommended->isDefault ? QStringLiteral("Default (PHP %1)")
                                        : QStringLiteral("Recommended (PHP %1)"))
                    .arg(recommended->version);
    }
    std::vector<PickerItem> items{{first, QString()}};
    for (const RuntimeVersionChoice &choice : RuntimeProject::versionChoices(
             PHPMyAdminInstaller::compatibleInstallations(installations), RuntimeFamily::php,
             selected.isEmpty() ? std::nullopt : std::optional<QString>(selected), {})) {
        items.push_back({choice.title, choice.value});
    }
    refill(m_phpMyAdminPHP, selected, items);
}

void AddSiteSheet::updateForm()
{
    const QString shown = kind();
    const bool existing = shown == existingKind;
    m_existingHelp->setVisible(existing);
    m_name->setVisible(!existing);
    m_proxyTarget->setVisible(shown == QLatin1String("proxy"));
    m_laravel->setVisible(shown == QLatin1String("laravel"));
    m_wordPress->setVisible(shown == QLatin1String("wordpress"));
    m_wordPressNote->setVisible(shown == QLatin1String("wordpress"));
    m_phpMyAdmin->setVisible(shown == QLatin1String("phpmyadmin"));
    m_phpMyAdminNote->setVisible(shown == QLatin1String("phpmyadmin"));
    m_staticNote->setVisible(shown == QLatin1String("static"));
    m_proxyNote->setVisible(shown == QLatin1String("proxy"));

    const bool hasKit = chosen(m_starterKit) != LaravelOptionNames::rawValue(LaravelStarterKit::none);
    m_teams->setEnabled(chosen(m_authentication) !=
                        LaravelOptionNames::rawValue(LaravelAuthentication::none));
    m_optionsBox->setVisible(m_options->isChecked());

    const bool local = m_phpMyAdminServer == localServer;
    m_phpMyAdminRows->setRowVisible(m_host, local);
    m_phpMyAdminRows->setRowVisible(m_port, local);
    m_laravelRows->setRowVisible(m_authentication, hasKit);
    m_laravelRows->setRowVisible(m_teams, hasKit);

    m_cancelButton->setText(m_lock->isHeld() ? QStringLiteral("Cancel Creation") : QStringLiteral("Cancel"));
    m_primary->setText(existing ? QStringLiteral("Choose Folder…") : QStringLiteral("Create Site"));
    m_primary->setEnabled(!m_lock->isHeld() && (existing || !m_name->text().isEmpty()));
    m_progress->setText(m_lock->isHeld() ? creationProgress() : QString());
}

QString AddSiteSheet::creationProgress() const
{
    const QString shown = kind();
    QString progress = QStringLiteral("Creating your project…");
    if (shown == QLatin1String("laravel")) {
        progress = m_context.laravel->progress();
    } else if (shown == QLatin1String("wordpress")) {
        progress = m_context.wordPress->progress();
    } else if (shown == QLatin1String("phpmyadmin")) {
        progress = m_context.phpMyAdmin->progress();
    }
    // A creator that has not named its first step yet still shows that work runs.
    return progress.isEmpty() ? QStringLiteral("Creating your project…") : progress;
}

void AddSiteSheet::primaryPressed()
{
    if (!m_primary->isEnabled()) {
        return;
    }
    if (kind() == existingKind) {
        // The folder panel belongs to the window: this sheet is gone by the time it answers.
        QWidget *window = parentWidget();
        AppProjects *projects = m_context.projects;
        accept();
        SiteActions::addSiteFolder(projects, window, [] {});
        return;
    }
    m_context.runner->launch(this, create());
}

void AddSiteSheet::cancelPressed()
{
    if (m_lock->isHeld()) {
        m_cancel.cancel();
        return;
    }
    QDialog::reject();
}

SiteCreationRequest AddSiteSheet::request() const
{
    return {
        .name = m_name->text(),
        .kind = SiteCreationKinds::fromRawValue(kind()).value_or(SiteCreationKind::staticPage),
        .proxyTarget = m_proxyTarget->text(),
        .starterKit = LaravelOptionNames::starterKit(chosen(m_starterKit)).value_or(LaravelStarterKit::none),
        .testing =
            LaravelOptionNames::testingFramework(chosen(m_testing)).value_or(LaravelTestingFramework::pest),
        .authentication = LaravelOptionNames::authentication(chosen(m_authentication))
                              .value_or(LaravelAuthentication::laravel),
        .teams = m_teams->isChecked(),
        .installNode = m_installNode->isChecked(),
        .boost = m_boost->isChecked(),
        .initializeGit = m_initializeGit->isChecked(),
        .phpVersion = chosen(kind() == QLatin1String("wordpress") ? m_wordPressPHP : m_laravelPHP),
        .nodeVersion = kind() == QLatin1String("laravel") ? chosen(m_laravelNode) : QString(),
        .wordpressTitle = m_wordPressTitle->text(),
        .wordpressAdministrator = m_wordPressAdministrator->text(),
        .wordpressEmail = m_wordPressEmail->text(),
        .wordpressPassword = m_wordPressPassword->text(),
        .phpMyAdminServer = m_phpMyAdminServer,
        .phpMyAdminPort = m_port->text(),
        .phpMyAdminPHPVersion = chosen(m_phpMyAdminPHP),
        .passwordUsed = {},
    };
}

QCoro::Task<> AddSiteSheet::create()
{
    QPointer<AddSiteSheet> self(this);
    if (!SiteCreator::isValidProjectName(m_name->text())) {
        m_error->setMessage(
            QStringLiteral("Use lowercase letters, numbers, and hyphens for your project name."));
        m_errorConcernsName = true;
        co_return;
    }
    m_errorConcernsName = false;
    m_cancel = CancellationToken();
    setCreating(true);
    m_error->setMessage(std::nullopt);
    SiteCreationRequest creation = request();
    creation.passwordUsed = [self] {
        if (self) {
            self->m_wordPressPassword->clear();
        }
    };
    std::optional<QString> failure;
    try {
        co_await SiteCreation::create(m_context, std::move(creation), m_cancel);
    } catch (const CancellationError &) {
        failure = QStringLiteral("Creation was canceled. Existing projects were preserved.");
    } catch (...) {
        failure = errorReply(std::current_exception()).sentence;
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        m_error->setMessage(failure);
    }
    setCreating(false);
    if (!failure) {
        accept();
    }
}

bool AddSiteSheet::isCreating() const
{
    return m_lock->isHeld();
}

void AddSiteSheet::setCreating(bool creating)
{
    m_lock->setHeld(creating);
    updateForm();
}

} // namespace kiv
