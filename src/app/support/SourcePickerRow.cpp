#include "app/support/SourcePickerRow.h"

#include <QBoxLayout>
#include <QComboBox>

#include "app/support/Spacing.h"

namespace kiv {

SourcePickerRow::SourcePickerRow(QWidget *parent)
    : QWidget(parent)
    , m_row(new QHBoxLayout(this))
{
    m_row->setContentsMargins(Spacing::cardPadding, Spacing::cardPadding, Spacing::cardPadding,
                              Spacing::cardPadding);
    m_row->setSpacing(Spacing::pickerRowSpacing);
}

QComboBox *SourcePickerRow::addPicker(const QString &objectName, const QString &accessibleName, int widest)
{
    auto *picker = new QComboBox(this);
    picker->setObjectName(objectName);
    picker->setAccessibleName(accessibleName);
    picker->setMaximumWidth(widest);
    m_row->addWidget(picker);
    return picker;
}

} // namespace kiv
