#pragma once

#include <cstddef>
#include <optional>

#include <QWidget>

class QLabel;
class QRadioButton;

namespace kiv {

/// The connect wizard's choice of who manages the chosen servers: KIV, which imports them into
/// services of its own, or their current app, which keeps them while KIV saves a connection.
class ExternalDatabaseManagementStep final : public QWidget
{
    Q_OBJECT
public:
    explicit ExternalDatabaseManagementStep(QWidget *parent = nullptr);

    /// Whether KIV imports the servers; otherwise it keeps connections to them.
    bool managesInKIV() const { return m_manageInKIV && !m_importRefusal; }
    /// Why no import can be made now (the service list an import joins could not be read), or
    /// none: the import choice is then disabled with this sentence, and connections are kept.
    void setImportRefusal(std::optional<QString> refusal);
    /// `servers`: how many servers the choice applies to.
    void render(std::size_t servers);

Q_SIGNALS:
    void changed();

private:
    bool m_manageInKIV = true;
    std::optional<QString> m_importRefusal;

    QRadioButton *m_importChoice = nullptr;
    QRadioButton *m_keepChoice = nullptr;
    QLabel *m_importRefused = nullptr;
    QLabel *m_explanation = nullptr;
    QLabel *m_appliesToAll = nullptr;
};

} // namespace kiv
