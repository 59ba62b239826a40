#include "core/serving/SiteDevServer.h"

#include <QRegularExpression>

namespace kiv::SiteDevServer {

std::optional<QStringList> arguments(const QString &command, std::int64_t port)
{
    static const QRegularExpression next(QStringLiteral("(^|\\s)next(\\s|$)"));
    static const QRegularExpression others(QStringLiteral("(^|\\s)(vite|astro|nuxt)(\\s|$)"));
    const QString portText = QString::number(port);
    if (next.match(command).hasMatch()) {
        return QStringList{QStringLiteral("--hostname"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), portText};
    }
    if (!others.match(command).hasMatch()) {
        return std::nullopt;
    }
    QStringList options{QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                        portText};
    if (command.contains(QStringLiteral("vite"))) {
        // Vite would otherwise move to the next free port and the probe would wait in vain.
        options.append(QStringLiteral("--strictPort"));
    }
    return options;
}

} // namespace kiv::SiteDevServer
