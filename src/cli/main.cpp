#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>

#include "BuildSettings.h"
#include "cli/ManagedBunCheck.h"
#include "cli/PHPUpdateFlow.h"
#include "cli/VersionCommand.h"
#include "cli/front/CommandGrammar.h"
#include "cli/front/FullClient.h"
#include "cli/front/TerminalText.h"
#include "cli/mcp/MCPServer.h"
#include "controlwire/ControlClient.h"
#include "controlwire/ControlMessages.h"
#include "core/control/PHPUpdateCommand.h"
#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProgramExit.h"
#include "core/foundation/ProgramReplacement.h"
#include "core/packages/trust/PackageSources.h"

namespace {

/// The data root, read anew for every request as for every other command.
std::string dataRoot()
{
    return QFile::encodeName(kiv::KIVPaths::root()).toStdString();
}

/// Serves MCP on standard input and output until the agent closes standard input.
void runMCP()
{
    // An agent that goes away mid-reply ends the server with a write error, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    kiv::MCPServer server({
        .send =
            [](const kiv::front::ControlRequest &request) {
                return kiv::front::ControlClient::send(request, dataRoot());
            },
        .current = QFile::encodeName(QDir::currentPath()).toStdString(),
        // The kernel's home: a HOME with ".." after a link names another folder as text.
        .home = QFile::encodeName(kiv::KIVPaths::home()).toStdString(),
    });
    server.serve(STDIN_FILENO, STDOUT_FILENO);
}

/// `kiv --version`: this program's version, and a line when the running app is a program an
/// upgrade has replaced; with --json the same as a reply, as every command gives.
void printVersion(bool json)
{
    std::string message = std::string("KIV CLI ") + kiv::BuildSettings::packageVersion;
    if (const std::optional<std::string> replaced = kiv::runningAppReplacement(dataRoot())) {
        message += "\n" + *replaced;
    }
    if (json) {
        kiv::front::ControlValue data = kiv::front::ControlValue::object();
        data.set("version", kiv::BuildSettings::packageVersion);
        message = kiv::front::ControlResponse{kiv::front::CommandGrammar::newIdentifier(), true, message,
                                              std::move(data)}
                      .prettyJson();
    }
    std::printf("%s\n", message.c_str());
}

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
    std::vector<std::string> words;
    for (const QString &argument : arguments) {
        words.push_back(argument.toStdString());
    }
    // The front program answers these before handing over; the same rule holds when this
    // program is run on its own.
    if (kiv::front::CommandGrammar::asksForHelp(words)) {
        std::printf("%s\n", kiv::front::CommandGrammar::usageText);
        return 0;
    }
    if (kiv::PHPUpdateCommand::matches(arguments)) {
        kiv::PHPUpdateFlow flow({
            .send =
                [](const kiv::front::ControlRequest &request) {
                    return kiv::front::ControlClient::send(request, dataRoot());
                },
            .inputIsTerminal = ::isatty(STDIN_FILENO) == 1,
        });
        return flow.run(arguments);
    }
    if (kiv::front::CommandGrammar::asksForVersion(words)) {
        printVersion(arguments.contains(QStringLiteral("--json")));
        return 0;
    }
    if (arguments.first() == QLatin1String("version") || arguments.first() == QLatin1String("versions")) {
        kiv::runVersionCommand(arguments, kiv::PackageSources::fromBuildSettings().signedPackages);
        return 0;
    }
    if (arguments == QStringList{QStringLiteral("mcp")}) {
        runMCP();
        return 0;
    }
    throw kiv::KIVError(
        QStringLiteral("Unknown command \u201c%1\u201d. Run \u201ckiv help\u201d to see the commands.")
            .arg(arguments.first()));
}

/// A failure of a command asked for with --json, said as a failed reply, as the app says its own.
void printFailedReply(const std::exception &error)
{
    // The identifier the front program gives its requests and its own failed replies.
    std::string identifier;
    try {
        identifier = kiv::front::CommandGrammar::newIdentifier();
    } catch (const std::exception &) {
        // Without randomness the reply still says what failed.
    }
    const std::string text =
        kiv::front::ControlResponse{identifier, false, kiv::describeError(error).toStdString(), std::nullopt}
            .prettyJson() +
        "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

} // namespace

int main(int argc, char **argv)
{
    kiv::ProgramExit::prepare();
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const int status = [&] {
        try {
            return runCommand(arguments);
        } catch (const std::exception &error) {
            if (arguments.contains(QStringLiteral("--json"))) {
                std::fflush(stdout);
                printFailedReply(error);
                return 1;
            }
            std::fprintf(
                stderr, "kiv: %s\n",
                kiv::front::TerminalText::printable(kiv::describeError(error).toStdString()).c_str());
            return 1;
        }
    }();
    // What the command handed to deleteLater goes, and the threads of the pools end, while the
    // application object still exists.
    kiv::ProgramExit::settle();
    return status;
}
