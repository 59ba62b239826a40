#include "app/support/TextLabels.h"

#include <QFontDatabase>
#include <QLabel>
#include <QTextDocument>

#include "app/support/TextStyles.h"

namespace kiv {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Names, paths and sentences from managers must show a stray angle bracket as itself: a
    // label left to guess would draw `<img src=…>` in a project's name and load that file.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel *plainLabel(QWidget *parent)
{
    return plainLabel(QString(), parent);
}

QString plainToolTip(const QString &text)
{
    // A tooltip has no text format of its own: whatever looks like markup is drawn as markup.
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(text.toHtmlEscaped());
}

QLabel *wrappedText(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

QLabel *headlineText(const QString &text, QWidget *parent)
{
    QLabel *label = wrappedText(text, parent);
    label->setFont(TextStyles::headline(label->font()));
    return label;
}

QLabel *mediumText(const QString &text, QWidget *parent)
{
    QLabel *label = wrappedText(text, parent);
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QLabel *captionText(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    label->setFont(TextStyles::caption(label->font()));
    return label;
}

QLabel *selectableText(QWidget *parent, const QString &objectName, bool wrapped)
{
    QLabel *label = plainLabel(QString(), parent);
    label->setObjectName(objectName);
    label->setWordWrap(wrapped);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QLabel *codeText(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

} // namespace kiv
