#pragma once

#include <map>

#include <QString>

namespace kiv {

/// What makes a caught message's HTML safe to show: its own inline images are put in as `data:`
/// URIs, and the body is wrapped in a document whose policy lets nothing load or run but inline
/// styles and those images. Pure functions; any thread.
namespace InspectorMailSafety {

/// The longest `data:` URI a reference is replaced with, in bytes of UTF-8.
inline constexpr qsizetype largestDataURI = 2'700'000;

/// `text` without surrounding white space, then without any leading and trailing "<" and ">".
QString contentID(const QString &text);
/// `html` with every `cid:` reference (percent-decoded, normalised) that `resources` maps to an
/// acceptable image `data:` URI replaced by that URI; everything else stays as it is.
QString replacingContentIDs(const QString &html, const std::map<QString, QString> &resources);
/// A whole document around `body` whose Content-Security-Policy forbids scripts, connections,
/// fonts, frames, objects, media, forms and remote images.
QString document(const QString &body);

} // namespace InspectorMailSafety

} // namespace kiv
