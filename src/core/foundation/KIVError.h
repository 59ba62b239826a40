#pragma once

#include <exception>

#include <QByteArray>
#include <QString>

namespace kiv {

/// The one error type of every failure the system itself decides. It carries one finished
/// sentence for the user and nothing else: no code, no cause. Pages, the activity log, the
/// command line and control replies show `message()` unchanged or behind a step prefix.
class KIVError final : public std::exception
{
public:
    explicit KIVError(QString message);

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

/// The sentence to show for any error: a KIVError's message, otherwise the error's own
/// description (errors of basic operations keep their platform wording).
QString describeError(const std::exception &error);

} // namespace kiv
