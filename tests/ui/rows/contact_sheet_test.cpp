/*
 * Gives a set of the interface's widgets made-up values, paints them in two columns on one image
 * and saves it as a PNG. The icon chain comes first: a platform over the fixture folders feeds a
 * provider, which feeds the resolver that the rows and icon views point to. Widgets are then given
 * their state and laid out before any drawing, because the drawing helper reads their heights to
 * tell where the next item may start. The left column's position runs in y, the right one's in ry,
 * and the lower end decides where the page is cut. How the widgets look is not asserted.
 */
#include "ui/components/app_background.h"
#include "ui/components/app_typeface.h"
#include "ui/components/battery_gauge.h"
#include "ui/components/hidden_row.h"
#include "ui/components/named_colors.h"
#include "ui/components/palette.h"
#include "ui/components/source_status_chip.h"
#include "ui/components/text_line.h"
#include "ui/components/tracker_panel.h"
#include "ui/icons/linux_process_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_resolver.h"
#include "ui/icons/process_icon_view.h"
#include "ui/rows/process_row.h"
#include "ui/rows/process_terminate_button.h"
#include "ui/support/ui_test_support.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

const std::string kFixtures = std::string(VOLTARO_FIXTURES_DIR) + "/ui";
// Device pixels per logical unit. The icon provider, the rendered widgets and the page share it;
// positions and sizes in the drawing code are logical and are multiplied by it just where real
// pixels are needed.
constexpr double kRatio = 2;

using uitest::drain;

// The fixture desktop, where the made-up programs under /opt exist.
class SheetPlatform final : public ProcessIconPlatform {
public:
    explicit SheetPlatform(LinuxProcessIconPlatform::Folders folders) : linux_(folders) {}
    std::optional<std::string> applicationPath(const std::string& id) const override {
        return linux_.applicationPath(id);
    }
    std::optional<RunningApplicationIcon> runningApplication(std::int64_t pid,
                                                             int pixels) const override {
        return linux_.runningApplication(pid, pixels);
    }
    // Tests the prefix and never the disk, so the answer is the same on any machine:
    // "/opt/nothing/zsh" exists, "/usr/libexec/thermald" does not. The other calls go through to
    // the Linux platform.
    bool fileExists(const std::string& path) const override { return path.starts_with("/opt/"); }
    QImage fileIcon(const std::string& path, int pixels) const override {
        return linux_.fileIcon(path, pixels);
    }
    QImage genericApplicationIcon(int pixels) const override {
        return linux_.genericApplicationIcon(pixels);
    }
    QImage genericExecutableIcon(int pixels) const override {
        return linux_.genericExecutableIcon(pixels);
    }

private:
    LinuxProcessIconPlatform linux_;
};

// Draws `widget` at (x, y) of the sheet, under a small caption.
int place(QPainter& sheet, QWidget& widget, int x, int y, const QString& caption) {
    // Changes the painter's font and pen and does not restore them, so a caller that draws its own
    // text afterwards must set both.
    sheet.setFont(systemFont(10, QFont::DemiBold));
    sheet.setPen(Palette::textTertiary());
    // The point is the text's baseline. Caption and gap take 18 units even when the caption is
    // empty, which callers have to count in their own spacing.
    sheet.drawText(QPointF(x, y + 10), caption);
    const QImage image = uitest::render(widget, kRatio, false);
    sheet.drawImage(QPointF(x, y + 18), image);
    // The bottom edge of the widget without any gap. A widget 40 high placed at y = 52 is drawn
    // from 70 and returns 110. The height must be final by now: nothing here lays the widget out.
    return y + 18 + widget.height();
}

