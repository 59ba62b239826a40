#include "core/runtimes/RuntimeLaunchers.h"

#include <unistd.h>

#include <QFile>

namespace kiv::RuntimeLaunchers {

QStringList names(RuntimeFamily family)
{
    switch (family) {
    case RuntimeFamily::php:
        return {QStringLiteral("php")};
    case RuntimeFamily::node:
        return {QStringLiteral("node"), QStringLiteral("npm"), QStringLiteral("npx"),
                QStringLiteral("corepack")};
    case RuntimeFamily::bun:
        return {QStringLiteral("bun")};
    }
    return {};
}

std::optional<QString> linkText(const QString &path)
{
    QByteArray buffer(4096, Qt::Uninitialized);
    const ssize_t length = readlink(QFile::encodeName(path).constData(), buffer.data(), buffer.size());
    if (length < 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    return QFile::decodeName(buffer.left(length));
}

} // namespace kiv::RuntimeLaunchers
