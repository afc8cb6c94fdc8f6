#pragma once

#include "ipc/log_capture.h"
#include "store/store_test_support.h"

namespace voltaro::testing {

// A private folder under the temporary directory, removed with everything in it.
using ScratchFolder = TemporaryFolder;

} // namespace voltaro::testing
