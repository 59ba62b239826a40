#include "app/views/runtimes/RuntimeVersionLabel.h"

#include <QBoxLayout>
#include <QLabel>

#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/software/PHPRuntimeVersion.h"

namespace kiv {

std::optional<QString> RuntimeVersionLabel::shownVersion(const RuntimeVersionLine &line)
{
    if (const RuntimeInstallation *primary = line.primaryInstallation()) {
        return primary->version;
    }
    if (line.availableRelease) {
        return line.availableRelease->version;
    }
    return std::nullopt;
}

std::optional<QString> RuntimeVersionLabel::previewLabel(const RuntimeVersionLine &line)
{
    if (line.family != RuntimeFamily::php) {
        return std::nullopt;
    }
    if (line.availableRelease) {
        if (std::optional<QString> label = line.availableRelease->prereleaseLabel()) {
            return label;
        }
    }
    const std::optional<QString> version = shownVersion(line);
    if (!version) {
        return std::nullopt;
    }
    const std::optional<PHPRuntimeVersion> parsed = PHPRuntimeVersion::parse(*version);
    return parsed ? parsed->prereleaseLabel() : std::nullopt;
}

RuntimeVersionLabel::RuntimeVersionLabel(const RuntimeVersionLine &line, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("versionLabel"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::snugStep);
    auto *lineLabel = plainLabel(line.lineLabel, this);
    lineLabel->setObjectName(QStringLiteral("lineLabel"));
    QFont medium = font();
    medium.setWeight(QFont::Medium);
    lineLabel->setFont(medium);
    layout->addWidget(lineLabel);

    const std::optional<QString> version = shownVersion(line);
    if (version) {
        auto *shown = secondaryLine(QLatin1Char('(') + *version + QLatin1Char(')'), this, false);
        shown->setObjectName(QStringLiteral("shownVersion"));
        layout->addWidget(shown);
    }
    if (const std::optional<QString> preview = previewLabel(line)) {
        auto *badge = captionText(*preview, this);
        badge->setObjectName(QStringLiteral("previewBadge"));
        badge->setToolTip(QStringLiteral(
            "Preview release for testing. It does not replace a stable default automatically."));
        TextStyles::makeTone(badge, TextStyles::Tone::warning);
        layout->addWidget(badge);
    }
    if (line.family == RuntimeFamily::node && line.availableRelease &&
        !line.availableRelease->label.isEmpty()) {
        auto *support = captionText(line.availableRelease->label, this);
        support->setObjectName(QStringLiteral("releaseLabel"));
        if (line.availableRelease->isEndOfLife()) {
            TextStyles::makeTone(support, TextStyles::Tone::danger);
        } else {
            TextStyles::makeSecondary(support);
        }
        layout->addWidget(support);
    }
    if (line.family == RuntimeFamily::bun && line.availableRelease &&
        line.availableRelease->retainsExistingPackage) {
        auto *retained = secondaryLine(QStringLiteral("Build retained"), this);
        retained->setObjectName(QStringLiteral("buildRetained"));
        retained->setToolTip(plainToolTip(line.availableRelease->label));
        retained->setAccessibleName(line.availableRelease->label);
        layout->addWidget(retained);
    }
    layout->addStretch(1);
    const QString help = title(line.family) + QLatin1Char(' ') + version.value_or(line.lineLabel);
    setToolTip(plainToolTip(help));
    setAccessibleName(help);
}

} // namespace kiv
