/*
 * Feeds XML text to AppcastParser and checks the resulting feed, item by item, or the error it
 * throws. Most tests wrap a small item body with feedWithItem() and read the one release back
 * through singleItem(); whole documents come from fixture files, and parseError() catches the
 * failures. Later elements and attributes can replace what earlier ones set, so many cases depend
 * on document order. Dates and attribute lookup are also tested directly on ParserDelegate.
 */
#include "update/appcast_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "update/parser_delegate.h"

namespace voltaro {
namespace {

// Reads in binary mode so that the parser gets the file's exact bytes. A file that cannot be
// opened is recorded as a failure and yields an empty string; EXPECT is used because ASSERT cannot
// return from a function with a result.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VOLTARO_FIXTURES_DIR) + "/update/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The trailing slash matters: relative links resolve inside updates/, whereas without it the last
// path segment would be replaced.
const Url kBase = *Url::parse("https://voltaro.example.com/updates/");

AppcastFeed parse(const std::string& xml, const std::optional<Url>& base = kBase) {
    return AppcastParser().parse(xml, base);
}

// A feed around one item body.
std::string feedWithItem(const std::string& body) {
    // The brisol prefix is declared here, so item bodies can use it without declaring it
    // themselves.
    return R"(<rss xmlns:brisol="urn:x"><channel><item>)" + body + "</item></channel></rss>";
}

AppcastItem singleItem(const std::string& body, const std::optional<Url>& base = kBase) {
    const auto feed = parse(feedWithItem(body), base);
    // EXPECT_EQ records a wrong count but carries on, so at(0) is used: for an empty feed it
    // throws instead of reading past the end.
    EXPECT_EQ(feed.items.size(), 1u);
    return feed.items.at(0);
}

// Turns the expected exception into a value that tests can compare. When parsing succeeds, a
// failure is recorded with the first 80 characters of the document, and an invalidXML error is
// returned so that the caller's checks can still run. Exceptions of other types pass through and
// fail the test.
AppcastParserError parseError(const std::string& xml) {
    try {
        parse(xml);
    } catch (const AppcastParserError& error) {
        return error;
    }
    ADD_FAILURE() << "no error for " << xml.substr(0, 80);
    return AppcastParserError::invalidXML("");
}

TEST(AppcastParserTest, ReadsAFeedWithTwoReleases) {
    const auto feed = parse(fixture("two_releases.xml"));
    // The image title comes after the releases, outside any release: it replaces the feed title.
    EXPECT_EQ(feed.title, "Voltaro Logo");
    EXPECT_EQ(feed.link, Url::parse("https://voltaro.example.com/"));
    // Stops the test on a wrong count, since the indexing below would otherwise go out of range.
    ASSERT_EQ(feed.items.size(), 2u);

    const auto& first = feed.items[0];
    EXPECT_EQ(first.title, "Version 1.3");
    // This is 5 March 2024, 10:30 UTC.
    EXPECT_EQ(first.publicationDate, Date::fromUnixSeconds(1709634600));
    EXPECT_EQ(first.summaryHTML, std::nullopt);
    EXPECT_EQ(first.releaseNotesURL,
              Url::parse("https://voltaro.example.com/updates/notes/1.3.html"));
    EXPECT_EQ(first.fullReleaseNotesURL, Url::parse("https://voltaro.example.com/changelog"));
    EXPECT_EQ(first.downloadURL,
              Url::parse("https://voltaro.example.com/updates/Voltaro-1.3.tar.gz"));
    EXPECT_EQ(first.archiveLength, 12345);
    EXPECT_EQ(first.mimeType, "application/gzip");
    EXPECT_EQ(first.version, AppVersion("1.3", "130"));
    EXPECT_EQ(first.minimumSystemVersion, "5.10");
    EXPECT_EQ(first.maximumSystemVersion, std::nullopt);
    EXPECT_EQ(first.edSignature, "c2lnbmF0dXJlLTEuMw==");
    EXPECT_EQ(first.channel, std::nullopt);
    EXPECT_FALSE(first.isCriticalUpdate);
    EXPECT_FALSE(first.isInformationOnly);

    const auto& second = feed.items[1];
    EXPECT_EQ(second.title, "Version 1.4 beta");
    // This is 1 April 2024, 15:00 UTC, or 08:00 at an offset of -07:00.
    EXPECT_EQ(second.publicationDate, Date::fromUnixSeconds(1711983600));
    EXPECT_EQ(second.summaryHTML, "<ul><li>Faster charts</li></ul>");
    EXPECT_EQ(second.releaseNotes(),
              ReleaseNotesReference(ReleaseNotesInlineHTML{"<ul><li>Faster charts</li></ul>"}));
    EXPECT_EQ(second.downloadURL, Url::parse("https://downloads.example.com/Voltaro-1.4b1.tar.gz"));
    EXPECT_EQ(second.archiveLength, 67890);
    EXPECT_EQ(second.version, AppVersion("1.4b1", "140"));
    EXPECT_EQ(second.maximumSystemVersion, "7.0");
    EXPECT_EQ(second.channel, "beta");
    EXPECT_TRUE(second.isCriticalUpdate);
    EXPECT_FALSE(second.isInformationOnly);
}

TEST(AppcastParserTest, OnlyTheReleasesOwnEnclosureDescribesTheDownload) {
    // The delta patches nested in a deltas element come after the release's enclosure.
    const auto feed = parse(fixture("release_with_deltas.xml"));
    ASSERT_EQ(feed.items.size(), 1u);
    const auto& item = feed.items[0];
    // If nested enclosures were read too, a patch's address, length and signature would replace
    // these, because the later enclosure wins.
    EXPECT_EQ(item.downloadURL,
              Url::parse("https://voltaro.example.com/updates/Voltaro-1.5.tar.gz"));
    EXPECT_EQ(item.archiveLength, 2048000);
    EXPECT_EQ(item.mimeType, "application/gzip");
    EXPECT_EQ(item.edSignature, "ZnVsbC0xLjU=");
    EXPECT_EQ(item.version, AppVersion("1.5", "150"));

    // A release whose only enclosures are nested has no version of its own.
    EXPECT_EQ(parseError(feedWithItem(
                  R"(<brisol:deltas><enclosure brisol:version="150"/></brisol:deltas>)")),
              AppcastParserError::missingVersionString());
    // Direct enclosures still apply in document order, before and after nested elements.
    EXPECT_EQ(singleItem(R"(<enclosure url="a" brisol:version="1"/>)"
                         R"(<x><enclosure url="nested" brisol:version="9"/></x>)"
                         R"(<enclosure url="b" brisol:version="2"/>)")
                  .version,
              AppVersion("2", "2"));
}

TEST(AppcastParserTest, AReleaseWithoutAnEnclosureVersionFailsTheWholeFeed) {
    EXPECT_EQ(parseError(fixture("missing_version.xml")),
              AppcastParserError::missingVersionString());
    EXPECT_EQ(parseError(feedWithItem("<title>no enclosure</title>")).kind(),
              AppcastParserError::Kind::missingVersionString);
    // An empty version counts as missing, just like having no enclosure. A version of blanks does
    // not, as VersionAttributes shows.
    EXPECT_EQ(parseError(feedWithItem(R"(<enclosure brisol:version=""/>)")).kind(),
              AppcastParserError::Kind::missingVersionString);
}

TEST(AppcastParserTest, VersionAttributes) {
    // With no short version, the build version serves as both. The next check shows that this
    // happens only when the attribute is absent: one that is present but empty stays empty.
    EXPECT_EQ(singleItem(R"(<enclosure brisol:version="42"/>)").version, AppVersion("42", "42"));
    EXPECT_EQ(
        singleItem(R"(<enclosure brisol:version="42" brisol:shortVersionString=""/>)").version,
        AppVersion("", "42"));
    // Unprefixed or otherwise prefixed attributes read the same.
    const auto plain =
        singleItem(R"(<enclosure version="7" shortVersionString="1.7" edSignature="s"/>)");
    EXPECT_EQ(plain.version, AppVersion("1.7", "7"));
    EXPECT_EQ(plain.edSignature, "s");
    // The x and y prefixes are not declared anywhere in the document, and the feed still parses.
    const auto other = singleItem(R"(<enclosure x:version="8" y:shortVersionString="1.8"/>)");
    EXPECT_EQ(other.version, AppVersion("1.8", "8"));
    // A version of blanks passes the check and trims to an empty build.
    EXPECT_EQ(singleItem(R"(<enclosure brisol:version="  "/>)").version, AppVersion("", ""));
}

TEST(AppcastParserTest, RelativeLinks) {
    // Against the base, ../pkg/ climbs out of updates/ to the site's root, and /notes.html starts
    // from the root directly. The third link holds a space, so it does not parse.
    const std::string body = R"(<enclosure url="../pkg/a.tar.gz" brisol:version="1"/>
        <brisol:releaseNotesLink>/notes.html</brisol:releaseNotesLink>
        <brisol:fullReleaseNotesLink>a b</brisol:fullReleaseNotesLink>)";
    const auto resolved = singleItem(body);
    EXPECT_EQ(resolved.downloadURL, Url::parse("https://voltaro.example.com/pkg/a.tar.gz"));
    EXPECT_EQ(resolved.releaseNotesURL, Url::parse("https://voltaro.example.com/notes.html"));
    EXPECT_EQ(resolved.fullReleaseNotesURL, std::nullopt); // not a URL

