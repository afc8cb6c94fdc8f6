#pragma once

#include "core/url.h"
#include "update/appcast_feed.h"

namespace voltaro {

// Reads and parses the update feed at a URL. Blocking: call it off the main thread.
class AppcastFetching {
public:
    virtual ~AppcastFetching() = default;
    // Throws on any failure (transport, response, parse).
    virtual AppcastFeed fetchAppcast(const Url& url) = 0;
};

} // namespace voltaro
