#pragma once

#include <QString>

namespace kiv {

/// Which folder of a project may be its document root. The server never answers a request for a
/// dot entry (`.git`, `.env`, `.ssh` ...), and a document root that is one, or lies inside one,
/// would hand out all of it: a `.git` holds the credential URL that a clone over HTTPS stores.
namespace DocumentRootPolicy {

/// The sentence that refuses such a document root.
QString refusal();

/// Whether a project-relative path has a part whose name begins with a dot; "." alone names the
/// project itself and is not one.
bool isHidden(const QString &relative);

/// Throws KIVError(refusal()) when `documentRoot` (relative to the project folder `project`, or
/// absolute) has a dot-named part as written, or below the project once both are resolved, so a
/// link named without a dot (`www -> .git`) is judged by where it leads.
void validate(const QString &project, const QString &documentRoot);

} // namespace DocumentRootPolicy
} // namespace kiv
