/*
 * Loads an installed program's Info.json once, at construction, and answers key lookups from the
 * parsed copy. The lookups go through the virtual infoDictionary(), so each implementation shares
 * the same rules for absent and null keys.
 */
#include "platform/bundle_info.h"
#include "platform/file_read.h"

#include <filesystem>
#include <system_error>

namespace voltaro {

std::optional<nlohmann::json> BundleInfo::value(const std::string& key) const {
    const auto& info = infoDictionary();
    if (!info.is_object()) {
        return std::nullopt;
    }
    auto it = info.find(key);
    if (it == info.end() || it->is_null()) {
        return std::nullopt;
    }
    return *it;
}

std::optional<std::string> BundleInfo::bundleIdentifier() const {
    auto v = value("CFBundleIdentifier");
    if (v && v->is_string()) {
        return v->get<std::string>();
    }
    return std::nullopt;
}

FileBundleInfo::FileBundleInfo(const std::string& prefix) {
    namespace fs = std::filesystem;
    const fs::path share = fs::path(prefix) / "share" / "voltaro";
    const fs::path infoPath = share / "Info.json";
    const auto text = readSmallFile(infoPath.string(), 1u << 20);
    if (!text) {
        return;
    }
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // the check below also catches it and info_ stays an empty object.
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        return;
    }
    info_ = std::move(parsed);
    installed_ = true;
    std::error_code ec;
    if (fs::is_directory(share / "resources", ec)) {
        resources_ = (share / "resources").string();
    }
}

const FileBundleInfo& FileBundleInfo::main() {
    static const FileBundleInfo info = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) {
            return FileBundleInfo(std::string("/nonexistent"));
        }
        // The first parent_path() drops the program name and the second drops its folder:
        // /opt/x/bin/app gives /opt/x.
        return FileBundleInfo(exe.parent_path().parent_path().string());
    }();
    return info;
}

} // namespace voltaro
