#pragma once

#include <map>
#include <optional>
#include <string>

#include <QString>
#include <QStringList>

namespace kiv {

/// A reviewed PHP patch update as the user asked for it: which installed PHP (a release line
/// such as 8.5 or an exact version such as 8.5.11), optionally the exact version to go to or a
/// local signed package file, and the three switches of the command line. A plain value; every
/// operation may run on any thread.
struct PHPUpdateCommand
{
    QString source;                ///< the installed line or exact version (the selector)
    std::optional<QString> target; ///< "--to": the exact version to update to
    std::optional<QString> file;   ///< "--file": a local package path; absolute and standardised by `parse`
    bool check = false;            ///< "--check": show the plan only
    bool yes = false;              ///< "--yes": apply without asking
    bool json = false;             ///< "--json": print replies as JSON

    /// Builds a command and runs the checks every request goes through; the values are kept as
    /// given (no path normalisation). Throws KIVError with the first check's sentence.
    static PHPUpdateCommand validated(QString source, std::optional<QString> target,
                                      std::optional<QString> file, bool check = false, bool yes = false,
                                      bool json = false);

    /// The words begin with "php update" or "update php" (exact, case-sensitive).
    static bool matches(const QStringList &words);
    /// Parses "php update VERSION [--to EXACT_VERSION | --file PATH] [--check] [--yes] [--json]"
    /// (the words without the program name). Throws KIVError at the first fault.
    static PHPUpdateCommand parse(const QStringList &words);
    /// The release line of a version text: its first two dot-separated pieces, empty pieces
    /// dropped ("8.5.12" gives "8.5", "8" gives "8").
    static QString line(const QString &version);
    /// An exact PHP version, or a release line of two numbers without leading zeros.
    static bool isValidSelector(const QString &selector);

    /// The arguments of the control requests: "source", and "target" and "file" when present.
    std::map<std::string, std::string> arguments() const;

    friend bool operator==(const PHPUpdateCommand &, const PHPUpdateCommand &) = default;
};

} // namespace kiv
