#pragma once

#include <map>

#include <QString>

namespace kiv {

/// A few facts about the application in a project folder for a site's detail page: its package
/// name, the locked versions of known PHP frameworks, the installed versions of known
/// JavaScript frameworks and the WordPress version. Everything it reads comes from the project,
/// so each source is size-limited and must stay inside the folder; anything unusable is skipped.
namespace ProjectApplicationMetadata {

/// The facts of `directory` by label ("Package", "Laravel", "vite", "WordPress" ...). Never fails.
std::map<QString, QString> read(const QString &directory);

} // namespace ProjectApplicationMetadata
} // namespace kiv
