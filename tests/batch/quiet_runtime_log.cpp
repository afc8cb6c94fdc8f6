#include "batch_test_support.h"

#include <gtest/gtest.h>

namespace {

// No test of this program writes to the machine's runtime log.
class QuietRuntimeLogEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { voltaro::testing::installQuietRuntimeLog(); }
    void TearDown() override { voltaro::RuntimeLog::resetForTesting(); }
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new QuietRuntimeLogEnvironment);

} // namespace
