#pragma once

#include <QLabel>
#include <QUrl>

namespace kiv {

/// A link in running text: its title drawn as a link, reachable by keyboard, that hands its
/// address to the desktop's browser.
class LinkLabel final : public QLabel
{
    Q_OBJECT
public:
    LinkLabel(const QString &title, QUrl address, QWidget *parent = nullptr);

    const QUrl &address() const { return m_address; }

private:
    QUrl m_address;
};

} // namespace kiv
