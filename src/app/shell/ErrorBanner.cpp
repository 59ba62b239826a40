#include "app/shell/ErrorBanner.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>

#include "app/model/AppViewState.h"
#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"

namespace kiv {

ErrorBanner::ErrorBanner(AppViewState *state, QWidget *parent)
    : QFrame(parent)
    , m_state(state)
{
    setObjectName(QStringLiteral("errorBanner"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::AlternateBase);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(Spacing::cardPadding, Spacing::snugStep, Spacing::snugStep, Spacing::snugStep);
    auto *symbol = plainLabel(this);
    showSymbol(symbol, QStringLiteral("exclamationmark.triangle.fill"), Spacing::smallSymbolSize);
    row->addWidget(symbol, 0, Qt::AlignTop);
    m_text = plainLabel(this);
    m_text->setObjectName(QStringLiteral("errorBannerText"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    row->addWidget(m_text, 1);
    auto *dismiss = new QToolButton(this);
    dismiss->setObjectName(QStringLiteral("dismissError"));
    dismiss->setAutoRaise(true);
    dismiss->setIcon(Symbols::icon(QStringLiteral("xmark")));
    dismiss->setToolTip(QStringLiteral("Dismiss"));
    dismiss->setAccessibleName(QStringLiteral("Dismiss"));
    row->addWidget(dismiss, 0, Qt::AlignTop);
    connect(dismiss, &QToolButton::clicked, this, [this] { m_state->setError(std::nullopt); });
    connect(m_state, &AppViewState::changed, this, &ErrorBanner::follow);
    follow();
}

QString ErrorBanner::message() const
{
    return isHidden() ? QString() : m_text->text();
}

void ErrorBanner::follow()
{
    const std::optional<QString> &error = m_state->error();
    m_text->setText(error.value_or(QString()));
    setAccessibleName(error.value_or(QString()));
    setVisible(error.has_value());
}

} // namespace kiv
