#include "package-kit/HostWords.h"

#include <atomic>

namespace kiv::test::HostWords {

namespace {

std::atomic<Audience> current{Audience::sourceTree};

} // namespace

void setAudience(Audience audience)
{
    current = audience;
}

Audience audience()
{
    return current;
}

QString installAdvice(const QStringList &packages)
{
    if (audience() == Audience::sourceTree) {
        return QStringLiteral("run scripts/install-deps.sh");
    }
    return QStringLiteral("install %1 with: sudo apt install %2")
        .arg(packages.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"), packages.join(u' '));
}

QString cacheFolderName()
{
    return audience() == Audience::sourceTree ? QStringLiteral("kiv-test-kit")
                                              : QStringLiteral("kiv-dev-origin");
}

QString bunPackageName()
{
    return audience() == Audience::sourceTree ? QStringLiteral("The real Bun test package")
                                              : QStringLiteral("Bun's npm package");
}

} // namespace kiv::test::HostWords
