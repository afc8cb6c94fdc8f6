#include "update/url_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace voltaro {
namespace {

// Distributions ship libcurl built with OpenSSL or with GnuTLS under different names; the update
// check takes the first that loads.
TEST(CurlLibraryTest, TheFirstLibraryThatLoadsIsTaken) {
    const auto& names = CurlUrlSession::libraryNames;
    EXPECT_NE(std::find_if(
                  names.begin(), names.end(),
                  [](const char* name) { return std::string_view(name) == "libcurl-gnutls.so.4"; }),
              names.end());

    std::string opened;
    std::string error;
    const char* none[] = {"libvoltaro-missing.so.1", "libvoltaro-missing.so.2"};
    EXPECT_EQ(openFirstLibrary(none, &opened, &error), nullptr);
    EXPECT_NE(error.find("libvoltaro-missing.so.1"), std::string::npos) << error;
    EXPECT_NE(error.find("libvoltaro-missing.so.2"), std::string::npos) << error;

    const char* fallback[] = {"libvoltaro-missing.so.1", "libcurl-gnutls.so.4"};
    if (openFirstLibrary(fallback, &opened, &error) == nullptr) {
        GTEST_SKIP() << "libcurl-gnutls.so.4 is not installed: " << error;
    }
    EXPECT_EQ(opened, "libcurl-gnutls.so.4");
}

} // namespace
} // namespace voltaro
