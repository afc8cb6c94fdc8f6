/*
 * Drives the icon resolver and the icon view against a fake platform whose loads can be held back,
 * counted and released. A typical test blocks the platform, asks for icons, waits until the
 * expected loads hang, then unblocks it and waits for the results. The provider's cache is the
 * state shared between steps: tests fill it by calling the provider directly and read it back with
 * cachedIcon. The closing part compares the view's own drawing with a reference painted by hand.
 */
#include "ui/icons/process_icon_resolver.h"

#include "ui/icons/fake_icon_platform.h"
#include "ui/icons/process_icon_provider.h"
#include "ui/icons/process_icon_view.h"
#include "ui/support/ui_test_support.h"

#include <QObject>
#include <QPainter>
#include <QPainterPath>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace voltaro {
namespace {

using uitest::FakeIconPlatform;

// Equal numbers give equal processes, so a later call with the same i finds the cache entry and
// the fake's file that an earlier one used.
ProcessDrain tool(int i) {
    ProcessDrain drain;
    drain.pid = 100 + i;
    drain.name = "/opt/tools/tool" + std::to_string(i);
    return drain;
}

// Member order matters: the resolver comes last, so it is built after and destroyed before the
// provider, mutex and log lines that it refers to.
struct Fixture {
    std::shared_ptr<FakeIconPlatform> platform = std::make_shared<FakeIconPlatform>();
    ProcessIconProvider provider{platform, ProcessIconProvider::Options{}};
    // Written by the resolver's workers.
    std::mutex logMutex;
    std::vector<std::pair<std::string, std::string>> logLines;
    ProcessIconResolver resolver{
        provider,
        ProcessIconResolver::Services{nullptr,
                                      [this](std::string_view component, std::string_view message) {
                                          std::lock_guard lock(logMutex);
                                          logLines.emplace_back(component, message);
                                      },
                                      nullptr}};

    Fixture() {
        for (int i = 0; i < 10; ++i) {
            platform->files.insert(tool(i).name);
            // The red channel tells the tools apart: tool 5 is 20 * 5 = 100, and tool 9 reaches
            // 180, still within a colour channel.
            platform->fileIcons[tool(i).name] = QColor(20 * i, 100, 100);
        }
    }
};

TEST(ProcessIconResolver, SlowLoadMessageOnlyAboveFifteenMilliseconds) {
    EXPECT_EQ(slowIconResolveMessage("Mail", 15.0), std::nullopt);
    EXPECT_EQ(slowIconResolveMessage("Mail", 15.1), "Icon resolve Mail 15.1ms");
    EXPECT_EQ(slowIconResolveMessage("Mail", 3), std::nullopt);
    // NaN is neither above nor below the limit, and must count as not slow.
    EXPECT_EQ(slowIconResolveMessage("Mail", std::numeric_limits<double>::quiet_NaN()),
              std::nullopt);
}

TEST(ProcessIconResolver, TenRequestsRunAtMostThreeLoadsAtOnce) {
    Fixture f;
    f.platform->setBlocking(true);
    QObject context;
    int delivered = 0;
    bool onGuiThread = true;
    for (int i = 0; i < 10; ++i) {
        // The callback changes locals without a lock, which holds only while deliveries run on the
        // context's own thread; onGuiThread checks that.
        f.resolver.resolve(tool(i), 32, &context, [&](const QImage& image) {
            ++delivered;
            onGuiThread = onGuiThread && QThread::currentThread() == context.thread();
            EXPECT_EQ(image.size(), QSize(32, 32));
        });
    }
    // The held loads pile up here. Without blocking, quick loads might never overlap and the limit
    // would go untested.
    ASSERT_TRUE(f.platform->waitForInFlight(3));
    EXPECT_EQ(f.platform->inFlight(), 3);
    f.platform->setBlocking(false);
    ASSERT_TRUE(uitest::waitFor([&] { return delivered == 10; }));
    // The peak also covers the seven loads that started after the release, so a fourth one at any
    // moment would show.
    EXPECT_EQ(f.platform->maxInFlight(), 3);
    EXPECT_TRUE(onGuiThread);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(f.provider.cachedIcon(tool(i), 32));
    }
}

