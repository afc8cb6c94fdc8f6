/*
 * Runs the appcast fetcher and the curl session beneath it against small local servers, so status
 * codes, redirects, body limits and timeouts are met over real connections. Fetcher tests go
 * through a fixture that turns an expected exception into a value to compare, while tests needing
 * other limits build their own session from adjusted options. The kind of error tells the layers
 * apart: the session reports transport trouble, the fetcher reports unusable responses, and the
 * parser reports bad XML. The last tests cover the shared session, the late loading of the HTTP
 * library and the folder against which download links are resolved.
 */
#include "update/url_session_appcast_fetcher.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

#include "local_http_server.h"
#include "local_tls_server.h"

namespace voltaro {
namespace {

using testing::LocalHttpServer;

// The enclosure URL is a bare file name on purpose: the download URL a test sees then reveals
// which base address the parser was given.
const std::string kFeed = R"(<rss xmlns:brisol="urn:x"><channel><title>Feed</title>
    <item><title>1.3</title><enclosure url="Voltaro-1.3.tar.gz" brisol:version="130"/></item>
    </channel></rss>)";

// The total limit is shorter than the connect limit, so a stalled request ends after about 400 ms.
// Tests that need more time, such as those with TLS or large bodies, raise the total limit on
// their own copy.
CurlUrlSession::Options quickOptions() {
    CurlUrlSession::Options options;
    options.connectTimeout = std::chrono::milliseconds(2000);
    options.totalTimeout = std::chrono::milliseconds(400);
    return options;
}

struct FetcherTest : ::testing::Test {
    // A proxy set in the environment must not stand between the test and its own server.
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1", 1);
        ::setenv("NO_PROXY", "127.0.0.1", 1);
    }

    URLSessionAppcastFetcher fetcher{std::make_shared<CurlUrlSession>(quickOptions())};

    // The parse result is dereferenced unchecked, so callers must pass text that parses as a URL.
    AppcastFeed fetch(const std::string& url) { return fetcher.fetchAppcast(*Url::parse(url)); }

    // Returns the expected exception by value so that a test can compare it. If something else is
    // thrown, or nothing at all, it records a failure that names the URL and leaves by an
    // exception, since it has no Error to return.
    template <typename Error> Error fetchError(const std::string& url) {
        try {
            fetch(url);
        } catch (const Error& error) {
            return error;
        } catch (const std::exception& other) {
            ADD_FAILURE() << url << " threw another error: " << other.what();
            throw;
        }
        ADD_FAILURE() << url << " did not fail";
        // Thrown after the try block, so the handlers above cannot mistake it for the error being
        // looked for, even when Error is a base class of it.
        throw std::logic_error("no error");
    }
};

TEST_F(FetcherTest, ResponseStatusesAndBodies) {
    LocalHttpServer server([](const std::string& path) {
        // 200 and 299 are both accepted; 199 and 300 below lie just outside that range and must be
        // reported as invalid statuses.
        if (path == "/updates/feed.xml" || path == "/299/feed.xml") {
            return LocalHttpServer::status(path == "/299/feed.xml" ? 299 : 200, kFeed);
        }
        if (path == "/199") {
            return LocalHttpServer::status(199, kFeed);
        }
        if (path == "/300") {
            return LocalHttpServer::status(300, kFeed);
        }
        if (path == "/204") {
            return LocalHttpServer::status(204);
        }
        if (path == "/empty") {
            return LocalHttpServer::status(200);
        }
        if (path == "/not-xml") {
            return LocalHttpServer::status(200, "<html><body>oops");
        }
        return LocalHttpServer::status(404);
    });

    const auto feed = fetch(server.url("/updates/feed.xml"));
    EXPECT_EQ(feed.title, "Feed");
    ASSERT_EQ(feed.items.size(), 1u);
    // A bare file name resolves inside the feed's folder.
    EXPECT_EQ(feed.items[0].downloadURL, Url::parse(server.url("/updates/Voltaro-1.3.tar.gz")));
    EXPECT_EQ(fetch(server.url("/299/feed.xml")).items.size(), 1u);

    for (const auto& [path, status] :
         std::vector<std::pair<std::string, long>>{{"/199", 199}, {"/300", 300}, {"/404", 404}}) {
        EXPECT_EQ(fetchError<AppcastFetchError>(server.url(path)),
                  AppcastFetchError::invalidResponseStatus(status))
            << path;
    }
    // A 204 and a 200 without a body end in the same error: the status passes and the missing body
    // decides.
    EXPECT_EQ(fetchError<AppcastFetchError>(server.url("/204")),
              AppcastFetchError::emptyResponse());
    EXPECT_EQ(fetchError<AppcastFetchError>(server.url("/empty")),
              AppcastFetchError::emptyResponse());
    EXPECT_EQ(fetchError<AppcastParserError>(server.url("/not-xml")).kind(),
              AppcastParserError::Kind::invalidXML);
}