// Every component on one page, for the README and for review.
TEST(ContactSheet, AllComponentsOnOnePage) {
    LinuxProcessIconPlatform::Folders folders;
    folders.applications = {kFixtures + "/applications"};
    folders.iconSearchPaths = {kFixtures + "/icons"};
    folders.iconThemes = {"TestTheme"};
    folders.pixmaps = {kFixtures + "/pixmaps"};
    auto platform = std::make_shared<SheetPlatform>(folders);
    ProcessIconProvider::Options options;
    options.pixelRatio = kRatio;
    // The provider, the resolver and the row models are declared before the widgets that use them,
    // so they are destroyed after them.
    ProcessIconProvider provider(platform, options);
    ProcessIconResolver resolver(provider, {});

    ProcessRowModel editor;
    // The group's 6.42 is the sum of its subprocesses below, 4.1 + 1.9 + 0.42; change them
    // together to keep the picture consistent.
    editor.process = drain(-40, "/opt/editor/bin/editor", 6.42, std::string("Editor"),
                           std::string("org.voltaro.Editor"));
    editor.totalWh = 1.37;
    // The rows on the sheet, hidden ones included, get the same two maxima, 1.6 and 8, so their
    // figures stay comparable from row to row.
    editor.maxWh = 1.6;
    editor.maxW = 8;
    editor.subprocesses = {
        drain(4101, "/opt/editor/bin/editor", 4.1, std::string("Editor")),
        drain(4102, "/opt/editor/bin/editor-renderer", 1.9, std::string("Editor Renderer")),
        drain(4103, "/opt/term/bin/voltaro-term", 0.42, std::string("Terminal"))};
    editor.showsSubprocessDisclosure = true;
    editor.showKillButton = true;
    for (const auto& p : editor.subprocesses) {
        provider.icon(p, 20);
    }
    provider.icon(editor.process, 32);
    ProcessRow editorRow(editor, {}, nullptr, &resolver);
    // Opens the group as a click would. The animation has to end before the row is laid out, or
    // its height could be taken halfway.
    editorRow.tap();
    ASSERT_TRUE(uitest::waitFor([&] { return !editorRow.isAnimating(); }));
    // At 460 wide the left column covers 24 to 484 and the right one 520 to 980 of the 1000-unit
    // page.
    uitest::layOut(editorRow, 460);

    ProcessRowModel term;
    term.process = drain(5120, "/opt/term/bin/voltaro-term", 0.87, std::string("Terminal"));
    term.totalWh = 0.042;
    term.maxWh = 1.6;
    term.maxW = 8;
    term.showKillButton = true;
    // Hover is set in the model, as no pointer is involved; the terminate button further down gets
    // it through its setter.
    term.isHovered = true;
    provider.icon(term.process, 32);
    provider.icon(term.process, 22);
    ProcessRow termRow(term, {}, nullptr, &resolver);
    uitest::layOut(termRow, 460);

    ProcessRowModel busy;
    busy.process = drain(7001, "/opt/tools/bin/indexer-with-a-rather-long-name", 0.0032,
                         std::string("Indexer with a rather long name that does not fit"));
    busy.maxW = 8;
    busy.maxWh = 1.6;
    busy.showKillButton = true;
    busy.isTerminating = true;
    ProcessRow busyRow(busy, {}, nullptr, &resolver);
    uitest::layOut(busyRow, 460);

    HiddenRow docker({HiddenDrainKind::dockerContainer, "postgres-primary", 1.234}, 0.5, 1.6, 8);
    uitest::layOut(docker, 460);
    HiddenRow tunnel({HiddenDrainKind::cloudflaredTunnel, "home-lab", 0.21}, 0.012, 1.6, 8);
    uitest::layOut(tunnel, 460);
    // Has no value where the two rows above pass 0.5 and 0.012, so the sheet also shows a row
    // without that figure.
    HiddenRow service({HiddenDrainKind::launchdService, "sync-worker.service", 0.08}, std::nullopt,
                      1.6, 8);
    uitest::layOut(service, 460);

    auto* panelBody = new QWidget;
    // The layout belongs to panelBody, and adding the text lines to it makes them children of
    // panelBody too, so none is deleted by hand.
    auto* panelLayout = new QVBoxLayout(panelBody);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(4);
    for (const char* line : {"Card content sits 12 points below the header.",
                             "Narrow children keep to the leading edge."}) {
        panelLayout->addWidget(new TextLine(QString::fromUtf8(line),
                                            systemFont(11, QFont::Medium, FontDesign::display),
                                            Palette::textPrimary(), Qt::ElideRight));
    }
    TrackerPanel panel(QStringLiteral("TOP PROCESSES"), QStringLiteral("bolt.fill"),
                       Palette::amber(), panelBody);
    uitest::layOut(panel, 460);

    BatteryGauge low(18, false, false);
    BatteryGauge half(50, false, true);
    BatteryGauge charging(76, true, true);
    for (auto* gauge : {&low, &half, &charging}) {
        uitest::layOut(*gauge);
    }
    SourceStatusChip active(QStringLiteral("Battery"), true);
    SourceStatusChip off(QStringLiteral("Energy counters"), false, false,
                         QStringLiteral("Root only"));
    SourceStatusChip loading(QStringLiteral("Processes"), false, true);
    for (auto* chip : {&active, &off, &loading}) {
        uitest::layOut(*chip);
    }
    ProcessTerminateButton idle(QStringLiteral("x"), false, {});
    ProcessTerminateButton hovered(QStringLiteral("x"), false, {});
    hovered.setHovered(true);
    ProcessTerminateButton spinning(QStringLiteral("x"), true, {});
    for (auto* button : {&idle, &hovered, &spinning}) {
        uitest::layOut(*button);
    }
    ProcessIconView icon32(editor.process, 32, nullptr, &resolver, 7);
    ProcessIconView icon22(term.process, 22, nullptr, &resolver);
    ProcessIconView icon16(drain(9, "/opt/nothing/zsh", 0), 16, nullptr, &resolver);
    ProcessIconView iconSystem(drain(10, "/usr/libexec/thermald", 0), 32, nullptr, &resolver);
    for (auto* view : {&icon32, &icon22, &icon16, &iconSystem}) {
        uitest::layOut(*view);
    }

    const int width = 1000;
    const int height = 1200;
    // 2000 by 2400 real pixels. With the ratio set on the image before the painter starts, the
    // painter works in 1000 by 1200 logical units.
    QImage sheet(width * kRatio, height * kRatio, QImage::Format_ARGB32_Premultiplied);
    sheet.setDevicePixelRatio(kRatio);
    QPainter painter(&sheet);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Comes before any other drawing: a new QImage holds uninitialised pixels, and a background
    // painted later would cover the components.
    AppBackground::paint(painter, QRectF(0, 0, width, height));
    painter.setFont(systemFont(15, QFont::Bold));
    painter.setPen(Palette::textPrimary());
    painter.drawText(QPointF(24, 36), QStringLiteral("Voltaro interface components"));

    int left = 24;
    int y = 52;
    y = place(painter, editorRow, left, y, QStringLiteral("Process row, expanded group")) + 14;
    y = place(painter, termRow, left, y, QStringLiteral("Process row, hovered")) + 14;
    y = place(painter, busyRow, left, y,
              QStringLiteral("Process row, terminating, long name elided")) +
        14;
    y = place(painter, docker, left, y, QStringLiteral("Hidden workload rows")) + 6;
    // Drawn without place() because these two rows carry no caption: they continue the group above
    // with a gap of 6 and no 18-unit caption band.
    painter.drawImage(QPointF(left, y), uitest::render(tunnel, kRatio, false));
    y += tunnel.height() + 6;
    painter.drawImage(QPointF(left, y), uitest::render(service, kRatio, false));
    y += service.height() + 14;

    int right = 520;
    int ry = 52;
    ry = place(painter, panel, right, ry, QStringLiteral("Card container")) + 18;
    int gx = right;
    for (auto* gauge : {&low, &half, &charging}) {
        // Only the first gauge gets the caption; the others pass an empty one and so still line up
        // with it.
        place(painter, *gauge, gx, ry, gx == right ? QStringLiteral("Battery gauge") : QString());
        gx += gauge->width() + 40;
    }
    // Caption band, gauge, gap. The height of one gauge stands for the three.
    ry += 18 + low.height() + 18;
    int cy = ry;
    for (auto* chip : {&active, &off, &loading}) {
        // The empty caption band of the next chip already leaves 18 units, so 8 are taken back and
        // the chips stand 10 apart.
        cy = place(painter, *chip, right, cy,
                   chip == &active ? QStringLiteral("Source status chips") : QString()) -
             8;
    }
    // Makes up for the 8 taken off after the last chip: the buttons' caption band starts 16 below
    // it.
    ry = cy + 24;
    int bx = right;
    for (auto* button : {&idle, &hovered, &spinning}) {
        place(painter, *button, bx, ry,
              bx == right ? QStringLiteral("Terminate button") : QString());
        bx += 40;
    }
    // Caption band, 22 units for a button, gap. The 22 is fixed here, so a taller button would
    // need it raised.
    ry += 18 + 22 + 18;
    int ix = right;
    for (auto* view :
         std::initializer_list<ProcessIconView*>{&icon32, &icon22, &icon16, &iconSystem}) {
        place(painter, *view, ix, ry, ix == right ? QStringLiteral("Process icons") : QString());
        ix += view->width() + 16;
    }
    // As above, with 32 for the largest icon in the row.
    ry += 18 + 32 + 18;

    // The named colour scale: one swatch a colour, a family a row.
    painter.setFont(systemFont(10, QFont::DemiBold));
    painter.setPen(Palette::textTertiary());
    painter.drawText(QPointF(right, ry + 10), QStringLiteral("Named colour scale"));
    ry += 18;
    const double swatch = 12;
    for (std::size_t i = 0; i < namedColorTable.size(); ++i) {
        // Integer division before the cast gives the row, the remainder the column, 11 to a row.
        // Entry 25 lands in row 2, column 3, thus at x = 520 + 3 * 14 = 562 and y = ry + 28.
        const auto row = static_cast<double>(i / 11);
        const auto column = static_cast<double>(i % 11);
        painter.fillRect(
            QRectF(right + column * (swatch + 2), ry + row * (swatch + 2), swatch, swatch),
            colorFromHex(namedColorTable[i].hex));
    }
    // Ended by hand, since the painter would otherwise stay active on the image while it is copied
    // below.
    painter.end();

    // Everything fits on the page; the empty foot is cut off.
    const int bottom = std::max(y, ry + 26 * 14) + 24;
    // Stops before saving if the content outgrew the page, since drawing past the image's edge is
    // clipped without an error.
    ASSERT_LE(bottom, height);
    // copy() counts in real pixels, hence the ratio on both sizes.
    uitest::savePng(sheet.copy(0, 0, width * kRatio, bottom * kRatio),
                    QStringLiteral("contact-sheet"));
}

} // namespace
} // namespace voltaro
