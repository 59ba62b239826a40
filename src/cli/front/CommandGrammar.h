#pragma once

#include <string>
#include <vector>

#include "controlwire/ControlMessages.h"

namespace kiv::front {

/// One management command as typed, turned into the request the app executes.
struct ParsedCommand
{
    ControlRequest request;
    /// `--json` was given: the whole reply is printed as JSON.
    bool json = false;
    /// `site open SITE`: the reply's address is opened once it arrives.
    bool open = false;
};

/// The words `kiv <group> <action> ...` accept. It checks and translates words only: it reads
/// no file and reaches no app.
namespace CommandGrammar {

/// The help text, without a final line feed.
extern const char usageText[];

/// Whether the words ask for the usage text: none at all, `help` with or without the words it
/// is asked about, or `--help` or `-h` anywhere.
bool asksForHelp(const std::vector<std::string> &words);

/// Whether the words set the JSON flag as `parse` reads them, also when `parse` refuses them: so
/// a refusal is answered in the form that was asked for.
bool asksForJson(const std::vector<std::string> &words);

/// Whether the words ask for the program's version: `--version`, with or without `--json`.
bool asksForVersion(const std::vector<std::string> &words);

/// Translates the words after the program name. Paths are made absolute against `current`,
/// with a leading "~" taken from `home`. Throws FrontError with the refusal's sentence.
ParsedCommand parse(const std::vector<std::string> &words, const std::string &current,
                    const std::string &home);

/// A fresh random UUID in upper-case canonical form.
std::string newIdentifier();

} // namespace CommandGrammar
} // namespace kiv::front
