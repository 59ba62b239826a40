#include "cli/PHPUpdateFlow.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include <QUuid>

#include "cli/front/TerminalText.h"
#include "core/control/PHPUpdateCommand.h"
#include "core/control/PHPUpdatePlan.h"
#include "core/foundation/KIVError.h"

namespace kiv {

namespace {

std::string newRequestID()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::string trimmedLowerCase(const std::string &text)
{
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

} // namespace

PHPUpdateFlow::PHPUpdateFlow(Terminal terminal)
    : m_terminal(std::move(terminal))
{}

int PHPUpdateFlow::run(const QStringList &words)
{
    // Known before parsing, so that a refused word is already reported as JSON.
    m_json = words.contains(QStringLiteral("--json"));
    try {
        return runParsed(words);
    } catch (const std::exception &error) {
        if (!m_json) {
            throw;
        }
        output(
            front::ControlResponse{newRequestID(), false, describeError(error).toStdString(), std::nullopt});
        return 1;
    }
}

int PHPUpdateFlow::runParsed(const QStringList &words)
{
    const PHPUpdateCommand command = PHPUpdateCommand::parse(words);
    const front::ControlResponse planned = m_terminal.send(
        front::ControlRequest{newRequestID(), "runtimes.php-update-plan", command.arguments()});
    if (!planned.ok) {
        output(planned);
        return 1;
    }
    if (!planned.data) {
        throw KIVError(
            QStringLiteral("KIV did not return an update plan. Update KIV before using this command."));
    }
    const PHPUpdatePlan plan = nlohmann::json::parse(planned.data->compactJson()).get<PHPUpdatePlan>();
    if (command.check || !plan.updateAvailable) {
        output(planned);
        return 0;
    }
    if (!command.yes) {
        if (m_json || !m_terminal.inputIsTerminal) {
            throw KIVError(QStringLiteral("Review with --check, then add --yes to apply this PHP update "
                                          "without an interactive prompt."));
        }
        const std::string answer = trimmedLowerCase(askForConfirmation(plan.text()));
        if (answer != "y" && answer != "yes") {
            std::fputs("Cancelled. Nothing was updated.\n", m_terminal.output);
            return 0;
        }
    }
    std::map<std::string, std::string> arguments = command.arguments();
    arguments["confirmation"] = plan.confirmation.toStdString();
    const front::ControlResponse applied =
        m_terminal.send(front::ControlRequest{newRequestID(), "runtimes.php-update", std::move(arguments)});
    output(applied);
    return applied.ok ? 0 : 1;
}

std::string PHPUpdateFlow::askForConfirmation(const QString &planText) const
{
    const std::string prompt =
        front::TerminalText::printable(planText.toStdString()) + "\nApply this PHP update? [y/N] ";
    std::fputs(prompt.c_str(), m_terminal.output);
    std::fflush(m_terminal.output);
    std::string line;
    for (int character = std::fgetc(m_terminal.input); character != EOF && character != '\n';
         character = std::fgetc(m_terminal.input)) {
        line.push_back(static_cast<char>(character));
    }
    return line;
}

void PHPUpdateFlow::output(const front::ControlResponse &response) const
{
    const std::string text =
        (m_json ? response.prettyJson() : front::TerminalText::printable(response.message)) + "\n";
    std::fwrite(text.data(), 1, text.size(), m_terminal.output);
    std::fflush(m_terminal.output);
}

} // namespace kiv