    // With no base, a relative link is kept as a relative URL rather than dropped.
    const auto unresolved = singleItem(body, std::nullopt);
    ASSERT_TRUE(unresolved.downloadURL);
    EXPECT_TRUE(unresolved.downloadURL->isRelative());
    EXPECT_EQ(unresolved.downloadURL->toString(), "../pkg/a.tar.gz");

    // An absolute URL is taken exactly as written.
    const auto absolute = singleItem(
        R"(<enclosure url="HTTPS://Cdn.example.com/./x/../a.tar.gz" brisol:version="1"/>)");
    // Nothing is normalised: the upper-case scheme, the host's capital letter and the dot segments
    // all survive.
    EXPECT_EQ(absolute.downloadURL->toString(), "HTTPS://Cdn.example.com/./x/../a.tar.gz");
}

TEST(AppcastParserTest, Lengths) {
    struct Case {
        const char* attribute;
        std::optional<std::int64_t> expected;
    };
    // The whole attribute must be one decimal integer with at most one sign. Spaces are not
    // trimmed, unlike in element text, and a value one past either a signed 64-bit limit or the
    // syntax gives no length rather than a clamped or partial one. Negative lengths are passed on
    // as they stand.
    const Case cases[] = {
        {"12345", 12345},
        {"+12345", 12345},
        {"-5", -5},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"12 345", std::nullopt},
        {" 1", std::nullopt},
        {"1.5", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto item = singleItem(std::string(R"(<enclosure brisol:version="1" length=")") +
                                     c.attribute + R"("/>)");
        EXPECT_EQ(item.archiveLength, c.expected) << '"' << c.attribute << '"';
    }
}

TEST(AppcastParserTest, Dates) {
    struct Case {
        const char* text;
        std::optional<double> unixSeconds;
    };
    // Both mail-style and ISO 8601 dates are read, the first with month and day names in either
    // case. The offset is subtracted: midnight on 1 January 2000 at +0800 is 946684800 - 28800 =
    // 946656000. Impossible days, hour 24, an offset of 24 hours, foreign day names and trailing
    // text are refused instead of being rolled over or ignored.
    const Case cases[] = {
        {"Tue, 05 Mar 2024 10:30:00 +0000", 1709634600},
        {"tue, 5 MAR 2024 10:30:00 GMT", 1709634600},
        {"Tue, 29 Feb 2000 23:59:59 +0000", 951868799},
        {"Sat, 01 Jan 2000 00:00:00 +0800", 946656000},
        {"2024-04-01T08:00:00-07:00", 1711983600},
        {"2000-01-01T00:00:00+08:00", 946656000},
        {"2024-03-05T10:30:00Z", 1709634600},
        {"2024-03-05T10:30:00", std::nullopt}, // no zone: not an instant
        {"2024-03-05", std::nullopt},
        {"Tue, 30 Feb 2024 10:30:00 +0000", std::nullopt},
        {"Tue, 05 Mar 2024 24:00:00 +0000", std::nullopt},
        {"Tue, 05 Mar 2024 10:30:00 +2400", std::nullopt},
        {"Dienstag, 05 Mär 2024 10:30:00 +0000", std::nullopt},
        {"Tue, 05 Mar 2024 10:30:00", std::nullopt},
        {"Tue, 05 Mar 2024 10:30:00 +0000 trailing", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto date = ParserDelegate::parseDate(c.text);
        if (c.unixSeconds) {
            // ASSERT rather than EXPECT, because the next line dereferences the date.
            ASSERT_TRUE(date) << c.text;
            EXPECT_EQ(date->unixSeconds(), *c.unixSeconds) << c.text;
        } else {
            EXPECT_EQ(date, std::nullopt) << c.text;
        }
    }
    // An empty or unreadable pubDate clears one read earlier in the same release.
    const auto cleared = singleItem(R"(<pubDate>Tue, 05 Mar 2024 10:30:00 +0000</pubDate>
        <pubDate>  </pubDate><enclosure brisol:version="1"/>)");
    EXPECT_EQ(cleared.publicationDate, std::nullopt);
}

// Text is trimmed before it is stored, so " after " becomes "after". A title with nothing left is
// stored as absent, not as an empty string.
TEST(AppcastParserTest, ElementText) {
    // Only the text after the last child element counts.
    EXPECT_EQ(singleItem(R"(<description>before <b>bold</b> after </description>
        <enclosure brisol:version="1"/>)")
                  .summaryHTML,
              "after");
    // Entity and character references are replaced by the XML parser.
    EXPECT_EQ(
        singleItem(R"(<title>A &amp; B &#x263A;</title><enclosure brisol:version="1"/>)").title,
        "A & B \u263A");
    // A blank title leaves the title absent.
    EXPECT_EQ(singleItem(R"(<title> </title><enclosure brisol:version="1"/>)").title, std::nullopt);
}

TEST(AppcastParserTest, ElementsAndEnclosureAttributesInDocumentOrder) {
    // Some settings can come from an element or from an enclosure attribute. Neither kind has
    // priority: whichever comes later in the document wins, as the two halves of this test show in
    // both orders.
    const auto elementLast = singleItem(
        R"(<enclosure brisol:version="1" brisol:minimumSystemVersion="5.0" brisol:channel="beta"/>
        <brisol:minimumSystemVersion>6.1</brisol:minimumSystemVersion>
        <brisol:channel></brisol:channel>)");
    EXPECT_EQ(elementLast.minimumSystemVersion, "6.1");
    EXPECT_EQ(elementLast.channel, std::nullopt); // an empty element clears

    const auto attributeLast = singleItem(
        R"(<brisol:maximumSystemVersion>6.0</brisol:maximumSystemVersion>
        <brisol:minimumUpdateVersion>1.0</brisol:minimumUpdateVersion>
        <enclosure brisol:version="1" brisol:maximumSystemVersion="7.0"/>)");
    EXPECT_EQ(attributeLast.maximumSystemVersion, "7.0");
    EXPECT_EQ(attributeLast.minimumUpdateVersion, "1.0"); // not on the enclosure: unchanged

    // A second enclosure without "type" or a signature clears them; without "url" keeps it.
    const auto twoEnclosures = singleItem(
        R"(<enclosure url="a.tgz" type="application/gzip" brisol:edSignature="s" brisol:version="1"/>
        <enclosure brisol:version="2"/>)");
    // The result mixes both enclosures: type and signature follow the second even when it lacks
    // them, while the address stays from the first. The signature therefore never outlives the
    // enclosure that carried it.
    EXPECT_EQ(twoEnclosures.mimeType, std::nullopt);
    EXPECT_EQ(twoEnclosures.edSignature, std::nullopt);
    EXPECT_EQ(twoEnclosures.downloadURL, Url::parse("https://voltaro.example.com/updates/a.tgz"));
    EXPECT_EQ(twoEnclosures.version, AppVersion("2", "2"));

    const auto flags = singleItem(R"(<brisol:informationalUpdate></brisol:informationalUpdate>
        <enclosure brisol:version="1"/>)");
    // The element's presence sets the flag, even with no text inside, whereas an empty channel
    // element clears the channel.
    EXPECT_TRUE(flags.isInformationOnly);
    EXPECT_FALSE(flags.isCriticalUpdate);
}

TEST(AppcastParserTest, ItemBoundaries) {
    // A second item start before the first closes drops the first.
    const auto feed = parse(R"(<rss><channel>
        <item><title>dropped</title><enclosure version="1"/>
        <item><title>kept</title><enclosure version="2"/></item>
        </item></channel></rss>)");
    // The extra closing tag at the end finds no open release and adds nothing, so the count is
    // one, not two.
    ASSERT_EQ(feed.items.size(), 1u);
    EXPECT_EQ(feed.items[0].title, "kept");

    // Feed-level description, pubDate and enclosure are ignored; a channel with no items is fine.
    const auto empty = parse(R"(<rss><channel><title>Only a title</title>
        <description>d</description><pubDate>Tue, 05 Mar 2024 10:30:00 +0000</pubDate>
        <enclosure version="1"/></channel></rss>)");
    // The channel-level enclosure has a version, but it neither creates a release nor causes an
    // error.
    EXPECT_EQ(empty, (AppcastFeed{"Only a title", std::nullopt, {}}));
}

TEST(AppcastParserTest, MalformedDocumentsFailWithTheParsersDescription) {
    // In turn: plain text, an empty document, unclosed elements, a mismatched closing tag, an
    // undefined entity and bytes that are not valid UTF-8.
    for (const std::string& bad :
         {std::string("not xml at all"), std::string(""), std::string("<rss><channel>"),
          std::string("<rss><channel></rss>"), std::string("<rss>&undefined;</rss>"),
          std::string("<rss>\xff\xfe</rss>")}) {
        const auto error = parseError(bad);
        EXPECT_EQ(error.kind(), AppcastParserError::Kind::invalidXML) << bad;
        EXPECT_FALSE(error.description().empty()) << bad;
        // what() must carry the same text as description(), so code that catches a plain
        // std::exception sees the parser's message too.
        EXPECT_STREQ(error.what(), error.description().c_str());
    }
}

TEST(AppcastParserTest, HostileDocumentsAreRefused) {
    for (const char* name : {"billion_laughs.xml", "external_entity.xml"}) {
        const auto error = parseError(fixture(name));
        EXPECT_EQ(error.kind(), AppcastParserError::Kind::invalidXML) << name;
        // The message is checked as well as the kind, because other malformed documents also give
        // invalidXML; this shows that the entity declaration itself was the reason.
        EXPECT_NE(error.description().find("Entity declarations are not allowed"),
                  std::string::npos)
            << error.description();
    }
    // An external DTD is never fetched; its undeclared entity is simply not expanded.
    const auto feed = parse(fixture("external_dtd.xml"));
    // An undeclared entity is an error in a document without a DTD, as in the malformed cases
    // above. With an external DTD that has not been read, XML lets the parser skip it, so parsing
    // succeeds with nothing in its place.
    EXPECT_EQ(feed.title, std::nullopt);
    EXPECT_TRUE(feed.items.empty());
}

TEST(ParserDelegateTest, AttributeLookup) {
    // An exact name wins over one that matches only after its prefix is removed, which is why the
    // two version entries stay apart. The third entry has a different prefix from the name looked
    // up and is found by its local name. A name with no match gives a null pointer, so callers
    // must check before dereferencing.
    const XmlAttributes attributes = {
        {"version", "plain"}, {"brisol:version", "prefixed"}, {"x:shortVersionString", "other"}};
    EXPECT_EQ(*ParserDelegate::lookup("brisol:version", attributes), "prefixed");
    EXPECT_EQ(*ParserDelegate::lookup("version", attributes), "plain");
    EXPECT_EQ(*ParserDelegate::lookup("brisol:shortVersionString", attributes), "other");
    EXPECT_EQ(ParserDelegate::lookup("brisol:edSignature", attributes), nullptr);
    // The name is cut at the first colon only, so later colons stay in the local name.
    EXPECT_EQ(ParserDelegate::localName("a:b:c"), "b:c");
}

} // namespace
} // namespace voltaro
