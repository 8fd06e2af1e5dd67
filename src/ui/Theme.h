#pragma once
// Where the window's own colours give way to the palette's: a dark palette would otherwise leave
// its light text on the specified light colours, and dark glyphs on dark buttons.
#include <QColor>
#include <QImage>
#include <QPalette>

#include <algorithm>
#include <cmath>

namespace theme {

// Dark: the window colour is darker than the text drawn on it.
inline bool IsDark(const QPalette& palette) {
    return qGray(palette.color(QPalette::Window).rgb()) <
           qGray(palette.color(QPalette::WindowText).rgb());
}

// Relative luminance of an sRGB colour, 0 (black) to 1 (white).
inline double Luminance(const QColor& c) {
    const auto linear = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// How a small picture stands out from the colour it is drawn on: the contrast ratio of its
// pixels' mean luminance (weighted by their opacity) to the ground's.
inline double PictureContrast(const QImage& picture, const QColor& ground) {
    const QImage img = picture.convertToFormat(QImage::Format_ARGB32);
    double sum = 0, weight = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            sum += Luminance(c) * c.alphaF();
            weight += c.alphaF();
        }
    }
    if (weight <= 0)
        return 1.0;
    const double a = sum / weight, b = Luminance(ground);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Below this a glyph is hard to make out on its button.
inline constexpr double kGlyphContrast = 3.0;

}  // namespace theme
