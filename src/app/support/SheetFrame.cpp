#include "app/support/SheetFrame.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>

#include "app/support/PageHeading.h"
#include "app/support/TextLabels.h"
#include "app/support/TextStyles.h"

namespace kiv {

namespace {

QWidget *makeHeader(QDialog *sheet, const SheetFrameSetup &setup)
{
    const QString text = setup.heading.value_or(setup.title);
    if (setup.subtitle) {
        return new PageHeading(text, *setup.subtitle, setup.symbol, sheet);
    }
    auto *title = plainLabel(text, sheet);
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
    if (setup.resizable) {
        sheet->setMinimumWidth(setup.width);
    } else {
        sheet->setFixedWidth(setup.width);
    }
    auto *column = new QVBoxLayout(sheet);
    const QMargins inset(setup.inset, setup.inset, setup.inset, setup.inset);
    column->setContentsMargins(setup.edgeToEdge ? QMargins() : inset);
    column->setSpacing(setup.edgeToEdge ? 0 : setup.spacing);
    QWidget *header = makeHeader(sheet, setup);
    if (!setup.accessory && !setup.edgeToEdge) {
        column->addWidget(header);
    } else {
        auto *row = new QHBoxLayout;
        row->setContentsMargins(setup.edgeToEdge ? inset : QMargins());
        row->addWidget(header, 1);
        if (setup.accessory) {
            row->addWidget(setup.accessory);
        }
        column->addLayout(row);
    }
    return {.column = column, .header = header};
}

} // namespace kiv