TEST(ProcessIconResolver, CachedIconIsHandedBackAtOnce) {
    Fixture f;
    // Fills the cache at the same size as the request below; the load count is taken afterwards so
    // that this load is not held against the resolver.
    f.provider.icon(tool(1), 20);
    const int loads = f.platform->loads();
    bool delivered = false;
    QObject context;
    f.resolver.resolve(tool(1), 20, &context, [&](const QImage&) { delivered = true; });
    // Checked with no waiting in between: for a cached icon the callback has to run before resolve
    // returns.
    EXPECT_TRUE(delivered);
    EXPECT_EQ(f.platform->loads(), loads);
}

TEST(ProcessIconResolver, RequestsQueuedBehindALoadOfTheSameIconUseTheCache) {
    Fixture f;
    f.platform->setBlocking(true);
    QObject context;
    int delivered = 0;
    for (int i = 0; i < 6; ++i) {
        f.resolver.resolve(tool(4), 32, &context, [&](const QImage&) { ++delivered; });
    }
    // Three workers must have passed the cache check before the release. Otherwise the first
    // result could serve the second worker and the count would fall below 3.
    ASSERT_TRUE(f.platform->waitForInFlight(3));
    f.platform->setBlocking(false);
    ASSERT_TRUE(uitest::waitFor([&] { return delivered == 6; }));
    // The three that waited for a worker found the icon in the cache.
    EXPECT_EQ(f.platform->loads(), 3);
}

