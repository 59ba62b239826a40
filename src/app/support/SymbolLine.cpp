#include "app/support/SymbolLine.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>

#include "app/support/Spacing.h"
#include "app/support/Symbols.h"
#include "app/support/TextLabels.h"

namespace kiv {

namespace {

/// Keeps a label's symbol drawn from the icon theme of the app's current appearance.
class SymbolPicture final : public QObject
{
public:
    static inline const QString objectNameOf = QStringLiteral("symbolPicture");

    explicit SymbolPicture(QLabel *label)
        : QObject(label)
        , m_label(label)
    {
        setObjectName(objectNameOf);
        label->installEventFilter(this);
    }

    void show(const QString &symbol, int size, QIcon::Mode mode)
    {
        m_symbol = symbol;
        m_size = size;
        m_mode = mode;
        draw();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A change of the app's palette reaches each widget as the change of its own.
        if (watched == m_label && event->type() == QEvent::PaletteChange) {
            draw();
        }
        return false;
    }

private:
    void draw()
    {
        m_label->setPixmap(m_symbol.isEmpty() ? QPixmap()
                                              : Symbols::icon(m_symbol).pixmap(m_size, m_size, m_mode));
    }

    QLabel *m_label; // the parent
    QString m_symbol;
    int m_size = 0;
    QIcon::Mode m_mode = QIcon::Normal;
};

} // namespace

QWidget *symbolLine(const QString &symbol, QLabel *text, QWidget *parent)
{
    auto *line = new QWidget(parent);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(smallSymbol(symbol, line), 0, Qt::AlignTop);
    text->setParent(line);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    return line;
}

QLabel *smallSymbol(const QString &symbol, QWidget *parent)
{
    auto *label = plainLabel(parent);
    showSymbol(label, symbol, Spacing::smallSymbolSize);
    return label;
}

void showSymbol(QLabel *label, const QString &symbol, int size, QIcon::Mode mode)
{
    auto *picture = dynamic_cast<SymbolPicture *>(
        label->findChild<QObject *>(SymbolPicture::objectNameOf, Qt::FindDirectChildrenOnly));
    if (picture == nullptr) {
        picture = new SymbolPicture(label);
    }
    picture->show(symbol, size, mode);
}

} // namespace kiv
