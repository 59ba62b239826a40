#include "app/support/LinkLabel.h"

#include <QDesktopServices>

namespace kiv {

LinkLabel::LinkLabel(const QString &title, QUrl address, QWidget *parent)
    : QLabel(parent)
    , m_address(std::move(address))
{
    setTextFormat(Qt::RichText);
    setText(QStringLiteral("<a href=\"%1\">%2</a>")
                .arg(QString::fromUtf8(m_address.toEncoded()).toHtmlEscaped(), title.toHtmlEscaped()));
    setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(title);
    setToolTip(m_address.toDisplayString());
    // As wide as its title, so a click beside the link does not count as one on it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    connect(this, &QLabel::linkActivated, this, [this] { QDesktopServices::openUrl(m_address); });
}

} // namespace kiv