TEST(ProcessIconResolver, ADestroyedContextGetsNothingButTheCacheIsFilled) {
    Fixture f;
    f.platform->setBlocking(true);
    bool delivered = false;
    auto context = std::make_unique<QObject>();
    f.resolver.resolve(tool(2), 32, context.get(), [&](const QImage&) { delivered = true; });
    ASSERT_TRUE(f.platform->waitForInFlight(1));
    // Destroyed while its load is still held, so the load is certain to finish after the context
    // is gone.
    context.reset();
    f.platform->setBlocking(false);
    ASSERT_TRUE(uitest::waitFor([&] { return f.provider.cachedIcon(tool(2), 32).has_value(); }));
    // Let the queued delivery, if any, run.
    QObject probe;
    bool probeRan = false;
    // Events posted to one thread run in order, so a delivery queued earlier has had its turn once
    // the probe runs.
    QMetaObject::invokeMethod(
        &probe, [&] { probeRan = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(uitest::waitFor([&] { return probeRan; }));
    EXPECT_FALSE(delivered);
}

TEST(ProcessIconResolver, PrewarmLoadsOneAfterAnotherAndSkipsCachedIcons) {
    Fixture f;
    f.provider.icon(tool(0), 16);
    QObject context;
    bool done = false;
    std::vector<ProcessDrain> processes;
    for (int i = 0; i < 6; ++i) {
        processes.push_back(tool(i));
    }
    f.resolver.prewarm(processes, 4, 16, &context, [&] { done = true; });
    ASSERT_TRUE(uitest::waitFor([&] { return done; }));
    EXPECT_EQ(f.platform->maxInFlight(), 1);
    for (int i = 0; i < 6; ++i) {
        // Tools 0 to 3 are cached, 4 and 5 are not: the icon cached beforehand counts towards the
        // limit of four.
        EXPECT_EQ(f.provider.cachedIcon(tool(i), 16).has_value(), i < 4) << i;
    }
}

TEST(ProcessIconView, ShowsTheCachedIconAtOnceWithoutAskingTheResolver) {
    Fixture f;
    f.provider.icon(tool(3), 32);
    ProcessIconView view(tool(3), 32, nullptr, &f.resolver);
    EXPECT_FALSE(view.showsPlaceholder());
    view.show();
    EXPECT_EQ(view.requestCount(), 0);
}

TEST(ProcessIconView, ShowsThePlaceholderThenTheRealIcon) {
    Fixture f;
    f.platform->setBlocking(true);
    QWidget window;
    auto* view = new ProcessIconView(tool(5), 32, &window, &f.resolver);
    EXPECT_TRUE(view->showsPlaceholder());
    window.show();
    ASSERT_TRUE(f.platform->waitForInFlight(1));
    EXPECT_TRUE(view->showsPlaceholder());
    f.platform->setBlocking(false);
    ASSERT_TRUE(uitest::waitFor([&] { return !view->showsPlaceholder(); }));
    // Tool 5 has red 20 * 5 = 100. The centre pixel lies far from the rounded corners, so no edge
    // smoothing touches it.
    EXPECT_EQ(view->image().pixelColor(16, 16), QColor(100, 100, 100));
    EXPECT_EQ(view->requestCount(), 1);

    // A fractional size change keeps the key and the task; a whole one restarts it.
    view->setIconSize(32.5);
    EXPECT_EQ(view->requestCount(), 1);
    view->setIconSize(33);
    EXPECT_EQ(view->requestCount(), 2);
    ASSERT_TRUE(uitest::waitFor([&] { return !view->showsPlaceholder(); }));
}

// The view over a dark fill at `pixelRatio`, and the icon painted straight onto the same fill.
std::pair<QImage, QImage> keptAndPainted(ProcessIconView& view, double pixelRatio) {
    QImage kept(static_cast<int>(view.width() * pixelRatio),
                static_cast<int>(view.height() * pixelRatio), QImage::Format_ARGB32_Premultiplied);
    // Painting stays in logical units: at ratio 2 a view of 32 fills 64 by 64 pixels, yet the
    // square below is still 32 wide.
    kept.setDevicePixelRatio(pixelRatio);
    kept.fill(QColor(28, 28, 32));
    QImage painted = kept;
    // DrawChildren without the window background leaves the dark fill visible outside the rounded
    // corners.
    view.render(&kept, QPoint(), QRegion(), QWidget::DrawChildren);
    QPainter painter(&painted);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF square(0, 0, view.iconSize(), view.iconSize());
    QPainterPath clip;
    clip.addRoundedRect(square, 6, 6);
    painter.setClipPath(clip);
    painter.drawImage(square, view.image());
    return {kept, painted};
}

// Compares red, green and blue but not alpha. The second image must be at least as large as the
// first, whose size sets the loop.
int largestDifference(const QImage& a, const QImage& b) {
    int largest = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)),
                                std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    }
    return largest;
}

TEST(ProcessIconView, RepaintsCopyTheRoundedIconAsItWouldBePainted) {
    Fixture f;
    for (int i = 0; i < 3; ++i) {
        f.provider.icon(tool(i), 32);
    }
    ProcessIconView view(tool(1), 32, nullptr, &f.resolver);
    // Going to 2 and back to 1 shows that a copy kept for one ratio is not reused for another.
    for (const double pixelRatio : {1.0, 2.0, 1.0}) {
        auto [kept, painted] = keptAndPainted(view, pixelRatio);
        // The corners' edge pixels may round one way or the other.
        EXPECT_LE(largestDifference(kept, painted), 2) << pixelRatio;
        // The first pixel lies outside the corner arc of radius 6, so the fill must survive there.
        EXPECT_EQ(kept.pixelColor(0, 0), QColor(28, 28, 32)) << pixelRatio;
    }
    // Another icon, then another size: the copy follows.
    view.setProcess(tool(2));
    auto [kept, painted] = keptAndPainted(view, 1);
    EXPECT_LE(largestDifference(kept, painted), 2);
    EXPECT_EQ(kept.pixelColor(16, 16), QColor(40, 100, 100));
    // The cache is filled per size, so 24 needs its own load before the view asks for it.
    f.provider.icon(tool(2), 24);
    view.setIconSize(24);
    std::tie(kept, painted) = keptAndPainted(view, 1);
    EXPECT_EQ(kept.size(), QSize(24, 24));
    EXPECT_LE(largestDifference(kept, painted), 2);
}

} // namespace
} // namespace voltaro
