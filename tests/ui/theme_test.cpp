// The window and the rename dialog under light and dark palettes: readable labels and text,
// glyphs that stand out from their buttons, and the window's own colours under a light palette.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "WindowFixture.h"
#include "ui/FTP_Rename_Fm.h"

using windowtest::BoxesScope;

namespace {

// Relative luminance and contrast ratio as accessibility guidelines define them.
double Linear(double channel) {
    // Undoes the sRGB transfer curve for a channel from 0 to 1. Channel value 53 of 255 is 0.208,
    // and ((0.208 + 0.055) / 1.055) to the power 2.4 gives about 0.036.
    return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1, and a grey gives the linear value
// of its one channel.
double Luminance(const QColor& c) {
    return 0.2126 * Linear(c.redF()) + 0.7152 * Linear(c.greenF()) + 0.0722 * Linear(c.blueF());
}

double Contrast(double a, double b) {
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

double Contrast(const QColor& a, const QColor& b) {
    return Contrast(Luminance(a), Luminance(b));
}

// A glyph's contrast on its button: the mean luminance of its pixels, weighted by how opaque
// they are, against the button colour.
double GlyphContrast(const QImage& glyph, const QColor& button) {
    // In this format the colour is not multiplied by alpha, so each pixel's luminance is weighted
    // by its opacity exactly once, in the loop.
    const QImage img = glyph.convertToFormat(QImage::Format_ARGB32);
    double sum = 0, weight = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            sum += Luminance(c) * c.alphaF();
            weight += c.alphaF();
        }
    }
    // A glyph with no visible pixel gets 1.0, no contrast at all, and so fails the threshold of
    // 3.0 instead of dividing by zero.
    return weight > 0 ? Contrast(sum / weight, Luminance(button)) : 1.0;
}

// The hue of a glyph's coloured pixels (their mean colour), in degrees.
int GlyphHue(const QImage& glyph) {
    const QImage img = glyph.convertToFormat(QImage::Format_ARGB32);
    double r = 0, g = 0, b = 0, n = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Transparent and nearly grey pixels are left out: their hue says nothing, and
            // outlines or shading would pull the mean towards grey.
            if (c.alpha() == 0 || c.hsvSaturationF() < 0.15)
                continue;
            r += c.redF();
            g += c.greenF();
            b += c.blueF();
            ++n;
        }
    }
    // The mean is taken over the colours, not the hue angles, because angles wrap: the mean of 350
    // and 10 would be 180, although both are red. Without a coloured pixel the result is -1.
    return n > 0 ? QColor::fromRgbF(r / n, g / n, b / n).hsvHue() : -1;
}

int HueDistance(int a, int b) {
    // Takes the shorter way round the circle: for 350 and 10 the difference is 340, and min(340,
    // 20) gives 20.
    const int d = std::abs(a - b) % 360;
    return std::min(d, 360 - d);
}

// The normal picture of a glyph resource: the left of its two.
QImage ResourceGlyph(const QString& name) {
    // QImage compares unequal when formats differ, so this and ShownGlyph both convert to ARGB32
    // before the tests compare them with ==.
    return QImage(QStringLiteral(":/glyphs/") + name, "XPM")
        .copy(0, 0, 16, 16)
        .convertToFormat(QImage::Format_ARGB32);
}

QImage ShownGlyph(const QPushButton* button) {
    return button->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// DarkThemes fills this by position, so the order of the members is part of its table.
struct DarkColours {
    QColor window, text, base, button;
};

// A dark palette as desktop themes give one: dark window, base and buttons, light text.
QPalette DarkPalette(const DarkColours& c) {
    // Starting from the style's own palette gives the roles not set below a value.
    QPalette p = QApplication::style()->standardPalette();
    for (const auto role : {QPalette::Window, QPalette::Light, QPalette::Midlight})
        p.setColor(role, c.window);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                            QPalette::BrightText, QPalette::ToolTipText})
        p.setColor(role, c.text);
    p.setColor(QPalette::Base, c.base);
    p.setColor(QPalette::AlternateBase, c.window);
    p.setColor(QPalette::Button, c.button);
    // darker(170) divides the brightness by 1.7, so white becomes a grey of about 150. The calls
    // above set a role for all colour groups, so the Disabled colours must be set after them or
    // they would be overwritten.
    const QColor dim = QColor(c.text).darker(170);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dim);
    return p;
}

