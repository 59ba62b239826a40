#pragma once

#include <cstdio>
#include <functional>

#include <QStringList>

#include "controlwire/ControlMessages.h"

namespace kiv {

/// `kiv php update VERSION` (also `kiv update php VERSION`): asks the running app for a plan,
/// shows it, asks for confirmation and has the app apply exactly the reviewed plan.
class PHPUpdateFlow
{
public:
    struct Terminal
    {
        /// Sends one request to the running app and returns its reply. Throws when the app
        /// cannot be reached.
        std::function<front::ControlResponse(const front::ControlRequest &request)> send;
        std::FILE *input = stdin;
        std::FILE *output = stdout;
        /// Whether the user can answer a prompt on `input`.
        bool inputIsTerminal = false;
    };

    explicit PHPUpdateFlow(Terminal terminal);

    /// Runs the update for the words after the program name. Returns the exit status: 0 when it
    /// returned normally (also when the user declined), 1 after printing a failed reply or, with
    /// --json, an error document. In text mode an error is thrown for the caller to report.
    int run(const QStringList &words);

private:
    /// Prints a reply: the whole reply as JSON with --json, else its message.
    void output(const front::ControlResponse &response) const;
    int runParsed(const QStringList &words);
    std::string askForConfirmation(const QString &planText) const;

    Terminal m_terminal;
    bool m_json = false;
};

} // namespace kiv
