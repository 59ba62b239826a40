#pragma once

#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/foundation/EnvironmentMap.h"
#include "core/terminal/KIVShell.h"

namespace kiv {

/// A computed change of one shell's start-up file, made from the bytes it was read from.
struct TerminalIntegrationReview
{
    KIVShell shell = KIVShell::zsh;
    QString file;
    /// The file's contents at review time; none when it did not exist.
    std::optional<QByteArray> previous;
    QByteArray updated;
    /// Other version managers whose set-up the file holds.
    QStringList conflicts;
    bool alreadyInstalled = false;
    bool needsUpdate = false;
    QString home;
    QString root;
    EnvironmentMap environment;
    bool removing = false;

    friend bool operator==(const TerminalIntegrationReview &, const TerminalIntegrationReview &) = default;
};

/// The marked PATH block that puts the data root's `shims` and `bin` first on a shell's PATH, and
/// the reviewed, reversible edit of the shell's start-up file that installs, updates or removes it.
/// Stateless; everything is synchronous.
namespace TerminalIntegration {

inline const QString beginMarker = QStringLiteral("# >>> KIV terminal integration >>>");
inline const QString endMarker = QStringLiteral("# <<< KIV terminal integration <<<");
inline const QString legacyBeginMarker = QStringLiteral("# >>> Marlo terminal integration >>>");
inline const QString legacyEndMarker = QStringLiteral("# <<< Marlo terminal integration <<<");

/// The complete block for the shell, ending with a line break.
QString block(KIVShell shell, const QString &root, const QString &home, const EnvironmentMap &environment);

/// Reads the shell's start-up file and computes its new contents. Reads; never writes. Throws
/// KIVError for a refused file or section.
TerminalIntegrationReview review(KIVShell shell, const QString &home, const QString &root, bool remove,
                                 const EnvironmentMap &environment);

/// Writes a review back unless the data root or the file changed since, keeping a private backup
/// of the old contents. Returns the backup written, or none.
std::optional<QString> apply(const TerminalIntegrationReview &review, const QString &root);

/// Rewrites the blocks already installed in the three shells' files to the current form; returns
/// the backups written.
QStringList migrateInstalled(const QString &root, const QString &home, const EnvironmentMap &environment);

} // namespace TerminalIntegration
} // namespace kiv