QPalette LightPalette() {
    return QApplication::style()->standardPalette();
}

const std::map<QString, DarkColours>& DarkThemes() {
    // The map is sorted by name, so begin() is blue-grey, the theme lightPaletteKeepsOwnColours
    // starts from. Being static, it lets the tests hold references to its entries.
    static const std::map<QString, DarkColours> themes = {
        {QStringLiteral("grey"), {{53, 53, 53}, {255, 255, 255}, {35, 35, 35}, {53, 53, 53}}},
        {QStringLiteral("blue-grey"), {{42, 46, 50}, {252, 252, 252}, {27, 30, 32}, {49, 54, 59}}},
        {QStringLiteral("near black, grey text"),
         {{24, 24, 24}, {200, 200, 200}, {16, 16, 16}, {36, 36, 36}}},
    };
    return themes;
}

// The palette is set before the window is made, or while it is shown.
enum class When { BeforeOpen, WhileOpen };

// A change of the application's palette reaches shown widgets through posted events.
bool ChangePaletteWhileOpen(const QPalette& p, std::initializer_list<const QWidget*> shown) {
    // Waits, while events are processed, until each listed widget has the new WindowText colour,
    // and returns false on timeout. This shows the change only if the old and new palettes differ
    // in that role, as the light and dark ones here do.
    QApplication::setPalette(p);
    return QTest::qWaitFor([&] {
        return std::all_of(shown.begin(), shown.end(), [&](const QWidget* w) {
            return w->palette().color(QPalette::WindowText) == p.color(QPalette::WindowText);
        });
    });
}

// The colour that fills most of an area of a picture: the background there.
QColor MostFrequent(const QImage& img, const QRect& area) {
    // The area must hold at least one pixel, since the largest entry of an empty map cannot be
    // read. QRect's bottom() and right() are the last row and column inside it, hence the <= in
    // the loops.
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[img.pixel(x, y)];
    return QColor(std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                      return a.second < b.second;
                  })->first);
}

// The strongest contrast any pixel of the area has against its background: how the text there
// was painted.
double PaintedContrast(const QImage& img, const QRect& area) {
    const QColor ground = MostFrequent(img, area);
    // The maximum is used because smoothed glyph edges are blends of text and background; only the
    // core of a stroke has the full text colour. An area of one colour stays at 1.0, so text that
    // was not painted fails the callers' check.
    double best = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, Contrast(img.pixelColor(x, y), ground));
    return best;
}

std::vector<QPushButton*> GlyphButtons(TSkyhaul_MFm_& w) {
    std::vector<QPushButton*> out;
    // Finds the buttons at any depth in the window. A button without the property gives an empty
    // string and is left out.
    for (QPushButton* b : w.findChildren<QPushButton*>())
        if (!b->property("glyph").toString().isEmpty())
            out.push_back(b);
    return out;
}

}  // namespace

// Qt Test needs the type registered to carry it in a data column, and the macro has to stand at
// global scope because it specialises one of Qt's own templates.
Q_DECLARE_METATYPE(When)

class ThemeTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init and cleanup around each data row, so a dark palette set by one row cannot
    // reach the next, whichever way the row ended.
    void init() { QApplication::setPalette(LightPalette()); }
    void cleanup() { QApplication::setPalette(LightPalette()); }

    void renameDialogFollowsDarkPalette_data();
    void renameDialogFollowsDarkPalette();
    void sourceFolderTextFollowsDarkPalette_data();
    void sourceFolderTextFollowsDarkPalette();
    void glyphsStandOutOnDarkPalette_data();
    void glyphsStandOutOnDarkPalette();
    void lightPaletteKeepsOwnColours_data();
    void lightPaletteKeepsOwnColours();
};

