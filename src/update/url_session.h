#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "core/url.h"

namespace voltaro {

// What one request brought back.
struct UrlResponse {
    // False when the URL's scheme is not one that gives an HTTP response.
    bool isHTTP = false;
    long statusCode = 0;
    std::string body;
};

// The request could not be completed (no connection, time-out, TLS failure, refused redirect).
class UrlSessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Performs plain GET requests. Blocking: call it off the main thread.
class UrlSession {
public:
    virtual ~UrlSession() = default;
    // Throws UrlSessionError on a transport failure.
    virtual UrlResponse data(const Url& url) = 0;
};

// libcurl: http and https only, TLS verification on, redirects followed only to http and https
// (only to https from an https address), with a connect time-out, a total time-out and a cap on
// the body.
class CurlUrlSession final : public UrlSession {
public:
    // The libcurl opened on the first request (not linked: see url_session.cpp), the first of
    // these that loads; distributions ship it built with OpenSSL or with GnuTLS.
    static constexpr std::array<const char*, 2> libraryNames = {"libcurl.so.4",
                                                                "libcurl-gnutls.so.4"};

    struct Options {
        std::chrono::milliseconds connectTimeout{15'000};
        std::chrono::milliseconds totalTimeout{60'000};
        long maxRedirects = 10;
        // Far above any real feed; a larger answer fails the request.
        std::size_t maxBodyBytes = 4 * 1024 * 1024;
        // The certificate authorities to trust, as a PEM file; empty means the system's.
        std::string certificateAuthorityFile;
    };

    CurlUrlSession() : CurlUrlSession(Options{}) {}
    explicit CurlUrlSession(Options options);

    // The process's session with the default options.
    static std::shared_ptr<CurlUrlSession> shared();

    // Other schemes (file, ftp, ...) are never fetched: they give a non-HTTP response.
    UrlResponse data(const Url& url) override;

private:
    Options options_;
};

// dlopen()s the first of `names` that loads and returns its handle, naming it in `opened`; null
// when none does, with every reason in `error`.
void* openFirstLibrary(std::span<const char* const> names, std::string* opened = nullptr,
                       std::string* error = nullptr);

} // namespace voltaro
