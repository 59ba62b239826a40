#include "core/creators/LaravelProjectOptions.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"

namespace kiv {

namespace LaravelOptionNames {

QString rawValue(LaravelStarterKit kit)
{
    switch (kit) {
    case LaravelStarterKit::none:
        return QStringLiteral("none");
    case LaravelStarterKit::react:
        return QStringLiteral("react");
    case LaravelStarterKit::vue:
        return QStringLiteral("vue");
    case LaravelStarterKit::livewire:
        return QStringLiteral("livewire");
    case LaravelStarterKit::svelte:
        return QStringLiteral("svelte");
    }
    Q_UNREACHABLE();
}

QString title(LaravelStarterKit kit)
{
    const QString raw = rawValue(kit);
    return raw.left(1).toUpper() + raw.mid(1);
}

QString rawValue(LaravelTestingFramework framework)
{
    return framework == LaravelTestingFramework::pest ? QStringLiteral("pest") : QStringLiteral("phpunit");
}

QString title(LaravelTestingFramework framework)
{
    return framework == LaravelTestingFramework::pest ? QStringLiteral("Pest") : QStringLiteral("PHPUnit");
}

QString rawValue(LaravelAuthentication authentication)
{
    switch (authentication) {
    case LaravelAuthentication::laravel:
        return QStringLiteral("laravel");
    case LaravelAuthentication::none:
        return QStringLiteral("none");
    case LaravelAuthentication::workOS:
        return QStringLiteral("workOS");
    }
    Q_UNREACHABLE();
}

QString title(LaravelAuthentication authentication)
{
    switch (authentication) {
    case LaravelAuthentication::laravel:
        return QStringLiteral("Laravel");
    case LaravelAuthentication::none:
        return QStringLiteral("None");
    case LaravelAuthentication::workOS:
        return QStringLiteral("WorkOS");
    }
    Q_UNREACHABLE();
}

template <typename Value, std::size_t count>
std::optional<Value> fromRaw(const std::array<Value, count> &cases, const QString &raw)
{
    for (const Value value : cases) {
        if (rawValue(value) == raw) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<LaravelStarterKit> starterKit(const QString &raw)
{
    return fromRaw(starterKits, raw);
}

std::optional<LaravelTestingFramework> testingFramework(const QString &raw)
{
    return fromRaw(testingFrameworks, raw);
}

std::optional<LaravelAuthentication> authentication(const QString &raw)
{
    return fromRaw(authentications, raw);
}

} // namespace LaravelOptionNames

void LaravelProjectOptions::validate() const
{
    static const QRegularExpression pattern(QStringLiteral("\\A[a-z0-9][a-z0-9-]{0,62}\\z"));
    if (!pattern.match(name).hasMatch()) {
        throw KIVError(
            QStringLiteral("Use 1–63 lowercase letters, numbers or hyphens for the project name, starting "
                           "with a letter or number."));
    }
    if (!parentDirectory.startsWith(u'/') || !QFileInfo(parentDirectory).isDir()) {
        throw KIVError(QStringLiteral("Choose an existing folder for the project."));
    }
    struct stat status = {};
    // A link that points nowhere is still something the project would replace.
    if (::lstat(QFile::encodeName(parentDirectory + u'/' + name).constData(), &status) == 0) {
        throw KIVError(QStringLiteral("A file or folder named ") + name +
                       QStringLiteral(" already exists. Choose another project name."));
    }
    if (starterKit == LaravelStarterKit::none && authentication == LaravelAuthentication::workOS) {
        throw KIVError(QStringLiteral("Choose a starter kit to use WorkOS authentication."));
    }
    if (teams && (starterKit == LaravelStarterKit::none || authentication == LaravelAuthentication::none)) {
        throw KIVError(QStringLiteral("Team support requires a starter kit with authentication."));
    }
}

QStringList LaravelProjectOptions::installerArguments() const
{
    QStringList arguments{QStringLiteral("new"),
                          name,
                          QStringLiteral("--no-interaction"),
                          QStringLiteral("--no-ansi"),
                          QStringLiteral("--database=sqlite"),
                          QStringLiteral("--") + LaravelOptionNames::rawValue(testing),
                          installNodeDependencies ? QStringLiteral("--npm") : QStringLiteral("--no-node"),
                          boost ? QStringLiteral("--boost") : QStringLiteral("--no-boost")};
    if (starterKit != LaravelStarterKit::none) {
        arguments << QStringLiteral("--") + LaravelOptionNames::rawValue(starterKit);
    }
    if (authentication == LaravelAuthentication::workOS) {
        arguments << QStringLiteral("--workos");
    } else if (authentication == LaravelAuthentication::none) {
        arguments << QStringLiteral("--no-authentication");
    }
    if (teams) {
        arguments << QStringLiteral("--teams");
    }
    if (initializeGit) {
        arguments << QStringLiteral("--git") << QStringLiteral("--branch=main");
    }
    return arguments;
}

} // namespace kiv
