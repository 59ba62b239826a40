#include "core/inspector/InspectorDumpLimits.h"

#include <array>

#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/inspector/InspectorEventPayload.h"

namespace kiv::InspectorDumpLimits {

namespace {

constexpr qsizetype longestProject = 200;
constexpr qsizetype longestFile = 4'096;
constexpr int mostValues = 12'000;

} // namespace

void validate(const InspectorEventPayload &payload)
{
    static const std::array<QLatin1String, 6> kinds{QLatin1String("dump"), QLatin1String("query"),
                                                    QLatin1String("job"),  QLatin1String("view"),
                                                    QLatin1String("http"), QLatin1String("log")};
    const bool knownKind = std::find(kinds.begin(), kinds.end(), payload.kind) != kinds.end();
    // The cheap UTF-16 length bounds the perceived length from above, so short texts skip the
    // grapheme walk.
    const auto tooLong = [](const std::optional<QString> &text, qsizetype limit) {
        return text && text->size() > limit && PerceivedText::length(*text) > limit;
    };
    if (!knownKind || tooLong(payload.project, longestProject) || tooLong(payload.file, longestFile) ||
        tooLong(payload.folder, longestFile) || (payload.line && *payload.line < 0)) {
        throw KIVError(QStringLiteral("The captured event is invalid."));
    }
    if (payload.snapshot) {
        payload.snapshot->validate();
    }
}

bool validJSON(QByteArrayView bytes, int maximumDepth)
{
    int depth = 0;
    int values = 0;
    bool inString = false;
    bool escaped = false;
    bool inToken = false;
    for (const char byte : bytes) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
            continue;
        }
        switch (byte) {
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case ',':
        case ':':
            inToken = false;
            break;
        case '[':
        case '{':
            inToken = false;
            ++depth;
            ++values;
            break;
        case ']':
        case '}':
            inToken = false;
            --depth;
            break;
        case '"':
            inToken = false;
            ++values;
            inString = true;
            break;
        default:
            if (!inToken) {
                ++values;
                inToken = true;
            }
            break;
        }
        if (depth < 0 || depth > maximumDepth || values > mostValues) {
            return false;
        }
    }
    return depth == 0 && !inString;
}

} // namespace kiv::InspectorDumpLimits