namespace {

void DarkRows() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<When>("when");
    // Three themes at two moments each give six rows.
    for (const auto& [name, colours] : DarkThemes()) {
        (void)colours;
        QTest::newRow(qPrintable(name + QStringLiteral(", before open")))
            << name << When::BeforeOpen;
        QTest::newRow(qPrintable(name + QStringLiteral(", while open"))) << name << When::WhileOpen;
    }
}

}  // namespace

void ThemeTest::renameDialogFollowsDarkPalette_data() {
    DarkRows();
}

void ThemeTest::renameDialogFollowsDarkPalette() {
    QFETCH(QString, theme);
    QFETCH(When, when);
    const DarkColours& colours = DarkThemes().at(theme);
    if (when == When::BeforeOpen)
        QApplication::setPalette(DarkPalette(colours));
    TRename_Fm_ dlg;
    dlg.show();
    // The window has to be on screen before the palette changes, or the row would not test a
    // change that reaches an open dialog.
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    if (when == When::WhileOpen)
        QVERIFY(ChangePaletteWhileOpen(DarkPalette(colours), {&dlg}));

    const QImage shot = dlg.grab().toImage();
    // The bare dialog, left of the labels: the palette's window colour, not the light green.
    QCOMPARE(QColor(shot.pixel(1, 1)), colours.window);
    for (QLabel* label : {dlg.Curr_Label_, dlg.New_Label_}) {
        // geometry() is in the parent's coordinates, which are those of the picture for a label
        // placed directly on the dialog.
        const QRect area = label->geometry();
        const QColor ground = MostFrequent(shot, area);
        QCOMPARE(ground, colours.window);
        // Two checks for each label: first the colour its palette promises, then the pixels really
        // drawn, as a style sheet or custom painting could ignore the palette.
        const double specified = Contrast(label->palette().color(label->foregroundRole()), ground);
        QVERIFY2(specified >= 4.5, qPrintable(label->objectName() + QStringLiteral(": ") +
                                              QString::number(specified, 'f', 2)));
        const double painted = PaintedContrast(shot, area);
        QVERIFY2(painted >= 4.5, qPrintable(label->objectName() + QStringLiteral(" painted: ") +
                                            QString::number(painted, 'f', 2)));
    }
}

void ThemeTest::sourceFolderTextFollowsDarkPalette_data() {
    DarkRows();
}

void ThemeTest::sourceFolderTextFollowsDarkPalette() {
    QFETCH(QString, theme);
    QFETCH(When, when);
    const DarkColours& colours = DarkThemes().at(theme);
    BoxesScope boxes;
    if (when == When::BeforeOpen)
        QApplication::setPalette(DarkPalette(colours));
    TSkyhaul_MFm_ w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (when == When::WhileOpen)
        QVERIFY(ChangePaletteWhileOpen(DarkPalette(colours), {&w}));

    const QPalette pal = w.SrcDir_Edit_->palette();
    QCOMPARE(pal.color(QPalette::Active, QPalette::Text), colours.text);
    QVERIFY(Contrast(pal.color(QPalette::Text), pal.color(QPalette::Base)) >= 4.5);
    // Disabled text stays apart from enabled text.
    QVERIFY(pal.color(QPalette::Disabled, QPalette::Text) != colours.text);
    QVERIFY(w.SrcDir_Edit_->font().bold());
    // The rename dialog the window holds follows too.
    const QColor dialogGround = w.Rename_Fm_->palette().color(QPalette::Window);
    QCOMPARE(dialogGround, colours.window);
}

void ThemeTest::glyphsStandOutOnDarkPalette_data() {
    DarkRows();
}

