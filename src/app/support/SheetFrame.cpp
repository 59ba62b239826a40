#include "app/support/SheetFrame.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>

#include "app/support/PageHeading.h"
#include "app/support/TextStyles.h"

namespace kiv {

namespace {

QWidget *makeHeader(QDialog *sheet, const SheetFrameSetup &setup)
{
    const QString text = setup.heading.value_or(setup.title);
    if (setup.subtitle) {
        return new PageHeading(text, *setup.subtitle, setup.symbol, sheet);
    }
    auto *title = new QLabel(text, sheet);
    title->setObjectName(QStringLiteral("sheetTitle"));
    title->setFont(TextStyles::title(title->font()));
    return title;
}

} // namespace

SheetFrame frameSheet(QDialog *sheet, const SheetFrameSetup &setup)
{
    sheet->setObjectName(setup.objectName);
    sheet->setWindowTitle(setup.title);
    sheet->setAccessibleName(setup.title);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedWidth(setup.width);
    auto *column = new QVBoxLayout(sheet);
    column->setContentsMargins(setup.inset, setup.inset, setup.inset, setup.inset);
    column->setSpacing(setup.spacing);
    QWidget *header = makeHeader(sheet, setup);
    column->addWidget(header);
    return {.column = column, .header = header};
}

} // namespace kiv
