#include "app/views/runtimes/PHPPreviewDetails.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>

#include "app/support/TextStyles.h"
#include "core/runtimes/PHPPreviewDisclosure.h"

namespace kiv {

namespace {

QLabel *wrapped(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QLabel *subheading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(TextStyles::headline(label->font()));
    return label;
}

QVBoxLayout *block(QVBoxLayout *parent, int spacing)
{
    auto *layout = new QVBoxLayout;
    layout->setSpacing(spacing);
    parent->addLayout(layout);
    return layout;
}

} // namespace

PHPPreviewDetails::PHPPreviewDetails(const QString &version, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("previewDetails"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    QVBoxLayout *heading = block(layout, 5);
    auto *title = new QLabel(QStringLiteral("PHP %1 Preview").arg(version), this);
    title->setObjectName(QStringLiteral("previewTitle"));
    title->setFont(TextStyles::headline(title->font()));
    heading->addWidget(title);
    auto *intro = wrapped(
        QStringLiteral("Try the next PHP release with the extensions that currently support it."), this);
    TextStyles::makeSecondary(intro);
    heading->addWidget(intro);

    QVBoxLayout *included = block(layout, 5);
    included->addWidget(subheading(QStringLiteral("Included"), this));
    included->addWidget(wrapped(QStringLiteral("PHP core and PDO, intl, sodium and Xdebug."), this));

    QVBoxLayout *missing = block(layout, 7);
    missing->addWidget(subheading(QStringLiteral("Not available in this preview"), this));
    auto *grid = new QWidget(this);
    grid->setObjectName(QStringLiteral("unavailableExtensions"));
    grid->setAccessibleName(QStringLiteral("Unavailable extensions"));
    auto *names = new QGridLayout(grid);
    names->setContentsMargins(0, 0, 0, 0);
    names->setVerticalSpacing(5);
    const QStringList unavailable = PHPPreviewDisclosure::unavailableNames(version);
    for (int index = 0; index < unavailable.size(); ++index) {
        names->addWidget(new QLabel(unavailable.at(index), grid), index / 2, index % 2);
    }
    missing->addWidget(grid);

    auto *advice = wrapped(QStringLiteral("Use stable PHP for projects that need these extensions."), this);
    advice->setFont(TextStyles::caption(advice->font()));
    TextStyles::makeSecondary(advice);
    layout->addWidget(advice);
}

} // namespace kiv
