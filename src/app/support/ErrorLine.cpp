#include "app/support/ErrorLine.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/support/DisclosureButton.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"

namespace kiv {

namespace {

constexpr int detailsHeight = 140;

} // namespace

ErrorLine::ErrorLine(QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Spacing::tightStep);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    auto *symbol = plainLabel(this);
    showSymbol(symbol, QStringLiteral("exclamationmark.triangle.fill"), Spacing::smallSymbolSize);
    row->addWidget(symbol, 0, Qt::AlignTop);
    m_text = plainLabel(this);
    m_text->setObjectName(QStringLiteral("errorText"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Top-aligned like the symbol, so both stay on the first line however tall the row is made.
    row->addWidget(m_text, 1, Qt::AlignTop);
    column->addLayout(row);

    auto *disclosure = new DisclosureButton(QStringLiteral("Details"), this);
    disclosure->setObjectName(QStringLiteral("errorDetailsDisclosure"));
    m_disclosure = disclosure;
    column->addWidget(disclosure, 0, Qt::AlignLeft);
    disclosure->setVisible(false);
    setVisible(false);
}

void ErrorLine::makeDetails()
{
    // Made for the first message with details: most lines only ever say a sentence, and the box
    // with its monospaced font is the larger part of a line.
    m_details = new QPlainTextEdit(this);
    m_details->setObjectName(QStringLiteral("errorDetails"));
    m_details->setAccessibleName(QStringLiteral("Details"));
    m_details->setReadOnly(true);
    m_details->setMaximumHeight(detailsHeight);
    m_details->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto *disclosure = static_cast<QToolButton *>(m_disclosure);
    m_details->setVisible(disclosure->isChecked());
    layout()->addWidget(m_details);
    connect(disclosure, &QToolButton::toggled, m_details, &QWidget::setVisible);
}

void ErrorLine::setMessage(const std::optional<QString> &message)
{
    m_message = message.value_or(QString()).trimmed();
    const qsizetype end = m_message.indexOf(QLatin1Char('\n'));
    const QString sentence = end < 0 ? m_message : m_message.left(end).trimmed();
    const QString details = end < 0 ? QString() : m_message.mid(end + 1).trimmed();
    m_text->setText(sentence);
    setAccessibleName(sentence);
    if (m_details == nullptr && !details.isEmpty()) {
        makeDetails();
    }
    if (m_details != nullptr && m_details->toPlainText() != details) {
        m_details->setPlainText(details);
    }
    m_disclosure->setVisible(!details.isEmpty());
    if (details.isEmpty()) {
        static_cast<QToolButton *>(m_disclosure)->setChecked(false);
    }
    setVisible(!m_message.isEmpty());
}

QString ErrorLine::message() const
{
    return m_message;
}

} // namespace kiv