TEST_F(FetcherTest, RedirectsOnlyToHttp) {
    LocalHttpServer server([&](const std::string& path) {
        if (path == "/moved") {
            return LocalHttpServer::status(302, {}, "Location: /updates/feed.xml\r\n");
        }
        if (path == "/to-file") {
            return LocalHttpServer::status(302, {}, "Location: file:///etc/passwd\r\n");
        }
        // Any other path serves a valid feed, so a redirect that is followed ends in a successful
        // parse.
        return LocalHttpServer::status(200, kFeed);
    });
    // The feed is parsed against the feed URL as given, not the redirect target.
    const auto feed = fetch(server.url("/moved"));
    ASSERT_EQ(feed.items.size(), 1u);
    // The folder of "/moved" is "/", which gives "/Voltaro-1.3.tar.gz". Had the redirect target
    // been the base, the link would read "/updates/Voltaro-1.3.tar.gz".
    EXPECT_EQ(feed.items[0].downloadURL, Url::parse(server.url("/Voltaro-1.3.tar.gz")));

    EXPECT_THROW(fetch(server.url("/to-file")), UrlSessionError);
}

TEST_F(FetcherTest, AnHttpsFeedIsNeverRedirectedToPlainHttp) {
    // The plain server would hand out a good feed, so if the redirect were followed the request
    // would succeed and the test would notice.
    LocalHttpServer plain([](const std::string&) { return LocalHttpServer::status(200, kFeed); });
    testing::LocalTlsServer secure(plain.url("/feed.xml"));
    auto options = quickOptions();
    // The handshake gets ten seconds in place of 400 ms, so that a slow machine does not produce a
    // timeout where the refusal message is expected.
    options.totalTimeout = std::chrono::milliseconds(10'000);
    options.certificateAuthorityFile = secure.certificateFile();
    CurlUrlSession session(options);

    // The direct request comes first to show that the certificate and connection work; the
    // exception further down can then be blamed on the redirect.
    const UrlResponse direct = session.data(*Url::parse(secure.url("/feed.xml")));
    EXPECT_EQ(direct.statusCode, 200);
    // The shared feed opens with "<rss xmlns:", which does not contain "<rss>", so a match shows
    // that this body came from the TLS server itself.
    EXPECT_NE(direct.body.find("<rss>"), std::string::npos);

    try {
        session.data(*Url::parse(secure.url("/moved")));
        ADD_FAILURE() << "the redirect to http was followed";
    } catch (const UrlSessionError& error) {
        EXPECT_STREQ(error.what(), "The update feed could not be loaded: a redirect from https to "
                                   "plain http was refused.");
    }
    // Covers both requests: the refusal must come before anything is sent to the plain server, not
    // after its answer has been read.
    EXPECT_EQ(plain.requestCount(), 0);
}

TEST_F(FetcherTest, AnAnswerPastTheBodyCapFailsTheCheck) {
    // The two bodies sit on either side of the 4096-byte cap: 4096 bytes must arrive whole and
    // 4097 must fail, with or without an announced length.
    const std::string exactly(4096, 'x');
    const std::string tooLong(4097, 'x');
    LocalHttpServer server([&](const std::string& path) {
        if (path == "/announced") {
            return LocalHttpServer::status(200, tooLong);
        }
        if (path == "/exact") {
            return LocalHttpServer::status(200, exactly);
        }
        // No length: the body runs until the server closes, so only counting can stop it.
        const std::string& body = path == "/unannounced" ? tooLong : exactly;
        return LocalHttpServer::Answer{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body};
    });
    auto options = quickOptions();
    options.totalTimeout = std::chrono::milliseconds(10'000);
    options.maxBodyBytes = 4096;
    CurlUrlSession session(options);
    for (const char* path : {"/announced", "/unannounced"}) {
        try {
            session.data(*Url::parse(server.url(path)));
            ADD_FAILURE() << path << " was read whole";
        } catch (const UrlSessionError& error) {
            EXPECT_STREQ(error.what(), "The update feed could not be loaded: the answer is larger "
                                       "than 4096 bytes.")
                << path;
        }
    }
    EXPECT_EQ(session.data(*Url::parse(server.url("/exact"))).body, exactly);
    EXPECT_EQ(session.data(*Url::parse(server.url("/exact-unannounced"))).body, exactly);

    // The default cap: a few MiB.
    const std::string huge(4 * 1024 * 1024 + 1, 'y');
    LocalHttpServer big([&](const std::string&) {
        return LocalHttpServer::Answer{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + huge};
    });
    // The body is one byte over 4 MiB, or 4194305 bytes. A session with default options states
    // this limit in MiB, while the 4096 cap above is stated in bytes.
    try {
        CurlUrlSession().data(*Url::parse(big.url("/feed.xml")));
        ADD_FAILURE() << "a body past the default cap was read whole";
    } catch (const UrlSessionError& error) {
        EXPECT_STREQ(error.what(),
                     "The update feed could not be loaded: the answer is larger than 4 MiB.");
    }
}

TEST_F(FetcherTest, AServerThatNeverAnswersTimesOut) {
    LocalHttpServer server([](const std::string&) { return LocalHttpServer::Answer{{}, true}; });
    const auto error = fetchError<UrlSessionError>(server.url("/feed.xml"));
    EXPECT_NE(std::string(error.what()).find("could not be loaded"), std::string::npos);
}

TEST_F(FetcherTest, TransportFailureAndOtherSchemes) {
    int closedPort = 0;
    {
        // The inner scope destroys the server before its port is used, which leaves a port number
        // that was valid a moment ago but should have no listener now.
        LocalHttpServer server([](const std::string&) { return LocalHttpServer::status(200); });
        closedPort = server.port();
    }
    EXPECT_THROW(fetch(fmt::format("http://127.0.0.1:{}/feed.xml", closedPort)), UrlSessionError);

    // A file URL is never read: it is not an HTTP response.
    const std::string feedFile = std::string(VOLTARO_FIXTURES_DIR) + "/update/two_releases.xml";
    // The error is the fetcher's own and not a session error: the file URL gets through the
    // session but yields nothing that counts as a response.
    EXPECT_EQ(fetchError<AppcastFetchError>("file://" + feedFile),
              AppcastFetchError::emptyResponse());
}

TEST(CurlUrlSessionTest, TheSharedSessionIsOneForTheProcess) {
    const auto session = CurlUrlSession::shared();
    ASSERT_TRUE(session);
    EXPECT_EQ(session, CurlUrlSession::shared());
}

bool httpLibraryLoaded() {
    // RTLD_NOLOAD makes dlopen look without loading, so the check cannot cause what it tests for.
    // A hit still adds a reference to the library, which has to be given back with dlclose.
    void* library = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (library != nullptr) {
        ::dlclose(library);
    }
    return library != nullptr;
}

// The HTTP library and its TLS libraries cost megabytes of resident memory: a program that never
// fetches holds none of it. Run in a fresh process, so no earlier test has opened it.
TEST(CurlUrlSessionTest, OpensTheHttpLibraryOnlyForAnHttpRequest) {
    // The threadsafe style starts the test program anew for the child instead of just forking, so
    // a library opened by an earlier test is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 if the library was absent at the start, still absent after a file
    // URL, and present after an http request. Any other sequence exits with 1 and fails the test.
    EXPECT_EXIT(
        {
            CurlUrlSession session(quickOptions());
            const bool atStart = httpLibraryLoaded();
            session.data(*Url::parse("file:///etc/hostname"));
            const bool afterFile = httpLibraryLoaded();
            try {
                // The connection is expected to fail, and the error is dropped: the attempt alone
                // requires the library to be open.
                session.data(*Url::parse("http://127.0.0.1:1/feed.xml"));
            } catch (const UrlSessionError&) {
            }
            std::exit(!atStart && !afterFile && httpLibraryLoaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(FeedFolderTest, DropsTheLastSegment) {
    // Query and fragment go along with the last segment, a URL without a path gets "/", and one
    // that already ends in a slash keeps its whole path.
    const std::pair<const char*, const char*> cases[] = {
        {"https://h/updates/feed.xml", "https://h/updates/"},
        {"https://h/updates/feed.xml?channel=beta#x", "https://h/updates/"},
        {"https://h/feed.xml", "https://h/"},
        {"https://h", "https://h/"},
        {"https://h/updates/", "https://h/updates/"},
    };
    for (const auto& [url, folder] : cases) {
        EXPECT_EQ(URLSessionAppcastFetcher::feedFolder(*Url::parse(url)).toString(), folder) << url;
    }
}

} // namespace
} // namespace voltaro
