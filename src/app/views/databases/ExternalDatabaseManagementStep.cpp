#include "app/views/databases/ExternalDatabaseManagementStep.h"

#include <tuple>
#include <utility>

#include <QBoxLayout>
#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>
#include <QSignalBlocker>

#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/views/databases/DatabaseViewParts.h"

namespace kiv {

namespace {

/// A radio button's indicator and its gap, so a choice's detail lines up with the choice's text.
constexpr int choiceDetailIndent = 24;

} // namespace

ExternalDatabaseManagementStep::ExternalDatabaseManagementStep(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, Spacing::relatedStep, 0, Spacing::relatedStep);
    column->setSpacing(Spacing::groupStep);
    auto *group = new QButtonGroup(this);
    const auto option = [&](const QString &name, const QString &title, const QString &description) {
        auto *radio = new QRadioButton(title, this);
        radio->setObjectName(name);
        QFont font = radio->font();
        font.setWeight(QFont::Medium);
        radio->setFont(font);
        group->addButton(radio);
        auto *block = new QVBoxLayout;
        block->setSpacing(Spacing::tightStep);
        block->addWidget(radio);
        QLabel *detail = secondaryText(description, this);
        detail->setContentsMargins(choiceDetailIndent, 0, 0, 0);
        block->addWidget(detail);
        column->addLayout(block);
        return std::pair{radio, block};
    };
    QVBoxLayout *importBlock = nullptr;
    std::tie(m_importChoice, importBlock) =
        option(QStringLiteral("manageInKIV"), QStringLiteral("Manage in KIV"),
               QStringLiteral("Import databases into KIV’s own services, with automatic startup and "
                              "independent storage."));
    // Said before anything is asked of the user: an import would stop their server for nothing.
    m_importRefused = secondaryText(QString(), this);
    m_importRefused->setObjectName(QStringLiteral("importRefused"));
    m_importRefused->setContentsMargins(choiceDetailIndent, 0, 0, 0);
    m_importRefused->setVisible(false);
    importBlock->addWidget(m_importRefused);
    m_keepChoice =
        option(QStringLiteral("keepCurrentServer"), QStringLiteral("Keep Current Server"),
               QStringLiteral("Save connections. Continue starting and stopping these servers through "
                              "their existing apps."))
            .first;
    connect(m_importChoice, &QRadioButton::toggled, this, [this](bool on) {
        m_manageInKIV = on;
        Q_EMIT changed();
    });
    column->addWidget(DatabaseViewParts::divider(this));
    m_explanation = secondaryText(QString(), this);
    m_explanation->setObjectName(QStringLiteral("managementExplanation"));
    column->addWidget(m_explanation);
    m_appliesToAll = secondaryText(QString(), this, true);
    m_appliesToAll->setObjectName(QStringLiteral("appliesToAll"));
    column->addWidget(m_appliesToAll);
    column->addStretch(1);
}

void ExternalDatabaseManagementStep::setImportRefusal(std::optional<QString> refusal)
{
    m_importRefusal = std::move(refusal);
}

void ExternalDatabaseManagementStep::render(std::size_t servers)
{
    const bool importing = managesInKIV();
    // Showing the choice is no choice of the user's: a refused import keeps what they chose.
    const QSignalBlocker importSignals(m_importChoice);
    const QSignalBlocker keepSignals(m_keepChoice);
    m_importChoice->setEnabled(!m_importRefusal);
    m_importChoice->setChecked(importing);
    m_keepChoice->setChecked(!importing);
    m_importRefused->setVisible(m_importRefusal.has_value());
    m_importRefused->setText(m_importRefusal.value_or(QString()));
    m_explanation->setText(
        importing ? QStringLiteral("Stop the selected servers, then KIV copies their databases into its own "
                                   "services and keeps their current ports. Your original data stays in "
                                   "place.")
                  : QStringLiteral("These are connections to your existing servers. They need to be running "
                                   "when you use them."));
    m_appliesToAll->setVisible(servers >= 2);
    m_appliesToAll->setText(QStringLiteral("Applies to all ") + QString::number(servers) +
                            QStringLiteral(" selected servers."));
}

} // namespace kiv
