#pragma once

#include <vector>

#include <QObject>
#include <QStringList>
#include <QUrl>

namespace kiv::test {

/// Takes the place of the desktop's handlers for `schemes` while it lives, so a test sees what a
/// view handed to the browser or the file manager instead of opening it.
class DesktopStandIn final : public QObject
{
    Q_OBJECT
public:
    explicit DesktopStandIn(QStringList schemes = {QStringLiteral("file")});
    ~DesktopStandIn() override;

    std::vector<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url);

private:
    QStringList m_schemes;
};

} // namespace kiv::test
