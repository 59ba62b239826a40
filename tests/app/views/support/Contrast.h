#pragma once

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QImage>
#include <QRect>

namespace kiv::test {

/// The contrast ratio of two colours as accessibility guidelines measure it: 1 for the same
/// colour, 21 for black on white. Parts of a control that show its state, and symbols, want 3.
inline double contrastRatio(const QColor &first, const QColor &second)
{
    const auto luminance = [](const QColor &colour) {
        const auto channel = [](double value) {
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
               0.0722 * channel(colour.blueF());
    };
    const double lighter = std::max(luminance(first), luminance(second));
    const double darker = std::min(luminance(first), luminance(second));
    return (lighter + 0.05) / (darker + 0.05);
}

/// The strongest contrast any pixel of `box` in `picture` makes with `ground`: whether something
/// drawn there can be seen on it.
inline double strongestContrast(const QImage &picture, const QRect &box, const QColor &ground)
{
    double strongest = 1;
    const QRect inside = box.intersected(picture.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            strongest = std::max(strongest, contrastRatio(picture.pixelColor(x, y), ground));
        }
    }
    return strongest;
}

/// How many pixels of `box` in `picture` make at least `ratio` with `ground`: a figure drawn
/// there reads only when more than its anti-aliased edge does.
inline int pixelsStandingOut(const QImage &picture, const QRect &box, const QColor &ground, double ratio)
{
    int count = 0;
    const QRect inside = box.intersected(picture.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            count += contrastRatio(picture.pixelColor(x, y), ground) >= ratio ? 1 : 0;
        }
    }
    return count;
}

} // namespace kiv::test
