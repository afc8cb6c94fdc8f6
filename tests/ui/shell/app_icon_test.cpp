#include "ui/shell/app_icon.h"
#include "ui/support/ui_test_support.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace voltaro {
namespace {

const QString kSourceResources =
    QStringLiteral(VOLTARO_FIXTURES_DIR) + QStringLiteral("/../../resources/desktop");

// Answers from a fixed path: with one it counts as installed, with nullopt it is neither installed
// nor has resources.
class FolderBundle final : public BundleInfo {
public:
    explicit FolderBundle(std::optional<std::string> resources)
        : resources_(std::move(resources)) {}
    const nlohmann::json& infoDictionary() const override { return info_; }
    std::optional<std::string> resourcesPath() const override { return resources_; }
    bool isInstalledBundle() const override { return resources_.has_value(); }

private:
    nlohmann::json info_ = nlohmann::json::object();
    std::optional<std::string> resources_;
};

// A failed ASSERT here returns only from this helper, so the calling test records the failure and
// runs on. QFile::copy refuses to overwrite, so the target must not exist yet.
void copyInto(const QString& from, const QString& to) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(to).absolutePath()));
    ASSERT_TRUE(QFile::copy(from, to)) << to.toStdString();
}

TEST(AppIcon, TheWindowIconIsTheDesktopEntrysIconFromTheBundle) {
    const QString svg = kSourceResources + QStringLiteral("/voltaro.svg");
    struct Case {
        const char* name;
        const char* layOut; // where the SVG goes under the prefix, none: nowhere
        bool found;
    } cases[] = {
        {"hicolor theme beside the resources", "share/icons/hicolor/scalable/apps/voltaro.svg",
         true},
        {"the resources' own copy", "share/voltaro/resources/desktop/voltaro.svg", true},
        {"no icon laid out", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh prefix for each case keeps an earlier case's SVG from being found by the one
        // that expects none.
        QTemporaryDir prefix;
        // Made even when no SVG goes in it, since the theme folder is reached from here: two
        // levels up is share, then icons/hicolor.
        ASSERT_TRUE(QDir().mkpath(prefix.filePath(QStringLiteral("share/voltaro/resources"))));
        if (c.layOut != nullptr) {
            copyInto(svg, prefix.filePath(QString::fromLatin1(c.layOut)));
        }
        const FolderBundle bundle(
            prefix.filePath(QStringLiteral("share/voltaro/resources")).toStdString());
        const auto icon = loadBundledIcon(bundle);
        ASSERT_EQ(icon.has_value(), c.found);
        if (icon) {
            const QImage image = icon->pixmap(128, 128).toImage();
            EXPECT_EQ(image.size(), QSize(128, 128));
            // Drawn, not blank: the middle of the picture is opaque.
            EXPECT_GT(image.pixelColor(64, 64).alpha(), 200);
            uitest::savePng(image, QStringLiteral("app-icon"));
        }
    }
    EXPECT_FALSE(loadBundledIcon(FolderBundle(std::nullopt)).has_value());
}

TEST(AppIcon, TheDesktopEntryNamesTheProgramAndItsIcon) {
    // QSettings gives empty strings for a missing file, so every check below would then fail.
    QSettings entry(kSourceResources + QStringLiteral("/voltaro.desktop"), QSettings::IniFormat);
    entry.beginGroup(QStringLiteral("Desktop Entry"));
    EXPECT_EQ(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
    EXPECT_EQ(entry.value(QStringLiteral("Name")).toString(), QStringLiteral("Voltaro"));
    EXPECT_EQ(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("voltaro"));
    EXPECT_EQ(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("Voltaro"));
}

} // namespace
} // namespace voltaro
