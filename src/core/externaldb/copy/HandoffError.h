#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The error of every account step of a database handoff: one finished sentence for the user,
/// shown unchanged. Kept apart from KIVError so that the step wrapper can tell a refusal it
/// must pass on from a failure it has to reword.
class HandoffError final : public std::exception
{
public:
    explicit HandoffError(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

} // namespace kiv
