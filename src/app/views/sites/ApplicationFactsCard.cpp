#include "app/views/sites/ApplicationFactsCard.h"

#include <QFormLayout>
#include <QLabel>

#include "app/support/SecondaryText.h"
#include "app/support/TextLabels.h"
#include "core/projects/ProjectApplicationMetadata.h"
#include "core/sites/Site.h"

namespace kiv {

ApplicationFactsCard::ApplicationFactsCard(QWidget *parent)
    : KIVCard(QStringLiteral("Application"), parent)
{
    setObjectName(QStringLiteral("applicationFacts"));
    m_rows = new QWidget(this);
    m_form = new QFormLayout(m_rows);
    m_form->setContentsMargins(0, 0, 0, 0);
    addWidget(m_rows);
    setVisible(false);
}

void ApplicationFactsCard::show(const Site &site)
{
    if (site.path == m_folder) {
        return;
    }
    m_folder = site.path;
    reload();
}

void ApplicationFactsCard::reload()
{
    while (m_form->rowCount() > 0) {
        m_form->removeRow(0);
    }
    const std::map<QString, QString> facts =
        m_folder.isEmpty() ? std::map<QString, QString>() : ProjectApplicationMetadata::read(m_folder);
    for (const auto &[label, value] : facts) {
        auto *title = secondaryLine(label, m_rows, false);
        auto *text = plainLabel(value, m_rows);
        text->setObjectName(QStringLiteral("fact-") + label);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_form->addRow(title, text);
    }
    setVisible(!facts.empty());
}

} // namespace kiv
