#include "update/url_session.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <span>

#include <fmt/format.h>

namespace voltaro {

namespace {

// libcurl is opened on the first request rather than linked: loading it (with its TLS, Kerberos
// and LDAP libraries and their constructors) costs about 5 MB of resident memory, which a program
// that never checks for updates should not hold.
struct CurlLibrary {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    std::string loadError;
};

} // namespace

void* openFirstLibrary(std::span<const char* const> names, std::string* opened,
                       std::string* error) {
    std::string reasons;
    for (const char* name : names) {
        if (void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
            if (opened != nullptr) {
                *opened = name;
            }
            return library;
        }
        const char* reason = ::dlerror();
        reasons += (reasons.empty() ? "" : "; ") +
                   (reason != nullptr ? std::string(reason) : std::string(name) + " not found");
    }
    if (error != nullptr) {
        *error = reasons;
    }
    return nullptr;
}

namespace {

template <typename Function> bool bind(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

const CurlLibrary& curlLibrary() {
    static const CurlLibrary loaded = [] {
        CurlLibrary curl;
        // Kept open for the life of the process: the TLS library pins itself once initialised.
        std::string opened;
        void* library = openFirstLibrary(CurlUrlSession::libraryNames, &opened, &curl.loadError);
        if (library == nullptr) {
            if (curl.loadError.empty()) {
                curl.loadError = "no libcurl could be opened";
            }
            return curl;
        }
        if (!bind(library, "curl_global_init", curl.globalInit) ||
            !bind(library, "curl_easy_init", curl.easyInit) ||
            !bind(library, "curl_easy_setopt", curl.easySetopt) ||
            !bind(library, "curl_easy_perform", curl.easyPerform) ||
            !bind(library, "curl_easy_getinfo", curl.easyGetinfo) ||
            !bind(library, "curl_easy_cleanup", curl.easyCleanup) ||
            !bind(library, "curl_easy_strerror", curl.easyStrerror)) {
            curl.loadError = opened + " lacks a function this program uses";
            return curl;
        }
        curl.globalInit(CURL_GLOBAL_DEFAULT);
        return curl;
    }();
    return loaded;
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

struct CurlCleanup {
    const CurlLibrary* curl;
    void operator()(CURL* handle) const { curl->easyCleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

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
    const CurlLibrary& library = curlLibrary();
    if (!library.loadError.empty()) {
        throw UrlSessionError(
            loadFailure(fmt::format("the HTTP library is missing ({}).", library.loadError)));
    }
    CurlHandle handle(library.easyInit(), CurlCleanup{&library});
    if (!handle) {
        throw UrlSessionError("Could not create an HTTP request.");
    }
    CURL* curl = handle.get();
    UrlResponse response;
    response.isHTTP = true;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    // Every setting below is part of what makes the request safe (the protocols, the TLS
    // checks, the limits): one the library refuses (an older libcurl lacks some) ends the
    // request rather than letting it run without.
    const auto set = [&](CURLoption option, const char* name, auto value) {
        const CURLcode code = library.easySetopt(curl, option, value);
        if (code != CURLE_OK) {
            throw UrlSessionError(
                loadFailure(fmt::format("the HTTP library refused the setting {} ({}).", name,
                                        library.easyStrerror(code))));
        }
    };
    set(CURLOPT_URL, "URL", url.text.c_str());
    set(CURLOPT_HTTPGET, "HTTPGET", 1L);
    set(CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", "http,https");
    // Once secure, always secure: a redirect must not hand the feed to a plain connection.
    const bool secure = url.scheme == "https";
    set(CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", secure ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 1L);
    set(CURLOPT_MAXREDIRS, "MAXREDIRS", options_.maxRedirects);
    set(CURLOPT_SSL_VERIFYPEER, "SSL_VERIFYPEER", 1L);
    set(CURLOPT_SSL_VERIFYHOST, "SSL_VERIFYHOST", 2L);
    if (!options_.certificateAuthorityFile.empty()) {
        set(CURLOPT_CAINFO, "CAINFO", options_.certificateAuthorityFile.c_str());
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, "CONNECTTIMEOUT_MS",
        static_cast<long>(options_.connectTimeout.count()));
    set(CURLOPT_TIMEOUT_MS, "TIMEOUT_MS", static_cast<long>(options_.totalTimeout.count()));
    // Time-outs without SIGALRM: safe on any thread.
    set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L);
    set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", static_cast<char*>(errorBuffer));
    BodySink sink{&response.body, options_.maxBodyBytes};
    set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", &appendBody);
    set(CURLOPT_WRITEDATA, "WRITEDATA", static_cast<void*>(&sink));
    // An announced length past the cap is refused before the body is read.
    set(CURLOPT_MAXFILESIZE_LARGE, "MAXFILESIZE_LARGE",
        static_cast<curl_off_t>(options_.maxBodyBytes));

    const CURLcode result = library.easyPerform(curl);
    library.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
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
        library.easyGetinfo(curl, CURLINFO_EFFECTIVE_URL, &target);
        const auto next = target != nullptr ? Url::parse(target) : std::nullopt;
        if (next && next->scheme == "http") {
            throw UrlSessionError(loadFailure("a redirect from https to plain http was refused."));
        }
    }
    if (result != CURLE_OK) {
        const std::string detail =
            errorBuffer[0] != '\0' ? errorBuffer : library.easyStrerror(result);
        throw UrlSessionError(loadFailure(detail));
    }
    return response;
}

} // namespace voltaro
