// What is drawn from kept drawings must be what would be drawn afresh.

#include "ui/components/app_background.h"
#include "ui/components/card_painting.h"
#include "ui/components/palette.h"
#include "ui/components/system_symbol.h"
#include "ui/components/text_line.h"
#include "ui/components/tracker_panel.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace voltaro {
namespace {

// Outcome of comparing two images. `largest` is the greatest difference in a single channel, alpha
// included, from 0 to 255.
struct Difference {
    int pixels = 0;
    int largest = 0;
    // Differing pixels off the card's rim: farther than `margin` device pixels inside every
    // edge of `inner`, and outside the `corner` squares of its rounded corners.
    int inside = 0;
};

// Walks over the pixels of `a` and reads `b` at the same places, so `b` must be at least as large.
// Without `inner` the core is an empty rectangle and `inside` stays 0, which suits callers that
// look at the other two numbers.
Difference compare(const QImage& a, const QImage& b, const QRect& inner = {}, int margin = 0,
                   int corner = 0) {
    Difference difference;
    // A card of 420×78 at (7, 3) with a margin of 2 leaves a core of 416×74 at (9, 5).
    const QRect core = inner.adjusted(margin, margin, -margin, -margin);
    const auto inCorner = [&](int x, int y) {
        const bool left = x < inner.left() + corner;
        // right() is the last column inside, not the one after it. With left 7, width 420 and
        // corner 14 it is 426, so columns 413 to 426 count, 14 of them as on the left.
        const bool right = x > inner.right() - corner;
        const bool top = y < inner.top() + corner;
        const bool bottom = y > inner.bottom() - corner;
        return (left || right) && (top || bottom);
    };
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            if (p == q) {
                continue;
            }
            ++difference.pixels;
            // pixel() gives colours with the alpha divided out again, so where a pixel is nearly
            // transparent, one level of the stored value can show up as a larger difference.
            difference.largest = std::max(
                {difference.largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                 std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            // The validity test comes first because QRect::contains() also accepts points in a
            // rectangle whose edges have changed sides, which a margin over half the card's size
            // would produce.
            if (core.isValid() && core.contains(x, y) && !inCorner(x, y)) {
                ++difference.inside;
            }
        }
    }
    return difference;
}

// The card drawn at `offset` (logical) in an image `pixelRatio` times larger, over a
// transparent or the application's backdrop.
QImage card(bool kept, const CardStyle& style, QSizeF size, QPointF offset, double pixelRatio,
            bool backdrop) {
    // Leaves the offset free on both sides and 2 points more, so the outline is not cut off:
    // 420×78 at (7, 3) needs 436×86, which is 872×172 pixels at a ratio of 2.
    const QSizeF canvas = size + QSizeF(2 * offset.x() + 2, 2 * offset.y() + 2);
    QImage image(static_cast<int>(std::ceil(canvas.width() * pixelRatio)),
                 static_cast<int>(std::ceil(canvas.height() * pixelRatio)),
                 QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so that it takes logical coordinates. The fill is needed
    // because a new QImage holds undefined pixels.
    image.setDevicePixelRatio(pixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    if (backdrop) {
        // Painted ahead of the translation: the backdrop covers the canvas from its origin, and
        // only the card is moved.
        AppBackground::paint(painter, QRectF(QPointF(0, 0), canvas));
    }
    painter.translate(offset);
    const QRectF bounds(QPointF(0, 0), size);
    if (kept) {
        CardPainting::draw(painter, bounds, style);
    } else {
        CardPainting::drawDirect(painter, bounds, style);
    }
    return image;
}

// The outline of 0.5 is half a device pixel at a ratio of 1 and a whole one at 2, which decides
// how strictly the cards are compared below.
const CardStyle kRow{12, Palette::surfaceElevated(), Palette::border(), 0.5, 0.25};
// With a line width of 1 this card has to match exactly at a ratio of 1 as well.
const CardStyle kHoveredRow{12, Palette::surfaceElevated(), QColor(255, 255, 255, 56), 1, 0.5};
// Fill and outline are both translucent, so the backdrop shows through the whole card and not just
// at its rim.
const CardStyle kMember{8, withOpacity(Palette::surfaceElevated(), 0.5),
                        withOpacity(Palette::border(), 0.4), 0.5, 0.25};
// Differs from kRow in caps and joins alone. The same values are written out again where a
// TrackerPanel is compared with a drawn card.
const CardStyle kPanel{
    12, Palette::surfaceElevated(), Palette::border(), 0.5, 0.25, Qt::FlatCap, Qt::MiterJoin};

TEST(CardPainting, KeptCardsEqualDrawnOnesOnWholeDevicePixels) {
    const struct {
        const char* name;
        CardStyle style;
    } styles[] = {
        {"row", kRow}, {"hovered row", kHoveredRow}, {"member", kMember}, {"panel", kPanel}};
    for (const auto& s : styles) {
        // The smallest size still has room between corners of radius 12: 37 points along its width
        // and 17 along its height.
        for (const QSizeF size : {QSizeF(420, 78), QSizeF(1037, 613), QSizeF(61, 41)}) {
            for (const double ratio : {1.0, 2.0}) {
                const QString where = QStringLiteral("%1 %2×%3 at %4")
                                          .arg(QLatin1String(s.name))
                                          .arg(size.width())
                                          .arg(size.height())
                                          .arg(ratio);
                // Whole numbers, so the card's corner falls on a whole device pixel at both
                // ratios: (7, 3) and (14, 6).
                const QPointF offset(7, 3);
                // Over nothing, every pixel is the same at a ratio of 2. At 1 Qt's hairline
                // (thinner than a pixel) shades a long edge a little differently from a short
                // one: its pixels may differ by at most 3 of 255, and nothing else does.
                const QImage kept = card(true, s.style, size, offset, ratio, false);
                const QImage drawn = card(false, s.style, size, offset, ratio, false);
                // The card's rectangle in device pixels, since compare() knows nothing of the
                // ratio. For 420×78 at a ratio of 2 it is 840×156 at (14, 6).
                const QRect inner(QPoint(qRound(offset.x() * ratio), qRound(offset.y() * ratio)),
                                  (size * ratio).toSize());
                // The radius plus 2 points for the outline, in device pixels: (12 + 2) * 2 = 28.
                const int corner = static_cast<int>(std::ceil((s.style.radius + 2) * ratio));
                const Difference bare = compare(kept, drawn, inner, 2, corner);
                // Exact equality is asked for when the outline is at least a device pixel wide. At
                // a ratio of 1 that holds for the hovered row and not for the other three.
                if (ratio == 2.0 || s.style.lineWidth * ratio >= 1) {
                    EXPECT_EQ(bare.pixels, 0) << where.toStdString();
                } else {
                    EXPECT_LE(bare.largest, 3) << where.toStdString();
                    EXPECT_EQ(bare.inside, 0) << where.toStdString();
                }
                // Over the backdrop only the antialiased rim may round differently (the card
                // is laid over it at once instead of fill and outline one after the other).
                const Difference over =
                    compare(card(true, s.style, size, offset, ratio, true),
                            card(false, s.style, size, offset, ratio, true), inner, 2, corner);
                EXPECT_LE(over.largest, 3) << where.toStdString();
                EXPECT_EQ(over.inside, 0) << where.toStdString();
            }
        }
    }
}

// In each of these cases the card does not fill whole device pixels or has no room for its
// corners: 7 * 1.5 is 10.5, and two corners of radius 12 need 24 points where 20 are given. The
// result must then equal the direct drawing in every pixel, with no tolerance.
TEST(CardPainting, OffTheGridOrTooSmallItIsDrawnAsBefore) {
    const struct {
        QSizeF size;
        QPointF offset;
        double ratio;
    } cases[] = {
        {{420, 78}, {7, 3}, 1.5},    // a fractional scale
        {{420, 78}, {7.5, 3}, 1.0},  // half a pixel off
        {{20, 20}, {4, 4}, 1.0},     // smaller than its corners
        {{420, 78.25}, {7, 3}, 1.0}, // a fractional height
    };
    for (const auto& c : cases) {
        for (const bool backdrop : {false, true}) {
            EXPECT_EQ(compare(card(true, kRow, c.size, c.offset, c.ratio, backdrop),
                              card(false, kRow, c.size, c.offset, c.ratio, backdrop))
                          .pixels,
                      0)
                << c.size.width() << "×" << c.size.height() << " at " << c.ratio;
        }
    }
}

TEST(CardPainting, ANewStyleIsDrawnAfreshAndKept) {
    const QSizeF size(300, 60);
    card(true, kRow, size, {2, 2}, 2, false);
    // The count is taken as a baseline rather than expected to be a fixed number, because the kept
    // drawings outlive a single test and others here draw kRow too.
    const std::size_t before = CardPainting::keptCount();
    card(true, kRow, size, {2, 2}, 2, false);
    EXPECT_EQ(CardPainting::keptCount(), before); // the same style and scale: nothing new

    CardStyle red = kRow;
    red.fill = SystemColors::red();
    const QImage kept = card(true, red, size, {2, 2}, 2, false);
    // One more for the new fill. drawDirect() and the kRow card drawn again below must add
    // nothing, or the last count in this test would not come out at two.
    EXPECT_EQ(CardPainting::keptCount(), before + 1);
    EXPECT_EQ(compare(kept, card(false, red, size, {2, 2}, 2, false)).pixels, 0);
    // The card covers 600×120 = 72000 pixels, so a red card that was wrongly given kRow's drawing
    // falls far short of this limit.
    EXPECT_GT(compare(kept, card(true, kRow, size, {2, 2}, 2, false)).pixels, 1000);
    // Each scale has its own drawing.
    card(true, red, size, {2, 2}, 1, false);
    EXPECT_EQ(CardPainting::keptCount(), before + 2);
}

TEST(SystemSymbol, KeptImagesEqualFreshOnesAndFollowTheirInputs) {
    const QColor colours[] = {Palette::textTertiary(), SystemColors::red(), QColor(Qt::black)};
    for (const char* name : {"xmark", "chevron.right", "bolt.fill", "magnifyingglass"}) {
        for (const int pixels : {9, 20, 36}) {
            for (const QColor& colour : colours) {
                const QString symbol = QString::fromLatin1(name);
                const QImage kept = SystemSymbol::image(symbol, pixels, colour);
                // Two null images compare equal, so without this stop the comparison below could
                // pass with nothing drawn.
                ASSERT_FALSE(kept.isNull()) << name;
                EXPECT_EQ(kept, SystemSymbol::drawImage(symbol, pixels, colour)) << name;
                // Asked again: the same image, not drawn again.
                EXPECT_EQ(SystemSymbol::image(symbol, pixels, colour).cacheKey(), kept.cacheKey());
            }
            const QString symbol = QString::fromLatin1(name);
            // Colour and size must both tell kept images apart: if either were ignored, the second
            // request would return the first one's image.
            EXPECT_NE(SystemSymbol::image(symbol, pixels, colours[0]),
                      SystemSymbol::image(symbol, pixels, colours[1]));
            EXPECT_NE(SystemSymbol::image(symbol, pixels, colours[0]).size(),
                      SystemSymbol::image(symbol, pixels + 1, colours[0]).size());
        }
    }
    // An unknown name and a size of 0 both give a null image instead of an empty square.
    EXPECT_TRUE(SystemSymbol::image(QStringLiteral("no.such.symbol"), 16, Qt::black).isNull());
    EXPECT_TRUE(SystemSymbol::image(QStringLiteral("xmark"), 0, Qt::black).isNull());
}

TEST(SystemSymbol, PaintingFromTheKeptImageLooksAsBefore) {
    for (const double ratio : {1.0, 2.0, 1.5}) {
        // Not square, so the symbol takes the shorter side, 11, and is centred at (10, 7.5), from
        // x = 4.5 to 15.5.
        const QRectF box(3.5, 2, 13, 11);
        QImage now(40 * ratio, 30 * ratio, QImage::Format_ARGB32_Premultiplied);
        now.setDevicePixelRatio(ratio);
        now.fill(Qt::transparent);
        // Copied after the ratio and the fill are set, so both drawings start from the same
        // canvas.
        QImage before = now.copy();
        {
            // The inner scope ends the painter before the image is compared.
            QPainter painter(&now);
            SystemSymbol::paint(painter, QStringLiteral("magnifyingglass"), box,
                                Palette::textSecondary());
        }
        {
            // The drawing as it was: a fresh image given the painter's ratio.
            const double side = std::min(box.width(), box.height());
            // At a ratio of 1.5 the side is 16.5 device pixels, rounded up to 17. The image is
            // then shrunk slightly when drawn, which is why the smooth transform matters below.
            QImage symbol = SystemSymbol::drawImage(QStringLiteral("magnifyingglass"),
                                                    static_cast<int>(std::ceil(side * ratio)),
                                                    Palette::textSecondary());
            symbol.setDevicePixelRatio(ratio);
            QPainter painter(&before);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(
                QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side),
                symbol);
        }
        EXPECT_EQ(compare(now, before).pixels, 0) << ratio;
    }
}

TEST(AppBackground, TheWidgetPaintsIntoTheExposedRectanglesWhatItWouldPaintWhole) {
    AppBackground widget;
    for (const int ratio : {1, 2}) {
        // The first size comes back after a larger one, on the same widget, so anything kept for
        // the wrong size or ratio would show.
        for (const QSize size : {QSize(300, 200), QSize(520, 340), QSize(300, 200)}) {
            widget.resize(size);
            const QSize pixels = size * ratio;
            QImage fresh(pixels, QImage::Format_ARGB32_Premultiplied);
            fresh.setDevicePixelRatio(ratio);
            {
                QPainter painter(&fresh);
                AppBackground::paint(painter, QRectF(QPointF(0, 0), QSizeF(size)));
            }
            // Two rows far apart repaint at once.
            const QRegion exposed = QRegion(10, 10, 100, 30) + QRegion(50, 120, 200, 40);
            QImage shown(pixels, QImage::Format_ARGB32_Premultiplied);
            shown.setDevicePixelRatio(ratio);
            // Magenta marks what the widget did not paint, so the loop below also catches painting
            // outside the region. The empty render flags keep Qt from filling the window
            // background first.
            shown.fill(Qt::magenta);
            // render() puts the region's top left corner at the offset given.
            widget.render(&shown, exposed.boundingRect().topLeft(), exposed,
                          QWidget::RenderFlags());
            // A gradient fill that starts inside a line steps through its colours from there,
            // so a pixel may round to the neighbouring level; nothing more.
            const auto near = [](QRgb a, QRgb b) {
                // Colours may be one level apart, but alpha must match exactly.
                return std::abs(qRed(a) - qRed(b)) <= 1 && std::abs(qGreen(a) - qGreen(b)) <= 1 &&
                       std::abs(qBlue(a) - qBlue(b)) <= 1 && qAlpha(a) == qAlpha(b);
            };
            int wrong = 0;
            for (int y = 0; y < pixels.height(); ++y) {
                for (int x = 0; x < pixels.width(); ++x) {
                    // The region is in logical coordinates, so the pixel is divided down: at a
                    // ratio of 2, pixels 20 and 21 both belong to column 10.
                    const bool inside = exposed.contains(QPoint(x / ratio, y / ratio));
                    const QRgb got = shown.pixel(x, y);
                    wrong +=
                        (inside ? near(got, fresh.pixel(x, y)) : got == QColor(Qt::magenta).rgb())
                            ? 0
                            : 1;
                }
            }
            EXPECT_EQ(wrong, 0) << ratio << " " << size.width() << "×" << size.height();
        }
    }
}

// A card over the window's backdrop hides it from Qt and paints the backdrop's corners and
// edges itself: the window must look as it would with the backdrop painted whole beneath it.
TEST(AppBackground, ACardOverItLooksAsOverTheWholeBackdrop) {
    AppBackground backdrop;
    backdrop.resize(420, 320);
    // A plain widget in between, so that the card is not a direct child of the backdrop and its
    // place there is the sum of two offsets.
    auto* host = new QWidget(&backdrop);
    host->setGeometry(9, 13, 400, 300);
    auto* card = new TrackerPanel(std::nullopt, std::nullopt, std::nullopt, nullptr, host);
    card->setGeometry(37, 41, 230, 150);
    backdrop.show();
    QCoreApplication::processEvents();
    // If the card were see-through, Qt would paint the backdrop beneath it and the comparisons
    // below would say nothing about the corners it paints itself.
    ASSERT_TRUE(card->testAttribute(Qt::WA_OpaquePaintEvent));

    // The backdrop painted whole, the card drawn over it.
    const auto expected = [&](int ratio) {
        // The size and the card's place are read at each call, so the same lambda also gives the
        // expected picture after the resize and the move below.
        QImage image(backdrop.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        QPainter painter(&image);
        AppBackground::paint(painter, QRectF(backdrop.rect()));
        // First (9 + 37, 13 + 41) = (46, 54), and after the move (70, 36).
        painter.translate(card->mapTo(&backdrop, QPoint(0, 0)));
        CardPainting::draw(painter, QRectF(card->rect()),
                           CardStyle{TrackerPanel::cornerRadius, Palette::surfaceElevated(),
                                     Palette::border(), 0.5, 0.25, Qt::FlatCap, Qt::MiterJoin});
        return image;
    };
    const auto rendered = [&](int ratio) {
        QImage image(backdrop.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::magenta);
        backdrop.render(&image);
        return image;
    };
    // The corners' backdrop is filled band by band, which may round a level apart.
    for (const int ratio : {1, 2}) {
        EXPECT_LE(compare(rendered(ratio), expected(ratio)).largest, 1) << ratio;
    }

    // On screen after the backdrop grew and the card moved: drawn for the new size and place.
    backdrop.resize(520, 380);
    card->setGeometry(61, 23, 230, 150);
    // A resize and a move can post further events, such as repaints, so the queue is worked
    // through several times before the screen is read.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
    // render() paints afresh on request, whereas the grab shows what the window's own repaints
    // have left on screen.
    const QImage onScreen = QGuiApplication::primaryScreen()
                                ->grabWindow(backdrop.winId())
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Has to hold before compare() reads both images at the same places. It also requires a screen
    // ratio of 1, the one passed to expected() next.
    ASSERT_EQ(onScreen.size(), backdrop.size());
    EXPECT_LE(compare(onScreen, expected(1)).largest, 1);

    // Over anything else the card is see-through, as its corners need what lies below.
    QWidget plain;
    auto* elsewhere = new TrackerPanel(std::nullopt, std::nullopt, std::nullopt, nullptr, &plain);
    plain.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(elsewhere->testAttribute(Qt::WA_OpaquePaintEvent));
    // And so is a card moved off the backdrop.
    card->setParent(&plain);
    // setParent() hides a widget, so it has to be shown again. From here on `plain` owns the card
    // and deletes it, and the backdrop no longer does.
    card->show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(card->testAttribute(Qt::WA_OpaquePaintEvent));
}

TEST(SystemSymbol, ThreadsAskingAtOnceGetTheSameImage) {
    QImage images[4];
    std::vector<std::thread> threads;
    for (auto& image : images) {
        // Each thread writes to its own element of the array, which outlives the threads. What
        // they share is the store of kept images, asked for five sizes from 30 to 34 in
        // overlapping loops.
        threads.emplace_back([&image] {
            for (int i = 0; i < 50; ++i) {
                image = SystemSymbol::image(QStringLiteral("bolt.fill"), 30 + i % 5, Qt::blue);
            }
        });
    }
    // The images may be read only after the threads have ended.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& image : images) {
        // The last round has i = 49, and 30 + 49 % 5 = 34, so every thread must end with that
        // size.
        EXPECT_EQ(image, SystemSymbol::drawImage(QStringLiteral("bolt.fill"), 34, Qt::blue));
    }
}

TEST(TextLine, AChangedTextMeasuresAndFitsAsAFreshLine) {
    const QFont font = QFont(QStringLiteral("Sans"), 11);
    TextLine line(QStringLiteral("12.30 W"), font, Qt::white, Qt::ElideRight);
    line.resize(70, 16);
    // One line takes all the texts in turn and is compared with a new one each time. "12.30 W"
    // returns after other texts, and the long, the two-line and the null text check that no
    // earlier measure or fit is left behind.
    for (const QString& text :
         {QStringLiteral("12.31 W"), QStringLiteral("1.5 W"), QStringLiteral("12.30 W"),
          QStringLiteral("a much longer name that cannot fit"), QStringLiteral("x\ny"),
          QString()}) {
        line.setText(text);
        TextLine fresh(text, font, Qt::white, Qt::ElideRight);
        fresh.resize(line.size());
        EXPECT_EQ(line.sizeHint(), fresh.sizeHint()) << text.toStdString();
        EXPECT_EQ(line.displayedText(), fresh.displayedText()) << text.toStdString();
        // A new width fits the text again.
        line.resize(40, 16);
        fresh.resize(40, 16);
        EXPECT_EQ(line.displayedText(), fresh.displayedText()) << text.toStdString();
        // Back to the first width, so that the next text is again fitted to 70.
        line.resize(70, 16);
    }
    // A new font measures again.
    line.setText(QStringLiteral("12.30 W"));
    // The text stays the same here, so a measure kept by text alone would give the size for the
    // smaller font.
    line.setFont(QFont(QStringLiteral("Sans"), 22));
    TextLine large(QStringLiteral("12.30 W"), QFont(QStringLiteral("Sans"), 22), Qt::white);
    large.resize(line.size());
    EXPECT_EQ(line.sizeHint(), large.sizeHint());
    EXPECT_EQ(line.displayedText(), large.displayedText());
}

// The line over a dark fill, as the window shows it.
QImage rendered(TextLine& line, double pixelRatio) {
    QImage image(static_cast<int>(std::ceil(line.width() * pixelRatio)),
                 static_cast<int>(std::ceil(line.height() * pixelRatio)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(pixelRatio);
    image.fill(QColor(28, 28, 32));
    // DrawChildren without DrawWindowBackground leaves the dark fill in place behind the text.
    line.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(TextLine, KeptGlyphsLandWhereDrawTextPutsThem) {
    const QString rtl = QString::fromUtf8(
        "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645");
    // Besides plain text these cover right-to-left script alone and mixed with Latin, characters
    // that may come from another font, outer spaces, and a text wider than the 240 points of the
    // line.
    const QString texts[] = {
        QStringLiteral("12.30 W"),
        QString::fromUtf8("Voltaro \u2014 4 processes combined"),
        rtl,
        QStringLiteral("abc ") + rtl + QStringLiteral(" 12"),
        QString::fromUtf8("\u65e5\u672c\u8a9e\u30c6\u30ad\u30b9\u30c8"),
        QString::fromUtf8("battery \U0001F50B low"),
        QStringLiteral("  leading and trailing  "),
        QStringLiteral("a name far too long for the line it is shown in, so it is elided"),
    };
    QFont medium(QStringLiteral("Sans"), 9);
    medium.setWeight(QFont::Medium);
    QFont mono(QStringLiteral("DejaVu Sans Mono"), 10);
    mono.setBold(true);
    const QFont fonts[] = {QFont(QStringLiteral("Sans"), 11), medium, mono};
    const Qt::Alignment alignments[] = {
        Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignRight | Qt::AlignVCenter,
        Qt::AlignHCenter | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignTop,
        Qt::AlignRight | Qt::AlignBottom};
    for (const double pixelRatio : {1.0, 2.0}) {
        for (const QFont& font : fonts) {
            for (const QString& text : texts) {
                for (const Qt::Alignment alignment : alignments) {
                    // For a font of whole-number height, either 16 or 17 leaves an odd remainder,
                    // so centring has to deal with a half pixel.
                    for (const int height : {16, 17, 23}) {
                        TextLine line(text, font, Qt::white, Qt::ElideRight);
                        line.setAlignment(alignment);
                        line.resize(240, height);
                        const QImage kept = rendered(line, pixelRatio);
                        // Twice: the second paint draws the kept layout.
                        const QImage again = rendered(line, pixelRatio);
                        QImage expected(kept.size(), QImage::Format_ARGB32_Premultiplied);
                        expected.setDevicePixelRatio(pixelRatio);
                        expected.fill(QColor(28, 28, 32));
                        QPainter painter(&expected);
                        painter.setRenderHint(QPainter::TextAntialiasing);
                        painter.setPen(Qt::white);
                        painter.setFont(font);
                        // Draws the text already shortened by the line, because drawText() does
                        // not elide. The test is therefore about where the glyphs land, not about
                        // where the text is cut.
                        painter.drawText(line.rect(),
                                         static_cast<int>(alignment | Qt::TextSingleLine),
                                         line.displayedText());
                        // The painter would otherwise stay open on the image until the end of the
                        // loop body, while its pixels are compared.
                        painter.end();
                        const auto what = text.toStdString() + " at " + std::to_string(alignment) +
                                          ", height " + std::to_string(height) + ", ratio " +
                                          std::to_string(pixelRatio);
                        // Not even one level of tolerance: a glyph shifted by a fraction of a
                        // pixel would already change its antialiased edge.
                        EXPECT_EQ(compare(kept, expected).pixels, 0) << what;
                        EXPECT_EQ(again, kept) << what;
                    }
                }
            }
        }
    }
}

TEST(TextLine, AChangedLineDrawsAsAFreshOne) {
    const QFont font(QStringLiteral("Sans"), 11);
    TextLine line(QStringLiteral("12.30 W"), font, Qt::white, Qt::ElideRight);
    line.resize(120, 18);
    // Paints once with the starting values, so that a layout may already be kept when the first
    // change comes.
    rendered(line, 1);
    // Builds a new line from what the changed one reports about itself. The alignment is written
    // out instead, so this may be called only after the line has been given the same one. The
    // changes add up from step to step.
    const auto expectFresh = [&](const std::string& what) {
        TextLine fresh(line.text(), line.font(), line.colour(), Qt::ElideRight);
        fresh.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        fresh.resize(line.size());
        fresh.setLayoutDirection(line.layoutDirection());
        EXPECT_EQ(rendered(line, 1), rendered(fresh, 1)) << what;
    };
    line.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    expectFresh("alignment");
    line.setText(QStringLiteral("1.5 W"));
    expectFresh("text");
    line.setText(QStringLiteral("a longer text that is cut"));
    expectFresh("elided text");
    // The width changes without a new text, so the elision has to be redone because of the resize
    // alone.
    line.resize(60, 18);
    expectFresh("narrower");
    // The tab and both Unicode separators must turn into spaces to keep the text on one line. The
    // width of 320 gives the text more room, as the check of displayedText() below expects it
    // uncut.
    line.setText(QStringLiteral("tab\there, line\u2028and paragraph\u2029end"));
    line.resize(320, 18);
    expectFresh("separators");
    EXPECT_EQ(line.displayedText(), QStringLiteral("tab here, line and paragraph end"));
    line.setFont(QFont(QStringLiteral("Sans"), 14));
    line.resize(320, 24);
    expectFresh("font");
    // Neither the text nor its size changes with the colour, so a drawing kept for the same layout
    // must still take the new one.
    line.setColour(Qt::green);
    expectFresh("colour");
    line.setLayoutDirection(Qt::RightToLeft);
    expectFresh("direction");
}

} // namespace
} // namespace voltaro
