#include "core/packages/PrebuiltBunDownload.h"

namespace kiv::PrebuiltBunDownload {

namespace {

constexpr qsizetype longestSafePath = 511;

bool isForbiddenCharacter(char32_t character)
{
    switch (character) {
    case U'\\':
    case U'%':
    case U':':
    case U'?':
    case U'#':
    case U'\u0085': // next line
    case U'\u2028': // line separator
    case U'\u2029': // paragraph separator
        return true;
    default:
        return character < 0x20; // control characters, line feed and carriage return among them
    }
}

} // namespace

bool safePath(QStringView path)
{
    if (path.isEmpty() || path.toUtf8().size() > longestSafePath || path.startsWith(QLatin1Char('/'))) {
        return false;
    }
    for (const char32_t character : path.toUcs4()) {
        if (isForbiddenCharacter(character)) {
            return false;
        }
    }
    for (QStringView piece : path.split(QLatin1Char('/'))) {
        if (piece.isEmpty() || piece == QLatin1String(".") || piece == QLatin1String("..")) {
            return false;
        }
    }
    return true;
}

} // namespace kiv::PrebuiltBunDownload
