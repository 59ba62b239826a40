#include "app/views/databases/DatabaseStatusMark.h"

#include <QLabel>
#include <QProgressBar>

#include "app/support/Spacing.h"
#include "app/support/SymbolLine.h"
#include "app/support/TextLabels.h"

namespace kiv {

namespace {

constexpr int markWidth = 18;

} // namespace

DatabaseStatusMark::DatabaseStatusMark(QWidget *parent)
    : QStackedWidget(parent)
{
    auto *bar = new QProgressBar(this);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumHeight(Spacing::miniProgressSize.height());
    m_spinner = bar;
    m_mark = plainLabel(this);
    addWidget(m_spinner);
    addWidget(m_mark);
    setFixedWidth(markWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
}

void DatabaseStatusMark::setSpinning()
{
    setCurrentWidget(m_spinner);
}

void DatabaseStatusMark::setSymbol(const QString &name, std::optional<TextStyles::Tone> tone)
{
    setCurrentWidget(m_mark);
    if (name == m_symbol && tone == m_tone) {
        return;
    }
    m_symbol = name;
    m_tone = tone;
    m_mark->setPalette(QPalette());
    if (tone) {
        TextStyles::makeTone(m_mark, *tone);
    }
    showSymbol(m_mark, name, Spacing::smallSymbolSize);
}

bool DatabaseStatusMark::isSpinning() const
{
    return currentWidget() == m_spinner;
}

} // namespace kiv
