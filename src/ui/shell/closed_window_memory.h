#pragma once

#include "runtime/mapped_file_release.h"

class QObject;

namespace voltaro {

// Once `window` is destroyed, hands the heap's freed pages back a moment later, when what the
// window held (widgets, charts, caches freed behind it) is gone: otherwise the idle program keeps
// the window's high-water mark for days. With them go the pages of code and fonts that the window
// paged in: those not resident in `mappedBefore`, taken before the window was built. Nothing
// happens if `context` is destroyed first.
void releaseMemoryWhenDestroyed(QObject* window, QObject* context, ResidentFilePages mappedBefore);

} // namespace voltaro
