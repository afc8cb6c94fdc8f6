#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace voltaro {

// The running program's bundle: its information dictionary (the Info.json stand-in for an
// Info.plist), its resources folder, and whether it runs from an installed bundle layout.
class BundleInfo {
public:
    virtual ~BundleInfo() = default;
    // The whole information dictionary; an empty object when there is none.
    virtual const nlohmann::json& infoDictionary() const = 0;
    // The value of one information key, or absent.
    std::optional<nlohmann::json> value(const std::string& key) const;
    // The bundle identifier ("CFBundleIdentifier" when it is a string).
    std::optional<std::string> bundleIdentifier() const;
    // The resources folder, or absent outside a bundle.
    virtual std::optional<std::string> resourcesPath() const = 0;
    virtual bool isInstalledBundle() const = 0;
};

// Linux layout: <prefix>/bin/<program> with <prefix>/share/voltaro/Info.json beside it.
class FileBundleInfo final : public BundleInfo {
public:
    // Looks for the layout around the running executable (/proc/self/exe).
    static const FileBundleInfo& main();
    // Reads the layout under `prefix` (the folder that holds bin/ and share/).
    explicit FileBundleInfo(const std::string& prefix);

    const nlohmann::json& infoDictionary() const override { return info_; }
    std::optional<std::string> resourcesPath() const override { return resources_; }
    bool isInstalledBundle() const override { return installed_; }

private:
    nlohmann::json info_ = nlohmann::json::object();
    std::optional<std::string> resources_;
    bool installed_ = false;
};

// A fixed dictionary, for tests.
class StaticBundleInfo final : public BundleInfo {
public:
    explicit StaticBundleInfo(nlohmann::json info = nlohmann::json::object(),
                              std::optional<std::string> resources = std::nullopt,
                              bool installed = false)
        : info_(std::move(info)), resources_(std::move(resources)), installed_(installed) {}
    const nlohmann::json& infoDictionary() const override { return info_; }
    std::optional<std::string> resourcesPath() const override { return resources_; }
    bool isInstalledBundle() const override { return installed_; }

private:
    nlohmann::json info_;
    std::optional<std::string> resources_;
    bool installed_;
};

} // namespace voltaro
