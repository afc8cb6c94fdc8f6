#pragma once

#include <QObject>

#include <functional>

namespace voltaro {

// Calls `changed` on the main thread whenever a screen is added or removed or a screen's
// geometry changes, until `context` is destroyed. Does nothing without a GUI application.
void watchDisplayChanges(QObject* context, std::function<void()> changed);

} // namespace voltaro
