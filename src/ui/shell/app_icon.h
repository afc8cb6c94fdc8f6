#pragma once

#include "platform/bundle_info.h"

#include <QIcon>

#include <optional>

namespace voltaro {

// The application's icon, the one its desktop entry names ("voltaro", an SVG in the hicolor
// theme), from the bundle; none when the bundle has no readable copy.
std::optional<QIcon> loadBundledIcon(const BundleInfo& bundle);

} // namespace voltaro
