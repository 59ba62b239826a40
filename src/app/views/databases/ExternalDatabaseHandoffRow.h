#pragma once

#include <optional>

#include <QString>
#include <QWidget>

class QLabel;

namespace kiv {

class DatabaseStatusMark;
struct ExternalDatabaseConnection;

/// One server of the wizard's "stop your existing servers" step: its mark, name, owner and
/// address, the reason its check failed and "Stopped" once it passed. It follows its server in
/// place, so the step never rebuilds what the user is looking at.
class ExternalDatabaseHandoffRow final : public QWidget
{
    Q_OBJECT
public:
    enum class State
    {
        waiting,
        checking,
        stopped,
        failed,
    };

    explicit ExternalDatabaseHandoffRow(QWidget *parent = nullptr);

    void follow(const ExternalDatabaseConnection &server, State state, const std::optional<QString> &error);

private:
    DatabaseStatusMark *m_mark = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_detail = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_stopped = nullptr;
};

} // namespace kiv
