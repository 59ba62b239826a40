#include "app/shell/Appearance.h"

#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QWidget>

#include "app/model/AppViewState.h"
#include "app/shell/CheckedButtonStyle.h"
#include "app/support/Symbols.h"

namespace kiv {

namespace {

const QString appearanceKey = QStringLiteral("appearance");

struct Tones
{
    QColor window, base, alternateBase, text, button, highlight, highlightedText, placeholder, disabled, link;
};

/// Every role a style draws with, bevel shades included, so no light default is left in a dark
/// palette (a check box drawn from them would vanish).
QPalette fromTones(const Tones &tones)
{
    QPalette palette(tones.button, tones.window);
    palette.setColor(QPalette::WindowText, tones.text);
    palette.setColor(QPalette::Base, tones.base);
    palette.setColor(QPalette::AlternateBase, tones.alternateBase);
    palette.setColor(QPalette::Text, tones.text);
    palette.setColor(QPalette::ButtonText, tones.text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, tones.highlight);
    palette.setColor(QPalette::HighlightedText, tones.highlightedText);
    palette.setColor(QPalette::PlaceholderText, tones.placeholder);
    palette.setColor(QPalette::ToolTipBase, tones.alternateBase);
    palette.setColor(QPalette::ToolTipText, tones.text);
    palette.setColor(QPalette::Link, tones.link);
    palette.setColor(QPalette::LinkVisited, tones.link.darker(120));
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, tones.disabled);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, tones.disabled);
    return palette;
}

/// Draws again with the app's new palette what took its colours from the palette of the time
/// it was set up, which no change of the palette reaches.
void followPalette(QWidget *widget)
{
    // A widget with a style sheet of its own was given the palette of its first polish as its
    // own: set again, the sheet polishes it anew.
    if (!widget->styleSheet().isEmpty()) {
        widget->setStyleSheet(widget->styleSheet());
    }
    // A label's rich text took the link colour when it was read: read again, it takes the new one.
    auto *label = qobject_cast<QLabel *>(widget);
    if (label != nullptr && label->textFormat() != Qt::PlainText &&
        label->text().contains(QLatin1String("<a "))) {
        const QString text = label->text();
        label->clear();
        label->setText(text);
    }
}

} // namespace

Appearance::Appearance(AppViewState *state, QPalette system, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_system(std::move(system))
{
    connect(state, &AppViewState::preferenceChanged, this, [this](const QString &key) {
        if (key == appearanceKey) {
            apply();
        }
    });
    apply();
}

QPalette Appearance::darkPalette()
{
    return fromTones({.window = QColor(0x2b, 0x2b, 0x2e),
                      .base = QColor(0x1f, 0x1f, 0x22),
                      .alternateBase = QColor(0x33, 0x33, 0x37),
                      .text = QColor(0xe8, 0xe8, 0xea),
                      .button = QColor(0x3a, 0x3a, 0x3e),
                      .highlight = QColor(0x3d, 0x7a, 0xd6),
                      .highlightedText = Qt::white,
                      .placeholder = QColor(0x9a, 0x9a, 0xa0),
                      .disabled = QColor(0x70, 0x70, 0x76),
                      .link = QColor(0x6c, 0xa8, 0xf0)});
}

QPalette Appearance::lightPalette()
{
    return fromTones({.window = QColor(0xef, 0xef, 0xf0),
                      .base = Qt::white,
                      .alternateBase = QColor(0xf5, 0xf5, 0xf6),
                      .text = QColor(0x1d, 0x1d, 0x1f),
                      .button = QColor(0xf6, 0xf6, 0xf7),
                      .highlight = QColor(0x30, 0x7c, 0xe0),
                      .highlightedText = Qt::white,
                      .placeholder = QColor(0x6e, 0x6e, 0x73),
                      .disabled = QColor(0xa0, 0xa0, 0xa5),
                      .link = QColor(0x1a, 0x62, 0xc8)});
}

QPalette Appearance::palette(const QString &choice, const QPalette &system)
{
    if (choice == QLatin1String("dark")) {
        return darkPalette();
    }
    if (choice == QLatin1String("light")) {
        return lightPalette();
    }
    return system;
}

void Appearance::applyPalette(const QPalette &palette)
{
    // The icon theme first: widgets that draw a symbol again on the palette's change then take it
    // from the theme of the new shade.
    Symbols::installFallbackTheme(palette);
    CheckedButtonStyle::install();
    QApplication::setPalette(palette);
    QPalette indicators = palette;
    if (palette.color(QPalette::Window).lightness() < 128) {
        // Light enough that the box's or field's darkened outline stands out from a dark card.
        indicators.setColor(QPalette::Window, palette.color(QPalette::PlaceholderText));
    }
    for (const char *className : {"QCheckBox", "QRadioButton", "QLineEdit", "QAbstractSpinBox"}) {
        QApplication::setPalette(indicators, className);
    }
    const QWidgetList widgets = QApplication::allWidgets();
    for (QWidget *widget : widgets) {
        followPalette(widget);
    }
}

void Appearance::apply()
{
    const std::optional<QVariant> stored = m_state->preference(appearanceKey);
    applyPalette(palette(stored ? stored->toString() : QString(), m_system));
}

} // namespace kiv
