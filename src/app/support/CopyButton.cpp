#include "app/support/CopyButton.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QIcon>
#include <QTimer>

#include "app/support/Spacing.h"
#include "app/support/Symbols.h"

namespace kiv {

CopyButton::CopyButton(const QString &value, QWidget *parent)
    : QToolButton(parent)
    , m_value(value)
    , m_confirmation(new QTimer(this))
{
    setAutoRaise(true);
    setFocusPolicy(Qt::StrongFocus);
    setIconSize(QSize(Spacing::smallSymbolSize, Spacing::smallSymbolSize));
    m_confirmation->setSingleShot(true);
    m_confirmation->setInterval(Spacing::copyConfirmation);
    connect(m_confirmation, &QTimer::timeout, this, &CopyButton::showCopy);
    connect(this, &QToolButton::clicked, this, &CopyButton::copy);
    showCopy();
}

void CopyButton::setValue(const QString &value)
{
    m_value = value;
}

bool CopyButton::isShowingConfirmation() const
{
    return m_confirmation->isActive();
}

void CopyButton::copy()
{
    QGuiApplication::clipboard()->setText(m_value);
    setIcon(Symbols::icon(QStringLiteral("checkmark")));
    setToolTip(QStringLiteral("Copied"));
    setAccessibleName(QStringLiteral("Copied"));
    m_confirmation->start();
}

void CopyButton::showCopy()
{
    setIcon(Symbols::icon(QStringLiteral("doc.on.doc")));
    setToolTip(QStringLiteral("Copy"));
    setAccessibleName(QStringLiteral("Copy"));
}

} // namespace kiv
