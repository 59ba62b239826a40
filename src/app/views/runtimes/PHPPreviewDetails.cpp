#include "app/views/runtimes/PHPPreviewDetails.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>

#include "app/support/SecondaryText.h"
#include "app/support/Spacing.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"
#include "core/runtimes/PHPPreviewDisclosure.h"

namespace kiv {

namespace {

QVBoxLayout *block(QVBoxLayout *parent, int spacing)
{
    auto *layout = new QVBoxLayout;
    layout->setSpacing(spacing);
    parent->addLayout(layout);
    return layout;
}

} // namespace

PHPPreviewDetails::PHPPreviewDetails(const QString &version, Heading heading, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("previewDetails"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(Spacing::sectionStep);

    if (heading == Heading::included) {
        QVBoxLayout *texts = block(layout, Spacing::tightStep);
        auto *name = plainLabel(title(version), this);
        name->setObjectName(QStringLiteral("previewTitle"));
        name->setFont(TextStyles::headline(name->font()));
        texts->addWidget(name);
        texts->addWidget(secondaryText(introduction(), this));
    }

    QVBoxLayout *included = block(layout, Spacing::tightStep);
    included->addWidget(headlineText(QStringLiteral("Included"), this));
    included->addWidget(wrappedText(QStringLiteral("PHP core and PDO, intl, sodium and Xdebug."), this));

    QVBoxLayout *missing = block(layout, Spacing::snugStep);
    missing->addWidget(headlineText(QStringLiteral("Not available in this preview"), this));
    auto *grid = new QWidget(this);
    grid->setObjectName(QStringLiteral("unavailableExtensions"));
    grid->setAccessibleName(QStringLiteral("Unavailable extensions"));
    auto *names = new QGridLayout(grid);
    names->setContentsMargins(0, 0, 0, 0);
    names->setVerticalSpacing(Spacing::tightStep);
    const QStringList unavailable = PHPPreviewDisclosure::unavailableNames(version);
    for (int index = 0; index < unavailable.size(); ++index) {
        names->addWidget(plainLabel(unavailable.at(index), grid), index / 2, index % 2);
    }
    missing->addWidget(grid);

    auto *advice =
        secondaryText(QStringLiteral("Use stable PHP for projects that need these extensions."), this, true);
    layout->addWidget(advice);
}

QString PHPPreviewDetails::title(const QString &version)
{
    return QStringLiteral("PHP %1 Preview").arg(version);
}

QString PHPPreviewDetails::introduction()
{
    return QStringLiteral("Try the next PHP release with the extensions that currently support it.");
}

} // namespace kiv
