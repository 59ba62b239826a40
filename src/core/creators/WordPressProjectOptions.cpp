#include "core/creators/WordPressProjectOptions.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "core/foundation/KIVError.h"
#include "core/foundation/PerceivedText.h"
#include "core/foundation/TextTrim.h"

namespace kiv {

namespace {

bool matches(const QString &pattern, const QString &value)
{
    return QRegularExpression(pattern).match(value).hasMatch();
}

/// White space and line breaks: separators (Z*) and U+000A to U+000D, U+0085.
bool isTitleBlank(QChar character)
{
    const QChar::Category category = character.category();
    return category == QChar::Separator_Space || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph || (character >= u'\n' && character <= u'\r') ||
           character == QChar(0x85);
}

} // namespace

void WordPressProjectOptions::validate() const
{
    if (!matches(QStringLiteral("\\A[a-z0-9][a-z0-9-]{0,62}\\z"), name)) {
        throw KIVError(QStringLiteral("Use lowercase letters, numbers and hyphens for the project name."));
    }
    const qsizetype passwordLength = PerceivedText::length(password);
    const bool accountIsValid = !trimmedBy(title, isTitleBlank).isEmpty() &&
                                PerceivedText::length(title) <= 200 &&
                                matches(QStringLiteral("\\A[A-Za-z0-9_.@-]{1,60}\\z"), administrator) &&
                                matches(QStringLiteral("\\A[^\\s@]+@[^\\s@]+\\.[^\\s@]+\\z"), email) &&
                                PerceivedText::length(email) <= 254 && passwordLength >= 8 &&
                                passwordLength <= 256 && !PerceivedText::hasControlCharacter(password);
    if (!accountIsValid) {
        throw KIVError(
            QStringLiteral("Enter a site title, administrator username, email address, and a password of at "
                           "least eight characters."));
    }
    const QString target = parentDirectory + u'/' + name;
    if (!parentDirectory.startsWith(u'/') || QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        throw KIVError(
            QStringLiteral("A folder with that name already exists. Existing projects are never replaced."));
    }
}

} // namespace kiv
