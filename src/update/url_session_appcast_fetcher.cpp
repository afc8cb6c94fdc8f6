/*
 * Turns a feed address into a parsed AppcastFeed: one session request, checks on the answer, then
 * the parser. The first check that fails decides the error, and what the session or parser throws
 * passes through unchanged.
 */
#include "update/url_session_appcast_fetcher.h"

#include <fmt/format.h>

namespace voltaro {

AppcastFetchError AppcastFetchError::invalidResponseStatus(long statusCode) {
    return AppcastFetchError(Kind::invalidResponseStatus, statusCode,
                             fmt::format("The update feed answered with status {}.", statusCode));
}

AppcastFetchError AppcastFetchError::emptyResponse() {
    return AppcastFetchError(Kind::emptyResponse, 0, "The update feed sent no content.");
}

Url URLSessionAppcastFetcher::feedFolder(const Url& url) {
    // "." resolves to the folder that holds the last segment: /updates/feed.xml gives /updates/,
    // and a URL without a path gives "/".
    if (auto folder = url.resolved(".")) {
        return *folder;
    }
    return url;
}

AppcastFeed URLSessionAppcastFetcher::fetchAppcast(const Url& url) {
    const UrlResponse response = session_->data(url);
    if (!response.isHTTP) {
        throw AppcastFetchError::emptyResponse();
    }
    // Tested before the body, so an empty 404 answer reports status 404; a 204 without a body
    // passes here and ends as emptyResponse.
    if (response.statusCode < 200 || response.statusCode > 299) {
        throw AppcastFetchError::invalidResponseStatus(response.statusCode);
    }
    if (response.body.empty()) {
        throw AppcastFetchError::emptyResponse();
    }
    return parser_.parse(response.body, feedFolder(url));
}

} // namespace voltaro