void ThemeTest::glyphsStandOutOnDarkPalette() {
    QFETCH(QString, theme);
    QFETCH(When, when);
    const DarkColours& colours = DarkThemes().at(theme);
    BoxesScope boxes;
    if (when == When::BeforeOpen)
        QApplication::setPalette(DarkPalette(colours));
    TSkyhaul_MFm_ w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    if (when == When::WhileOpen)
        QVERIFY(ChangePaletteWhileOpen(DarkPalette(colours), {&w}));

    // A failing check returns from the lambda only: Qt Test records the failure and the loop goes
    // on to the next button.
    auto check = [&](QPushButton* b) {
        const QString glyph = b->property("glyph").toString();
        const QColor ground = b->palette().color(QPalette::Button);
        QCOMPARE(ground, colours.button);
        const QImage original = ResourceGlyph(glyph);
        const QImage shown = ShownGlyph(b);
        // The contrast of the unchanged picture decides what is asked: below 3.0 the shown glyph
        // must have been altered to reach it, otherwise it must be pixel for pixel the resource.
        const double before = GlyphContrast(original, ground);
        const double after = GlyphContrast(shown, ground);
        QVERIFY2(after >= 3.0,
                 qPrintable(glyph + QStringLiteral(": ") + QString::number(after, 'f', 2)));
        // A glyph that shows well as it is keeps its picture.
        if (before >= 3.0)
            QVERIFY2(shown == original, qPrintable(glyph));
    };
    const auto buttons = GlyphButtons(w);
    // Guards against the loop passing because it found no buttons.
    QVERIFY(buttons.size() >= 7);
    for (QPushButton* b : buttons)
        check(b);

    // The pause sign keeps its tones, red while running and blue while paused.
    for (const bool paused : {false, true}) {
        // Each state brings its own glyph, so the picture is checked again after every switch.
        w.SetPaused(paused);
        const QString glyph = w.Pause_BitBtn_->property("glyph").toString();
        QCOMPARE(glyph,
                 paused ? QStringLiteral("D_BTN_PAUSE_BLUE") : QStringLiteral("D_BTN_PAUSE_RED"));
        check(w.Pause_BitBtn_);
        const int hue = GlyphHue(ShownGlyph(w.Pause_BitBtn_));
        const int originalHue = GlyphHue(ResourceGlyph(glyph));
        // A result of -1 would mean that lightening the glyph left no coloured pixel.
        QVERIFY(hue >= 0);
        QVERIFY2(
            HueDistance(hue, originalHue) <= 20,
            qPrintable(QStringLiteral("%1: hue %2, was %3").arg(glyph).arg(hue).arg(originalHue)));
    }
    w.SetPaused(false);
}

void ThemeTest::lightPaletteKeepsOwnColours_data() {
    QTest::addColumn<bool>("afterDark");
    QTest::newRow("from the start") << false;
    QTest::newRow("after a dark palette") << true;
}

void ThemeTest::lightPaletteKeepsOwnColours() {
    QFETCH(bool, afterDark);
    BoxesScope boxes;
    // In this row the window is made under a dark palette, so anything it adjusted at that point
    // has to be undone when the light one arrives.
    if (afterDark)
        QApplication::setPalette(DarkPalette(DarkThemes().begin()->second));
    TSkyhaul_MFm_ w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    TRename_Fm_& dlg = *w.Rename_Fm_;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    if (afterDark)
        QVERIFY(ChangePaletteWhileOpen(LightPalette(), {&w, &dlg}));

    const QImage shot = dlg.grab().toImage();
    // The light green is the dialog's own colour, not one of the palette's; under a dark palette
    // the same pixel must have the palette's window colour instead.
    QCOMPARE(QColor(shot.pixel(1, 1)), QColor(207, 220, 192));
    for (QLabel* label : {dlg.Curr_Label_, dlg.New_Label_})
        QCOMPARE(MostFrequent(shot, label->geometry()), QColor(207, 220, 192));
    dlg.hide();

    const QPalette pal = w.SrcDir_Edit_->palette();
    // Disabled text is black as well, unlike under a dark palette, where it has to differ from
    // enabled text.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        QCOMPARE(pal.color(group, QPalette::Text), QColor(Qt::black));
    for (QPushButton* b : GlyphButtons(w)) {
        const QString glyph = b->property("glyph").toString();
        // Exact equality, so after a dark palette any recoloured picture must have been swapped
        // back for the resource's own.
        QVERIFY2(ShownGlyph(b) == ResourceGlyph(glyph), qPrintable(glyph));
    }
}

QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
