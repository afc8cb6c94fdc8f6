/*
 * Pins down how Url text is split into components, written back and resolved against a base.
 * parse() demands a scheme, parseReference() also takes text without one, and resolved() applies
 * such text to an absolute Url and gives a new optional Url. The tests run from plain parsing
 * through tables of accepted and refused text to reference resolution, so a failure in the first
 * ones usually explains failures further down. Each test builds its own values and shares no state
 * with the others.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace voltaro {
namespace {

TEST(UrlTest, ParsesComponents) {
    // Only the scheme field is lower-cased. The host keeps its capitals, "%20" stays undecoded,
    // and toString() gives back the text exactly as it was passed in, with "HTTPS" in capitals.
    const auto url = Url::parse("HTTPS://user:pw@Example.com:8443/a/b%20c?x=1&y=/?#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->userInfo, "user:pw");
    EXPECT_EQ(url->host, "Example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b%20c");
    // The query runs from the first "?" up to "#", so a later "/" or "?" is ordinary query text.
    EXPECT_EQ(url->query, "x=1&y=/?");
    EXPECT_EQ(url->fragment, "top");
    EXPECT_EQ(url->toString(), "HTTPS://user:pw@Example.com:8443/a/b%20c?x=1&y=/?#top");
}

TEST(UrlTest, OptionalComponentsDistinguishAbsentFromEmpty) {
    const auto a = Url::parse("http://h");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "h");
    // A missing path reads as empty text, while a missing port, query or fragment is an empty
    // optional.
    EXPECT_EQ(a->path, "");
    EXPECT_FALSE(a->port);
    EXPECT_FALSE(a->query);
    EXPECT_FALSE(a->fragment);

    // A ":" without digits leaves the port absent, but a bare "?" or "#" gives a component that is
    // present and empty. Comparing with "" would fail if the optional held nothing.
    const auto b = Url::parse("http://h:/?#");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->port);
    EXPECT_EQ(b->query, "");
    EXPECT_EQ(b->fragment, "");

    const auto file = Url::parse("file:///tmp/feed.xml");
    ASSERT_TRUE(file);
    // The "//" introduces a host even when no text follows it, so the host is present and empty
    // here. The mailto case below has no "//" and therefore no host at all.
    EXPECT_EQ(file->host, "");
    EXPECT_EQ(file->path, "/tmp/feed.xml");

    const auto mail = Url::parse("mailto:someone@example.com");
    ASSERT_TRUE(mail);
    EXPECT_FALSE(mail->host);
    EXPECT_EQ(mail->path, "someone@example.com");

    const auto v6 = Url::parse("http://[::1]:8080/x");
    ASSERT_TRUE(v6);
    // The brackets stay part of the host. They also keep the colons of the address apart from the
    // one that starts the port.
    EXPECT_EQ(v6->host, "[::1]");
    EXPECT_EQ(v6->port, 8080);
}

TEST(UrlTest, AcceptsAndRejects) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The port cases sit on both sides of the limit: 65535 passes and 65536 does not.
    const Case cases[] = {
        {"https://example.com/appcast.xml", true},
        {"urn:isbn:0451450523", true},
        {"http://h:65535/", true},
        {"a+b-c.d:x", true},
        {"", false},
        {"example.com/feed.xml", false},         // no scheme
        {"/feed.xml", false},                    // no scheme
        {"1http://h/", false},                   // scheme starts with a digit
        {":nothing", false},                     // empty scheme
        {" https://example.com", false},         // surrounding blanks are not trimmed
        {"https://example.com ", false},         // same
        {"https://exa mple.com/", false},        // space
        {"https://example.com/a b", false},      // space in path
        {"https://example.com/%2", false},       // truncated escape
        {"https://example.com/%zz", false},      // bad escape
        {"https://example.com/<x>", false},      // not allowed unescaped
        {"https://example.com/\xc3\xa9", false}, // raw non-ASCII
        {"http://h:65536/", false},              // port out of range
        {"http://h:8x/", false},                 // port not numeric
        {"http://a@b@c/", false},                // "@" in user info
        {"http://[::1/", false},                 // unclosed IP literal
        {"http://[::1]x/", false},               // junk after IP literal
        {"http://h/#a#b", false},                // "#" in fragment
        {"http://h\n/", false},                  // control character
    };
    for (const auto& c : cases) {
        // Only acceptance is compared. The text is printed on failure because the loop gives every
        // row the same source line.
        EXPECT_EQ(Url::parse(c.text).has_value(), c.valid) << c.text;
    }
}

// The reference resolution examples of RFC 3986, section 5.4.
TEST(UrlTest, ResolvesReferences) {
    const auto base = Url::parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    // A relative path replaces what follows the last "/" of the base path: "/b/c/d;p" with "g"
    // gives "/b/c/g". Each ".." then removes one more segment, and those beyond the root are
    // dropped, so "../../../g" ends as "/g". Dots inside a query or fragment are left alone.
    // "http:g" has a scheme of its own and is taken as it stands.
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, expected] : cases) {
        const auto result = base->resolved(reference);
        ASSERT_TRUE(result) << reference;
        EXPECT_EQ(result->toString(), expected) << reference;
    }
}

TEST(UrlTest, ResolutionEdgeCases) {
    // A feed URL without a path: relative links land under "/".
    const auto bare = Url::parse("https://updates.example.com");
    ASSERT_TRUE(bare);
    // Joining without the added "/" would run host and path together as
    // "updates.example.comnotes/1.2.html".
    EXPECT_EQ(bare->resolved("notes/1.2.html")->toString(),
              "https://updates.example.com/notes/1.2.html");

    const auto feed = Url::parse("https://example.com/voltaro/appcast.xml?channel=beta#x");
    ASSERT_TRUE(feed);
    // "appcast.xml" is dropped, giving "/voltaro/../notes/v2.html", and ".." then removes
    // "voltaro". The query and fragment of the base are not carried over.
    const auto notes = feed->resolved("../notes/v2.html");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->toString(), "https://example.com/notes/v2.html");
    // The fields are checked as well as the text, because a resolved Url must have components that
    // agree with what toString() prints.
    EXPECT_EQ(notes->host, "example.com");
    EXPECT_EQ(notes->path, "/notes/v2.html");
    EXPECT_FALSE(notes->fragment);

    // Invalid references give nothing.
    EXPECT_FALSE(feed->resolved("a b"));
    // "1a" cannot be a scheme because it starts with a digit, and a relative path may not have ":"
    // in its first segment, so neither reading fits.
    EXPECT_FALSE(feed->resolved("1a:b"));
    EXPECT_FALSE(feed->resolved("%"));
    EXPECT_FALSE(feed->resolved("//h:99999/"));

    // No authority: a result path starting with "//" must not turn into one.
    const auto opaque = Url::parse("x:/a/b");
    ASSERT_TRUE(opaque);
    // The merged path "/a/..//evil/path" shrinks to "//evil/path". Written after "x:", that would
    // be read back with "evil" as the host, so "/." is put in front to keep it a path.
    const auto odd = opaque->resolved("..//evil/path");
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->host);
    EXPECT_EQ(odd->path, "/.//evil/path");
}

} // namespace
} // namespace voltaro

namespace voltaro {
namespace {

TEST(UrlTest, ParsesRelativeReferences) {
    // Parsing alone does not remove dot segments; the leading ".." has no meaning until there is a
    // base to apply it to.
    const auto rel = Url::parseReference("../notes/1.2.html?x#y");
    ASSERT_TRUE(rel);
    EXPECT_TRUE(rel->isRelative());
    EXPECT_EQ(rel->path, "../notes/1.2.html");
    EXPECT_EQ(rel->query, "x");
    EXPECT_EQ(rel->fragment, "y");
    EXPECT_EQ(rel->toString(), "../notes/1.2.html?x#y");

    const auto network = Url::parseReference("//cdn.example.com/a.zip");
    ASSERT_TRUE(network);
    // What makes a reference relative is the missing scheme, even when it names a host.
    EXPECT_TRUE(network->isRelative());
    EXPECT_EQ(network->host, "cdn.example.com");

    const auto absolute = Url::parseReference("https://example.com/");
    ASSERT_TRUE(absolute);
    EXPECT_FALSE(absolute->isRelative());
    EXPECT_EQ(absolute, Url::parse("https://example.com/"));

    // An empty reference is valid and stands for the base itself, whereas parse() refuses empty
    // text.
    EXPECT_TRUE(Url::parseReference(""));
    EXPECT_FALSE(Url::parseReference("a b"));
    EXPECT_FALSE(Url::parseReference("1a:b"));
    EXPECT_FALSE(Url::parse("notes/1.2.html"));

    // A relative Url cannot serve as a base.
    EXPECT_FALSE(rel->resolved("x"));
}

} // namespace
} // namespace voltaro
