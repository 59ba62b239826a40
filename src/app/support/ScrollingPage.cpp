#include "app/support/ScrollingPage.h"

#include <QVBoxLayout>

namespace kiv {

ScrollingPage::ScrollingPage(const Setup &setup, QWidget *parent)
    : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(setup.vertical);
    setHorizontalScrollBarPolicy(setup.horizontal);
    m_content = new QWidget(this);
    m_column = new QVBoxLayout(m_content);
    m_column->setContentsMargins(setup.margins);
    m_column->setSpacing(setup.spacing);
    setWidget(m_content);
}

ScrollingPage *ScrollingPage::fill(QWidget *host, const Setup &setup)
{
    auto *layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *page = new ScrollingPage(setup, host);
    layout->addWidget(page);
    return page;
}

} // namespace kiv
