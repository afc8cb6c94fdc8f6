#include "update/url_session.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace voltaro {

namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
    std::string* body;
    std::size_t limit;
    bool exceeded = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* sink = static_cast<BodySink*>(userData);
    const std::size_t bytes = size * count;
    if (bytes > sink->limit - sink->body->size()) {
        // Anything but `bytes` ends the transfer.
        sink->exceeded = true;
        return 0;
    }
    sink->body->append(data, bytes);
    return bytes;
}

std::string describeSize(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    return bytes % kMiB == 0 ? fmt::format("{} MiB", bytes / kMiB) : fmt::format("{} bytes", bytes);
}

std::string loadFailure(std::string_view detail) {
    return fmt::format("The update feed could not be loaded: {}", detail);
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

} // namespace

CurlUrlSession::CurlUrlSession(Options options) : options_(options) {}

std::shared_ptr<CurlUrlSession> CurlUrlSession::shared() {
    static const auto session = std::make_shared<CurlUrlSession>();
    return session;
}

UrlResponse CurlUrlSession::data(const Url& url) {
    if (url.scheme != "http" && url.scheme != "https") {
        return UrlResponse{};
    }
    // Set up on the first request, not at start: the TLS library's tables cost megabytes that a
    // program which never checks for updates should not hold.
    initialiseCurlOnce();
    CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        throw UrlSessionError("Could not create an HTTP request.");
    }
    CURL* curl = handle.get();
    UrlResponse response;
    response.isHTTP = true;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Once secure, always secure: a redirect must not hand the feed to a plain connection.
    const bool secure = url.scheme == "https";
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.maxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.certificateAuthorityFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options_.certificateAuthorityFile.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    // Time-outs without SIGALRM: safe on any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    BodySink sink{&response.body, options_.maxBodyBytes};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // An announced length past the cap is refused before the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options_.maxBodyBytes));

    const CURLcode result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
    // A server that answers with an interim status (1xx) and nothing after it has still
    // answered: report that status rather than a transport failure.
    if (result != CURLE_OK && response.statusCode >= 100 && response.statusCode <= 199) {
        response.body.clear();
        return response;
    }
    if (sink.exceeded || result == CURLE_FILESIZE_EXCEEDED) {
        response.body.clear();
        throw UrlSessionError(loadFailure(
            fmt::format("the answer is larger than {}.", describeSize(options_.maxBodyBytes))));
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL && secure) {
        char* target = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &target);
        const auto next = target != nullptr ? Url::parse(target) : std::nullopt;
        if (next && next->scheme == "http") {
            throw UrlSessionError(loadFailure("a redirect from https to plain http was refused."));
        }
    }
    if (result != CURLE_OK) {
        const std::string detail =
            errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
        throw UrlSessionError(loadFailure(detail));
    }
    return response;
}

} // namespace voltaro
