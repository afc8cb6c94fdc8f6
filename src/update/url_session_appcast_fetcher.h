#pragma once

#include <memory>
#include <stdexcept>

#include "update/appcast_fetching.h"
#include "update/appcast_parser.h"
#include "update/url_session.h"

namespace voltaro {

// The feed's answer was unusable.
class AppcastFetchError : public std::runtime_error {
public:
    enum class Kind { invalidResponseStatus, emptyResponse };

    // An HTTP status outside 200 to 299.
    static AppcastFetchError invalidResponseStatus(long statusCode);
    // Not an HTTP response, or an empty body.
    static AppcastFetchError emptyResponse();

    Kind kind() const { return kind_; }
    long statusCode() const { return statusCode_; }

    friend bool operator==(const AppcastFetchError& a, const AppcastFetchError& b) {
        return a.kind_ == b.kind_ && a.statusCode_ == b.statusCode_;
    }

private:
    AppcastFetchError(Kind kind, long statusCode, const std::string& what)
        : std::runtime_error(what), kind_(kind), statusCode_(statusCode) {}
    Kind kind_;
    long statusCode_;
};

// Fetches the feed with one GET and parses it with the feed's folder as base URL.
class URLSessionAppcastFetcher final : public AppcastFetching {
public:
    explicit URLSessionAppcastFetcher(std::shared_ptr<UrlSession> session,
                                      AppcastParser parser = {})
        : session_(std::move(session)), parser_(parser) {}

    // Throws UrlSessionError, AppcastFetchError or AppcastParserError.
    AppcastFeed fetchAppcast(const Url& url) override;

    // The folder of the feed: the URL with its last path segment, query and fragment removed.
    static Url feedFolder(const Url& url);

private:
    std::shared_ptr<UrlSession> session_;
    AppcastParser parser_;
};

} // namespace voltaro
