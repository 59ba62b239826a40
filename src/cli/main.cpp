#include <cstdio>
#include <exception>

#include <QCoreApplication>
#include <QStringList>

#include "BuildSettings.h"
#include "cli/ManagedBunCheck.h"
#include "cli/VersionCommand.h"
#include "cli/front/FullClient.h"
#include "core/foundation/KIVError.h"
#include "core/packages/trust/PackageSources.h"

namespace {

constexpr char usage[] = "Usage: kiv <command> [arguments]\n"
                         "\n"
                         "  help                    Show this help.\n"
                         "  version [--json]        Show the versions of KIV and everything it installed.\n";

int runCommand(const QStringList &arguments)
{
    // Asked by the front program only; not a command users type. Checked before anything else:
    // its values come from the inventory, and none of them may be read as an option such as
    // --help, which would answer with success.
    if (!arguments.isEmpty() &&
        arguments.first() == QLatin1String(kiv::front::FullClient::verifyManagedBunWord)) {
        return kiv::checkManagedBun(arguments.mid(1),
                                    kiv::PackageSources::fromBuildSettings().signedPackages);
    }
    if (arguments.isEmpty() || arguments.contains(QLatin1String("--help")) ||
        arguments == QStringList{QStringLiteral("help")}) {
        std::fputs(usage, stdout);
        return 0;
    }
    const kiv::PackageSources sources = kiv::PackageSources::fromBuildSettings();
    if (arguments == QStringList{QStringLiteral("--version")}) {
        std::printf("KIV CLI %s\n", kiv::BuildSettings::productVersion);
        return 0;
    }
    if (arguments.first() == QLatin1String("version") || arguments.first() == QLatin1String("versions")) {
        kiv::runVersionCommand(arguments, sources.signedPackages);
        return 0;
    }
    throw kiv::KIVError(
        QStringLiteral("Unknown command \u201c%1\u201d. Run \u201ckiv help\u201d to see the commands.")
            .arg(arguments.first()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    try {
        return runCommand(application.arguments().mid(1));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kiv: %s\n", kiv::describeError(error).toUtf8().constData());
        return 1;
    }
}
