#pragma once

#include <optional>

#include <QWidget>

class QLabel;

namespace kiv {

/// The heading of a page or sheet: an optional symbol before a semibold title, and a subtitle in
/// caption size below it.
class PageHeading final : public QWidget
{
    Q_OBJECT
public:
    PageHeading(const QString &title, const QString &subtitle,
                const std::optional<QString> &symbol = std::nullopt, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    void setSubtitle(const QString &subtitle);
    QString title() const;
    QString subtitle() const;

private:
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
};

} // namespace kiv
