#include "app/views/databases/ExternalDatabaseBatchStep.h"

#include <algorithm>

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "app/model/OperationRunner.h"
#include "app/support/EmptyPanel.h"
#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/views/databases/DatabaseSiteSetupView.h"
#include "app/views/databases/DatabaseViewParts.h"
#include "core/externaldb/copy/ExternalDatabaseCopyManager.h"
#include "core/externaldb/copy/ExternalDatabaseImportBatch.h"
#include "core/externaldb/copy/ExternalDatabaseImportSource.h"
#include "core/services/registry/ServiceManager.h"

namespace kiv {

namespace {

/// The small sheet that explains why a service's credentials cannot be read.
constexpr QSize credentialsUnavailableSize{500, 300};

QCoro::Task<> stopReplacedSource(std::shared_ptr<ExternalDatabaseImportSource> source)
{
    co_await source->stop();
}

} // namespace

ExternalDatabaseBatchStep::ExternalDatabaseBatchStep(DatabaseSheetContext context,
                                                     ExternalDatabaseWizardOperation &operation,
                                                     QWidget *parent)
    : QScrollArea(parent)
    , m_context(std::move(context))
    , m_operation(operation)
{
    auto *content = new QWidget;
    m_rows = new QVBoxLayout(content);
    m_rows->setContentsMargins(Spacing::focusRingInset, Spacing::focusRingInset, Spacing::focusRingInset,
                               Spacing::focusRingInset);
    m_rows->setSpacing(Spacing::stackSpacing);
    // Below the cards: the saved connections, the skipped servers and the note before an import.
    auto *saved = new QWidget(content);
    m_savedLines = new QVBoxLayout(saved);
    m_savedLines->setContentsMargins(0, 0, 0, 0);
    m_rows->addWidget(saved);
    m_skippedLine = secondaryText(QString(), content, true);
    m_skippedLine->setObjectName(QStringLiteral("skippedServers"));
    m_rows->addWidget(m_skippedLine);
    m_note = secondaryText(
        QStringLiteral(
            "Keep the original servers and their applications stopped until every import finishes. "
            "KIV verifies tables and row counts, keeps a private recovery export, and starts the "
            "imported services automatically."),
        content, true);
    m_rows->addWidget(m_note);
    m_rows->addStretch(1);
    m_cards = std::make_unique<KeyedRows<ExternalDatabaseImportCard>>(m_rows);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setWidget(content);
}

ExternalDatabaseBatchStep::~ExternalDatabaseBatchStep() = default;

// What the wizard prepares and asks.

void ExternalDatabaseBatchStep::prepare(ExternalDatabaseConnection original, QString password,
                                        ExternalDatabaseCopyReview review,
                                        std::shared_ptr<ExternalDatabaseImportSource> source,
                                        const std::optional<QUuid> &replacing)
{
    PreparedImport item{QUuid::createUuid(), std::move(original), std::move(password), std::move(review),
                        std::move(source),   std::nullopt,        std::nullopt};
    auto replaced = std::find_if(m_imports.begin(), m_imports.end(), [&](const PreparedImport &old) {
        return replacing && old.id == *replacing;
    });
    if (replaced != m_imports.end()) {
        m_retiredSources.push_back(replaced->source);
        m_context.runner->launch(m_context.runner, stopReplacedSource(replaced->source));
        *replaced = std::move(item);
    } else {
        m_imports.push_back(std::move(item));
    }
}

void ExternalDatabaseBatchStep::addSavedConnection(ExternalDatabaseConnection connection)
{
    m_savedConnections.push_back(std::move(connection));
}

void ExternalDatabaseBatchStep::addSkipped(const QString &server)
{
    m_skipped << server;
}

int ExternalDatabaseBatchStep::finishedImports() const
{
    return static_cast<int>(std::count_if(m_imports.begin(), m_imports.end(), [](const PreparedImport &item) {
        return item.result.has_value();
    }));
}

std::optional<QUuid> ExternalDatabaseBatchStep::lastImported() const
{
    std::optional<QUuid> last;
    for (const PreparedImport &item : m_imports) {
        if (item.result) {
            last = item.result->id;
        }
    }
    return last;
}

std::set<int> ExternalDatabaseBatchStep::reservedPorts(const std::optional<QUuid> &except) const
{
    std::set<int> reserved;
    for (const PreparedImport &item : m_imports) {
        if (except && item.id == *except) {
            continue;
        }
        for (const int port : ports(item.original.kind, item.review.destinationPort)) {
            reserved.insert(port);
        }
    }
    return reserved;
}

std::set<QString> ExternalDatabaseBatchStep::reservedNames(const std::optional<QUuid> &except) const
{
    std::set<QString> reserved;
    for (const PreparedImport &item : m_imports) {
        if (!except || item.id != *except) {
            reserved.insert(item.review.destinationName);
        }
    }
    return reserved;
}

std::vector<std::shared_ptr<ExternalDatabaseImportSource>> ExternalDatabaseBatchStep::sources() const
{
    std::vector<std::shared_ptr<ExternalDatabaseImportSource>> sources;
    for (const PreparedImport &item : m_imports) {
        sources.push_back(item.source);
    }
    sources.insert(sources.end(), m_retiredSources.begin(), m_retiredSources.end());
    return sources;
}

// The import.

void ExternalDatabaseBatchStep::runImports(bool writersPaused)
{
    if (m_operation.isRunning()) {
        return;
    }
    m_didRun = true;
    std::vector<ExternalDatabaseImportBatch::Item> items;
    for (const PreparedImport &item : m_imports) {
        if (!item.result) { // imported in an earlier run otherwise
            items.push_back({item.id, item.original, item.password, item.review, item.source});
        }
    }
    ExternalDatabaseImportBatch::Context context{
        .services = m_context.services,
        .adoption = m_context.adoption,
        .connections = m_context.connections,
        .packages = m_context.servicePackages,
        .runStep = operationSteps(m_context.runner),
    };
    const ExternalDatabaseWizardOperation::Handle operation = m_operation.begin();
    auto batch = std::make_shared<ExternalDatabaseImportBatch>(std::move(context), std::move(items),
                                                               writersPaused, operation.cancel);
    m_importRun = batch;
    connect(batch.get(), &Run::progressChanged, this, &ExternalDatabaseBatchStep::followBatch);
    connect(batch.get(), &ExternalDatabaseImportBatch::itemFinished, this,
            &ExternalDatabaseBatchStep::takeImport);
    m_context.runner->launch(this, run(std::move(batch), operation));
}

QCoro::Task<> ExternalDatabaseBatchStep::run(std::shared_ptr<ExternalDatabaseImportBatch> batch,
                                             ExternalDatabaseWizardOperation::Handle operation)
{
    const ExternalDatabaseWizardOperation::EndMark mark{operation.ended};
    QPointer<ExternalDatabaseBatchStep> self(this);
    co_await batch->run();
    if (!self) {
        co_return;
    }
    m_operation.end(operation);
    Q_EMIT changed();
}

void ExternalDatabaseBatchStep::followBatch()
{
    if (!m_importRun) {
        return;
    }
    for (PreparedImport &item : m_imports) {
        const auto outcome = m_importRun->outcomes().find(item.id);
        if (outcome != m_importRun->outcomes().end()) {
            item.result = outcome->second.imported;
            item.error = outcome->second.error;
        } else if (m_importRun->activeItem() == item.id) {
            item.error.reset();
        }
    }
    Q_EMIT changed();
}

void ExternalDatabaseBatchStep::takeImport(const QUuid &id)
{
    const auto item = std::find_if(m_imports.begin(), m_imports.end(),
                                   [&id](const PreparedImport &entry) { return entry.id == id; });
    if (item == m_imports.end()) {
        return;
    }
    followBatch();
    if (item->result) {
        item->password.clear();
        m_context.runner->record(QStringLiteral("Imported ") +
                                     QString::number(item->review.databases.size()) +
                                     QStringLiteral(" databases from ") + item->original.name,
                                 false);
    } else if (item->error && !m_importRun->cancellation().isCancelled()) {
        // A failure is kept as a success is; a cancel is the user's own doing and no failure.
        m_context.runner->record(QStringLiteral("Could not import ") + item->original.name +
                                     QStringLiteral(": ") + *item->error,
                                 true);
    }
}

// Showing the batch.

ExternalDatabaseImportCard *ExternalDatabaseBatchStep::makeImportCard(const QUuid &id, QWidget *parent)
{
    auto *card = new ExternalDatabaseImportCard(parent);
    const auto item = [this, id]() -> const PreparedImport * {
        for (const PreparedImport &entry : m_imports) {
            if (entry.id == id) {
                return &entry;
            }
        }
        return nullptr;
    };
    connect(card, &ExternalDatabaseImportCard::reviewAgainRequested, this, [this, item] {
        const PreparedImport *entry = item();
        if (m_operation.isRunning() || !entry) {
            return;
        }
        Q_EMIT reviewAgainRequested(entry->id, entry->original);
    });
    connect(card, &ExternalDatabaseImportCard::showServiceRequested, this, [this, item] {
        const PreparedImport *entry = item();
        if (!entry || !entry->result) {
            return;
        }
        Q_EMIT showServiceRequested(entry->result->id);
    });
    connect(card, &ExternalDatabaseImportCard::connectSitesRequested, this, [this, item] {
        const PreparedImport *entry = item();
        if (!entry || !entry->result) {
            return;
        }
        m_setupDatabases = entry->review.databases;
        m_setupService = entry->result;
        presentSiteSetup();
    });
    return card;
}

ExternalDatabaseImportCard::Shown ExternalDatabaseBatchStep::shownImport(const PreparedImport &item) const
{
    const QString middleDot = QStringLiteral(" · ");
    ExternalDatabaseImportCard::Shown shown{
        .objectName = QStringLiteral("import-") + item.id.toString(QUuid::WithoutBraces).toUpper(),
        .name = item.original.name,
        .source = QStringLiteral("Source: ") + item.original.owner + middleDot + item.original.endpoint(),
        .databases = item.review.databases,
        .destination = item.review.destinationName + QStringLiteral(" · 127.0.0.1:") +
                       QString::number(item.result ? item.result->port : item.review.destinationPort),
        .imported = item.result.has_value(),
        .error = item.error,
        .active = m_importRun && m_importRun->activeItem() == item.id,
        .checking = m_operation.isRunning(),
    };
    if (!shown.active) {
        return shown;
    }
    const ServiceManager &services = *m_context.services;
    const ExternalDatabaseCopyManager *copier = m_importRun->activeCopy();
    shown.progress = services.operation();
    if (shown.progress.isEmpty()) {
        shown.progress = copier ? copier->operation() : QStringLiteral("Preparing…");
    }
    if (const auto &download = services.installationProgress();
        download && download->totalBytes && *download->totalBytes > 0) {
        shown.fraction = std::min(1.0, static_cast<double>(download->receivedBytes) /
                                           static_cast<double>(*download->totalBytes));
    } else if (copier && copier->progress()) {
        shown.fraction = std::min(1.0, *copier->progress());
    }
    return shown;
}

void ExternalDatabaseBatchStep::render(bool manageInKIV)
{
    QWidget *content = m_rows->parentWidget();
    std::vector<QUuid> ids;
    for (const PreparedImport &item : m_imports) {
        ids.push_back(item.id);
    }
    const std::vector<ExternalDatabaseImportCard *> cards =
        m_cards->follow(ids, [this, content](const QUuid &id) { return makeImportCard(id, content); });
    for (std::size_t index = 0; index < m_imports.size(); ++index) {
        cards[index]->follow(shownImport(m_imports[index]));
    }
    renderSavedConnections();
    m_skippedLine->setVisible(!m_skipped.empty());
    m_skippedLine->setText(QStringLiteral("Skipped: ") + m_skipped.join(QStringLiteral(", ")));
    m_note->setVisible(manageInKIV && canImport() && !m_didRun);
}

void ExternalDatabaseBatchStep::renderSavedConnections()
{
    QWidget *lines = m_savedLines->parentWidget();
    while (m_savedLines->count() < static_cast<int>(m_savedConnections.size())) {
        auto *row = new QWidget(lines);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(smallSymbol(QStringLiteral("checkmark.circle.fill"), row));
        QLabel *label = secondaryText(QString(), row);
        label->setObjectName(QStringLiteral("savedConnection"));
        line->addWidget(label, 1);
        m_savedLines->addWidget(row);
    }
    for (int index = 0; index < m_savedLines->count(); ++index) {
        QWidget *row = m_savedLines->itemAt(index)->widget();
        const bool used = index < static_cast<int>(m_savedConnections.size());
        row->setVisible(used);
        if (used) {
            const ExternalDatabaseConnection &saved = m_savedConnections[static_cast<std::size_t>(index)];
            row->findChild<QLabel *>(QStringLiteral("savedConnection"))
                ->setText(saved.name + QStringLiteral(" · ") + saved.endpoint());
        }
    }
    m_savedLines->parentWidget()->setVisible(!m_savedConnections.empty());
}

// The site setup sheet an imported server's card presents.

void ExternalDatabaseBatchStep::presentSiteSetup()
{
    if (m_siteSheet || !m_setupService) {
        return;
    }
    const ServiceInstance service = *m_setupService;
    const std::map<QString, QString> values = m_context.services->connectionValues(service, std::nullopt);
    // The sheet belongs to the wizard's window, as the wizard's other sheets do.
    QWidget *owner = window();
    QDialog *sheet = nullptr;
    if (values.count(QStringLiteral("username")) > 0 && values.count(QStringLiteral("password")) > 0) {
        const ExternalDatabaseConnection connection = ExternalDatabaseConnection::make(
            QUuid::createUuid(), service.name, service.kind, QStringLiteral("127.0.0.1"), service.port,
            std::nullopt, values.at(QStringLiteral("username")),
            service.kind == ServiceKind::postgresql ? QStringLiteral("postgres") : QString(),
            QStringLiteral("KIV"));
        sheet = new DatabaseSiteSetupView(m_context, connection, values.at(QStringLiteral("password")),
                                          m_setupDatabases, owner);
    } else {
        sheet = new QDialog(owner);
        sheet->setObjectName(QStringLiteral("credentialsUnavailable"));
        sheet->setWindowModality(Qt::WindowModal);
        sheet->setFixedSize(credentialsUnavailableSize);
        auto *layout = new QVBoxLayout(sheet);
        const auto error = values.find(QStringLiteral("credentialsError"));
        layout->addWidget(
            new EmptyPanel(QStringLiteral("lock.trianglebadge.exclamationmark"),
                           QStringLiteral("Credentials Unavailable"),
                           error != values.end()
                               ? error->second
                               : QStringLiteral("KIV couldn’t read this service’s connection details."),
                           sheet),
            1);
        QPushButton *close =
            DatabaseViewParts::button(QStringLiteral("closeCredentials"), QStringLiteral("Close"), sheet);
        connect(close, &QPushButton::clicked, sheet, &QDialog::reject);
        layout->addWidget(close, 0, Qt::AlignHCenter);
        layout->addSpacing(Spacing::sectionStep);
    }
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_siteSheet = sheet;
    connect(sheet, &QDialog::finished, this, [this] {
        m_setupService.reset();
        Q_EMIT changed();
    });
    sheet->open();
}

} // namespace kiv
