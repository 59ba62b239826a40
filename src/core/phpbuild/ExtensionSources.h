#pragma once

#include <QString>

namespace kiv {

/// Placing PECL extension sources into the PHP source tree and collecting licence notices.
namespace ExtensionSources {

/// Places the unpacked PECL extension `from` at `to` (`<PHP tree>/ext/<name>`): copied whole when
/// nothing is there, merged when `to` holds nothing but a `tests` folder (files on both sides must
/// be byte-identical; nothing is overwritten). Anything else there is PHP's own extension and is
/// refused. Throws KIVError for the refusals, the platform's error for a failed copy and for a
/// destination that is a file.
void installExtensionSources(const QString &from, const QString &to);

/// Whether a file name is a licence or notice file: upper-cased, it begins with LICENSE,
/// LICENCE, COPYING or NOTICE, or is COPYRIGHT or THIRD-PARTY-LICENSES.MD.
bool isNoticeName(const QString &name);

/// Copies every regular notice file below `from` to the same relative path below `to` (created
/// owner-only). A missing `from` copies nothing; an existing target fails with the platform's error.
void copyNotices(const QString &from, const QString &to);

} // namespace ExtensionSources
} // namespace kiv
