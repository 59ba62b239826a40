#include "app/support/ProjectHandoff.h"

#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "core/foundation/KIVError.h"
#include "core/foundation/KIVPaths.h"
#include "core/foundation/ProcessRunner.h"
#include "core/terminal/ProjectHandoffConfiguration.h"

namespace kiv::ProjectHandoff {

namespace {

/// The command-line launcher of each editor the settings name.
std::optional<QString> editorProgram(const QString &editor)
{
    if (editor == QLatin1String("Visual Studio Code")) {
        return QStringLiteral("code");
    }
    if (editor == QLatin1String("Cursor")) {
        return QStringLiteral("cursor");
    }
    if (editor == QLatin1String("Zed")) {
        return QStringLiteral("zed");
    }
    if (editor == QLatin1String("PhpStorm")) {
        return QStringLiteral("phpstorm");
    }
    return std::nullopt; // Xcode has no Linux build
}

bool startDetached(const QString &program, const QStringList &arguments, const QString &directory = {})
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(directory);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

/// Opens a file, folder or address with the desktop's default application, when there is a way.
void openWithDefault(const QString &target)
{
    if (const std::optional<QString> opener = KIVPaths::executable(QStringLiteral("xdg-open"))) {
        startDetached(*opener, {target});
    }
}

} // namespace

QCoro::Task<> openTerminal(QString command, QString directory, ProjectTerminal terminal, QString root)
{
    const QString script = ProjectHandoffConfiguration::validatedCommand(command, root);
    const QString folder = ProjectHandoffConfiguration::validatedDirectory(directory);
    const QString name = ProjectTerminals::rawValue(terminal);
    const std::optional<QString> programName = ProjectTerminals::program(terminal);
    const std::optional<QString> program = programName ? KIVPaths::executable(*programName) : std::nullopt;
    if (!program) {
        throw KIVError(name + QStringLiteral(" is not installed. Choose an installed terminal in Settings."));
    }
    bool started = false;
    switch (terminal) {
    case ProjectTerminal::terminal:
        // Every terminal behind the desktop's choice runs a program given after -e.
        started = startDetached(*program, {QStringLiteral("-e"), script}, folder);
        break;
    case ProjectTerminal::ghostty:
        started = startDetached(*program, ProjectHandoffConfiguration::ghosttyArguments(script, folder, root),
                                folder);
        break;
    case ProjectTerminal::warp:
        started = startDetached(
            *program, {ProjectHandoffConfiguration::prepareWarp(script, root, KIVPaths::home()).toString()},
            folder);
        break;
    case ProjectTerminal::iTerm:
        break;
    }
    if (!started) {
        throw KIVError(name + QStringLiteral(" could not be started."));
    }
    co_return;
}

QCoro::Task<> openTinkerwell(QString directory)
{
    const QUrl address = ProjectHandoffConfiguration::tinkerwellURL(directory);
    // The desktop names the application that handles the address's scheme, if any.
    const std::optional<QString> mime = KIVPaths::executable(QStringLiteral("xdg-mime"));
    const std::optional<QString> opener = KIVPaths::executable(QStringLiteral("xdg-open"));
    QString handler;
    if (mime && opener) {
        ProcessRunner::Request request;
        request.executable = *mime;
        request.arguments = {QStringLiteral("query"), QStringLiteral("default"),
                             QStringLiteral("x-scheme-handler/tinkerwell")};
        request.timeout = 10;
        request.outputLimit = 10'000;
        const ProcessResult result = co_await ProcessRunner::run(std::move(request), {});
        handler = result.exitCode == 0 ? result.stdout.trimmed() : QString();
    }
    if (handler.isEmpty() || !startDetached(*opener, {address.toString(QUrl::FullyEncoded)})) {
        throw KIVError(
            QStringLiteral("Install Tinkerwell to open this project there, or choose Laravel Tinker in "
                           "the terminal."));
    }
}

void openFolder(const QString &folder, const QString &editor)
{
    const std::optional<QString> programName = editorProgram(editor);
    if (const std::optional<QString> program =
            programName ? KIVPaths::executable(*programName) : std::nullopt) {
        startDetached(*program, {folder});
        return;
    }
    openWithDefault(folder);
}

void openSource(const QString &file, int line, const QString &editor)
{
    const std::optional<QString> programName = editorProgram(editor);
    if (const std::optional<QString> program =
            programName ? KIVPaths::executable(*programName) : std::nullopt) {
        const QString at = file + QLatin1Char(':') + QString::number(line);
        if (*programName == QLatin1String("phpstorm")) {
            startDetached(*program, {QStringLiteral("--line"), QString::number(line), file});
        } else if (*programName == QLatin1String("zed")) {
            startDetached(*program, {at});
        } else {
            startDetached(*program, {QStringLiteral("-g"), at});
        }
        return;
    }
    openWithDefault(file);
}

void showInFileManager(const QString &path)
{
    // The file manager opens the folder; selecting the file itself needs each desktop's own
    // interface, and the folder is what the user looks for.
    const QFileInfo info(path);
    openWithDefault(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

} // namespace kiv::ProjectHandoff
