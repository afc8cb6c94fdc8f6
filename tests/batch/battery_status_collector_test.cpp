/*
 * Checks how ioreg's battery listing becomes a BatteryStatusSample, and how strict the property
 * list parser beneath it is. No real tool runs: collect() scripts a fake shell with the listing
 * and hands it to a fresh collector, so each test depends only on the text it supplies. That text
 * comes from a fixture file or is put together from listing(), entry() and integer(). Errors are
 * part of the contract, since shell failures and parse failures reach the caller as different
 * exception types.
 */
#include "batch/battery_status_collector.h"

#include "support/fake_shell_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace voltaro {
namespace {

using testing::FakeShellRunner;

// With -a ioreg prints an XML property list, the format the collector parses. The scripted answer
// is registered under these arguments, so they have to stay in step with the ones the collector
// passes.
const std::vector<std::string> kBatteryIoregArguments = {"-r", "-n", "AppleSmartBattery", "-a"};

// A missing fixture gives an empty string, which shows up later as a PropertyListError from
// collect(), not as a file error here.
std::string batteryFixture(const std::string& name) {
    std::ifstream in(std::string(VOLTARO_FIXTURES_DIR) + "/batch/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Exceptions from the collector pass through to the test.
BatteryStatusSample collect(const std::string& output, std::int32_t status = 0) {
    auto shell = std::make_shared<FakeShellRunner>();
    shell->scriptOutput("/usr/sbin/ioreg", kBatteryIoregArguments, output, status);
    return BatteryStatusCollector(shell).collectStatus();
}

// A one-record ioreg listing with the given dictionary body.
std::string listing(const std::string& body) {
    // The body goes in unescaped, so it must already be well-formed key and value elements. The
    // root is an array because the collector takes its record from the array's first element.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array><dict>" +
           body + "</dict></array>\n</plist>\n";
}

// The value is a complete element, not plain text, so a test can give a key an unexpected type.
std::string entry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key>" + value;
}

std::string integer(long long v) {
    return "<integer>" + std::to_string(v) + "</integer>";
}

TEST(BatteryStatusCollector, ReadsDischargingRecord) {
    BatteryStatusSample want;
    want.levelPercent = 85;
    want.remainingWh = 85 * 12000 / 1e6;
    want.isCharging = false;
    want.externalPowerConnected = false;
    want.systemTimeRemainingMinutes = 197;
    // 1500 mA at 12000 mV: 1500 * 12000 / 1e6 = 18 W, positive although the current reading is
    // negative.
    want.dischargeWatts = 18.0;
    want.cycleCount = 212;
    want.voltageMV = 12000;
    want.amperageMa = -1500;
    want.temperatureCentiC = 3051;
    want.designCapacityMah = 4382;
    want.maxCapacityMah = 4398;
    want.currentCapacityMah = 3871;
    want.nominalChargeCapacityMah = 4450;
    want.designCycleCount = 1000;
    want.serialNumber = "F8Y2345ABCD";
    // The ampersand must be escaped in the XML and the dash is outside ASCII, so this also checks
    // that decoding leaves the name intact.
    want.deviceName = "bq40z651 & \u2013 cell";
    want.fullyCharged = false;
    want.isACPowered = false;
    // Equality is asked of the whole sample, so a new field needs a look at this expectation too.
    EXPECT_EQ(collect(batteryFixture("ioreg_discharging.plist")), want);
}

TEST(BatteryStatusCollector, ReadsChargingRecordWithTextValuesAndAdapter) {
    const BatteryStatusSample s = collect(batteryFixture("ioreg_charging.plist"));
    EXPECT_DOUBLE_EQ(s.levelPercent, 84);
    EXPECT_DOUBLE_EQ(*s.remainingWh, 52.5);
    EXPECT_TRUE(s.isCharging);
    EXPECT_TRUE(s.externalPowerConnected);
    EXPECT_EQ(s.isACPowered, true);
    EXPECT_EQ(s.systemTimeRemainingMinutes, 45);
    // The current is -800 mA, yet a record that says it is charging yields no discharge figure.
    EXPECT_FALSE(s.dischargeWatts);
    EXPECT_EQ(s.amperageMa, -800);
    EXPECT_EQ(s.fullyCharged, false);
    EXPECT_EQ(s.adapterWatts, 96);
    EXPECT_EQ(s.adapterName, "96W USB-C Power Adapter");
}

// Each case lists just the keys it is about, so the remaining ones are absent from the record and
// the expected values also show what absence leads to.
TEST(BatteryStatusCollector, DerivedFieldRules) {
    struct Case {
        const char* name;
        std::string body;
        // Current over maximum capacity as a percentage, held to 0 to 100. A maximum that is
        // missing or 0 counts as 1: 3 over 0 becomes 300 % and is cut to 100, and a charge of 1
        // with no maximum also gives 100. Text such as 42.5 is not a whole number, so that
        // capacity counts as missing and the level is 0.
        double level;
        // Needs both a capacity and a voltage: 50 at 12000 mV gives 0.6, while the case without a
        // voltage has no value.
        std::optional<double> remainingWh;
        // Present only for a negative current while not charging. -1000 mA at 10000 mV gives 10 W;
        // without a voltage the result is 0 W, not an absent value. An IsCharging text that is
        // neither yes nor no counts as not charging, so the figure stays.
        std::optional<double> dischargeW;
        // Zero, negative and 65534 minutes all mean no estimate. A present AvgTimeToEmpty of 0
        // ends the search: the 50 minutes in TimeRemaining are not used as a fallback. Times to
        // full count only while charging, so on battery the 20 is skipped and the 90 is taken.
        std::optional<std::int64_t> minutes;
        // ExternalConnected decides when it is present, even as false next to a true
        // ExternalChargeCapable; a number other than 0 reads as true.
        bool external;
    };
    const std::vector<Case> cases = {
        {"over full", entry("CurrentCapacity", integer(120)) + entry("MaxCapacity", integer(100)),
         100, std::nullopt, std::nullopt, std::nullopt, false},
        {"max 0 divides by 1",
         entry("CurrentCapacity", integer(3)) + entry("MaxCapacity", integer(0)), 100, std::nullopt,
         std::nullopt, std::nullopt, false},
        {"no max, no charge", entry("CurrentCapacity", integer(0)), 0, std::nullopt, std::nullopt,
         std::nullopt, false},
        {"negative charge",
         entry("CurrentCapacity", integer(-5)) + entry("MaxCapacity", integer(100)), 0,
         std::nullopt, std::nullopt, std::nullopt, false},
        {"positive amperage",
         entry("Amperage", integer(200)) + entry("Voltage", integer(12000)) +
             entry("CurrentCapacity", integer(50)) + entry("MaxCapacity", integer(100)),
         50, 0.6, std::nullopt, std::nullopt, false},
        {"no voltage", entry("Amperage", integer(-1000)) + entry("CurrentCapacity", integer(1)),
         100, std::nullopt, 0.0, std::nullopt, false},
        {"charging hides discharge",
         entry("Amperage", integer(-1000)) + entry("Voltage", integer(12000)) +
             entry("IsCharging", "<true/>") + entry("TimeToFull", integer(30)),
         0, std::nullopt, std::nullopt, 30, false},
        {"65534 minutes", entry("TimeRemaining", integer(65534)), 0, std::nullopt, std::nullopt,
         std::nullopt, false},
        {"0 minutes", entry("AvgTimeToEmpty", integer(0)) + entry("TimeRemaining", integer(50)), 0,
         std::nullopt, std::nullopt, std::nullopt, false},
        {"negative minutes", entry("AvgTimeToEmpty", integer(-3)), 0, std::nullopt, std::nullopt,
         std::nullopt, false},
        {"full time ignored on battery",
         entry("AvgTimeToFull", integer(20)) + entry("TimeRemaining", integer(90)), 0, std::nullopt,
         std::nullopt, 90, false},
        {"maybe is not charging",
         entry("IsCharging", "<string>maybe</string>") + entry("Amperage", integer(-1000)) +
             entry("Voltage", integer(10000)),
         0, std::nullopt, 10.0, std::nullopt, false},
        {"connected wins over capable",
         entry("ExternalConnected", "<false/>") + entry("ExternalChargeCapable", "<true/>"), 0,
         std::nullopt, std::nullopt, std::nullopt, false},
        {"numeric external", entry("ExternalConnected", integer(1)), 0, std::nullopt, std::nullopt,
         std::nullopt, true},
        {"text capacity with fraction",
         entry("CurrentCapacity", "<string>42.5</string>") + entry("MaxCapacity", integer(100)), 0,
         std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BatteryStatusSample s = collect(listing(c.body));
        EXPECT_DOUBLE_EQ(s.levelPercent, c.level);
        // Presence is compared first and the values are read only when both exist, so a missing
        // value fails the test without dereferencing an empty optional.
        EXPECT_EQ(s.remainingWh.has_value(), c.remainingWh.has_value());
        if (s.remainingWh && c.remainingWh) {
            EXPECT_DOUBLE_EQ(*s.remainingWh, *c.remainingWh);
        }
        EXPECT_EQ(s.dischargeWatts, c.dischargeW);
        EXPECT_EQ(s.systemTimeRemainingMinutes, c.minutes);
        EXPECT_EQ(s.externalPowerConnected, c.external);
        // The two power flags must agree in every case.
        EXPECT_EQ(s.isACPowered, c.external);
    }
}

TEST(BatteryStatusCollector, ValueReaders) {
    // The record is copied out of the array, so it stays valid after the parsed root, a temporary,
    // is gone.
    const PropertyListValue dict =
        parsePropertyList(
            listing(entry("int", integer(-7)) + entry("real", "<real>42.9</real>") +
                    entry("text", "<string>+12</string>") + entry("bad", "<string>12x</string>") +
                    entry("huge", "<string>99999999999999999999</string>") +
                    entry("yes", "<string>Yes</string>") + entry("zero", "<string>0</string>") +
                    entry("empty", "<string></string>") +
                    entry("date", "<date>2026-01-01T00:00:00Z</date>") + entry("t", "<true/>") +
                    entry("inf", "<real>inf</real>") + entry("dup", integer(1)) +
                    entry("dup", integer(2))))
            .array.front();
    using C = BatteryStatusCollector;
    EXPECT_EQ(C::intValue("int", dict), -7);
    // Fractions of a real are dropped, not rounded: 42.9 gives 42.
    EXPECT_EQ(C::intValue("real", dict), 42);
    EXPECT_EQ(C::intValue("text", dict), 12);
    // The whole text must be a number; the leading 12 of "12x" is not taken.
    EXPECT_EQ(C::intValue("bad", dict), std::nullopt);
    // Twenty digits do not fit in 64 bits, and the reader reports no value instead of a wrapped or
    // clamped one. Infinity is refused likewise.
    EXPECT_EQ(C::intValue("huge", dict), std::nullopt);
    EXPECT_EQ(C::intValue("inf", dict), std::nullopt);
    EXPECT_EQ(C::intValue("date", dict), std::nullopt);
    EXPECT_EQ(C::intValue("t", dict), 1);
    EXPECT_EQ(C::intValue("missing", dict), std::nullopt);
    // When a key is repeated the last value wins.
    EXPECT_EQ(C::intValue("dup", dict), 2);
    EXPECT_EQ(C::boolValue("yes", dict), true);
    EXPECT_EQ(C::boolValue("zero", dict), false);
    // Unknown text gives no value, not false, so callers choose their own default.
    EXPECT_EQ(C::boolValue("bad", dict), std::nullopt);
    // Numbers other than 0 are true, negative ones included.
    EXPECT_EQ(C::boolValue("int", dict), true);
    // An empty string counts as absent, and a number is never turned into text.
    EXPECT_EQ(C::stringValue("empty", dict), std::nullopt);
    EXPECT_EQ(C::stringValue("int", dict), std::nullopt);
    EXPECT_EQ(C::stringValue("yes", dict), "Yes");
}

// A wrong type under AdapterDetails costs only the adapter fields; the rest of the record is still
// read and nothing is thrown.
TEST(BatteryStatusCollector, AdapterDetailsMustBeADictionary) {
    const BatteryStatusSample s =
        collect(listing(entry("AdapterDetails", "<array><integer>96</integer></array>")));
    EXPECT_FALSE(s.adapterWatts);
    EXPECT_FALSE(s.adapterName);
}

TEST(BatteryStatusCollector, Failures) {
    // Used when the XML is sound but holds no battery dictionary. The error has the failedToLaunch
    // kind, which accounts for the opening words of the message.
    const std::string parseFailure = "Failed to launch command: Unable to parse AppleSmartBattery "
                                     "plist output.";
    struct Case {
        const char* name;
        std::string output;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty array", "<plist version=\"1.0\"><array/></plist>", parseFailure},
        {"root is a dictionary", "<plist version=\"1.0\"><dict/></plist>", parseFailure},
        {"array of strings", "<plist version=\"1.0\"><array><string>x</string></array></plist>",
         parseFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            collect(c.output);
            // Reached only if collect() returned; without it a missing exception would let the
            // case pass.
            ADD_FAILURE() << "no error";
        } catch (const ShellRunnerError& e) {
            EXPECT_EQ(e.kind(), ShellRunnerError::Kind::failedToLaunch);
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // Text that is not a property list at all fails earlier, and the parser's own error comes out
    // without being wrapped in a ShellRunnerError.
    EXPECT_THROW(collect("not a plist at all"), PropertyListError);
    EXPECT_THROW(collect(""), PropertyListError);

    auto shell = std::make_shared<FakeShellRunner>();
    // For a non-zero exit the message is built from the status and the error text, and the whole
    // result stays available on the exception.
    shell->script("/usr/sbin/ioreg", kBatteryIoregArguments,
                  ShellResult{1, "", "ioreg: no such class"});
    try {
        BatteryStatusCollector(shell).collectStatus();
        ADD_FAILURE() << "no error";
    } catch (const ShellRunnerError& e) {
        EXPECT_EQ(e.kind(), ShellRunnerError::Kind::nonZeroExit);
        EXPECT_EQ(std::string(e.what()), "Command exited with status 1: ioreg: no such class");
        EXPECT_EQ(e.result()->stderr, "ioreg: no such class");
    }
    // On Linux the tool does not exist: the runner's launch failure comes through unchanged.
    auto missing = std::make_shared<FakeShellRunner>();
    EXPECT_THROW(BatteryStatusCollector(missing).collectStatus(), ShellRunnerError);
}

// The usual header of Apple property lists. It must be accepted, since it only names an outside
// document type and declares nothing itself.
constexpr std::string_view kOutsideDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// The parser accepts only the property list form: one value inside a plist root, known elements,
// keys and values strictly in pairs, and no stray text between them. Entities that a document
// declares itself are refused whether internal, external or nested, which rules out both file
// access and expansion through them. An entity left to an outside document type stays undefined
// and fails as well.
TEST(PropertyList, StrictReading) {
    struct Case {
        const char* name;
        std::string xml;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"minimal", "<plist><string>a</string></plist>", true},
        {"empty elements", "<plist version='1.0'><dict><key>a</key><string/></dict></plist>", true},
        {"comment after", "<plist><true/></plist>\n<!-- end -->\n", true},
        {"internal subset",
         "<!DOCTYPE plist [<!ENTITY x \"boom\">]><plist><string>&x;</string></plist>", false},
        {"unknown entity", "<plist><string>&x;</string></plist>", false},
        {"unknown element", "<plist><set/></plist>", false},
        {"mismatched end", "<plist><array></dict></plist>", false},
        {"key without value", "<plist><dict><key>a</key></dict></plist>", false},
        {"value without key", "<plist><dict><string>a</string></dict></plist>", false},
        {"bad integer", "<plist><integer>1.5</integer></plist>", false},
        {"unterminated", "<plist><array><true/>", false},
        {"trailing content", "<plist><true/></plist><plist/>", false},
        {"not plist root", "<array/>", false},
        {"nul reference", "<plist><string>&#0;</string></plist>", false},
        {"outside document type", std::string(kOutsideDoctype) + "<plist><true/></plist>", true},
        {"entity left to an outside document type",
         std::string(kOutsideDoctype) + "<plist><string>&x;</string></plist>", false},
        {"external entity",
         "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<plist><string>&x;</string></plist>",
         false},
        {"nested entities",
         "<!DOCTYPE plist [<!ENTITY a \"aa\"><!ENTITY b \"&a;&a;\">]>"
         "<plist><string>&b;</string></plist>",
         false},
        {"cdata", "<plist><string><![CDATA[a<b]]></string></plist>", true},
        {"element inside string", "<plist><string>a<true/></string></plist>", false},
        {"element inside key", "<plist><dict><key><true/></key><true/></dict></plist>", false},
        {"text inside array", "<plist><array>x<true/></array></plist>", false},
        {"text inside boolean", "<plist><true>x</true></plist>", false},
        {"two values", "<plist><true/><false/></plist>", false},
        {"no value", "<plist> </plist>", false},
        {"two keys", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>", false},
        {"bad real", "<plist><real>1.5x</real></plist>", false},
        {"not UTF-8", "<plist><string>\xff</string></plist>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok) {
            EXPECT_NO_THROW(parsePropertyList(c.xml));
        } else {
            EXPECT_THROW(parsePropertyList(c.xml), PropertyListError);
        }
    }
    // Opens and closes the same number of arrays, so depth is the only thing that can make the
    // document fail.
    const auto nested = [](int levels) {
        std::string xml = "<plist>";
        for (int i = 0; i < levels; ++i) {
            xml += "<array>";
        }
        for (int i = 0; i < levels; ++i) {
            xml += "</array>";
        }
        return xml + "</plist>";
    };
    // 256 nested arrays are the deepest accepted. The 100000 case shows that the limit ends the
    // descent with an ordinary error before the input can exhaust the stack.
    EXPECT_NO_THROW(parsePropertyList(nested(256)));
    EXPECT_THROW(parsePropertyList(nested(257)), PropertyListError);
    EXPECT_THROW(parsePropertyList(nested(100000)), PropertyListError);
    try {
        // The declared entity is not used here: the declaration alone is refused.
        parsePropertyList("<!DOCTYPE plist [<!ENTITY x \"boom\">]><plist/>");
        ADD_FAILURE() << "no error";
    } catch (const PropertyListError& e) {
        const std::string what = e.what();
        // Only the start and end of the message are fixed, which leaves the offset between them
        // free to change. A search from position 0 that returns 0 means the text begins with the
        // prefix.
        EXPECT_EQ(what.rfind("Property list is not valid XML at offset ", 0), 0u) << what;
        EXPECT_TRUE(what.ends_with(": document type declarations are not accepted.")) << what;
    }

    // Covers decoding: named, decimal and hexadecimal character references, a hexadecimal integer
    // (0x10 is 16), the smallest 64-bit integer and an exponent (-2.5e1 is -25). Data keeps its
    // base64 text with the whitespace removed and is not decoded. Text on either side of a comment
    // or CDATA section is joined into one string.
    const PropertyListValue v = parsePropertyList(
        "<plist><array><string>a&lt;&#233;&#x1F600;</string><integer>0x10</integer>"
        "<integer>-9223372036854775808</integer><real>-2.5e1</real><data> AA\n BB </data>"
        "<string>a<!-- c -->b<![CDATA[<c>]]></string></array></plist>");
    // Stops the test here on a wrong count, as the lines below index up to 5.
    ASSERT_EQ(v.array.size(), 6u);
    EXPECT_EQ(v.array[0].text, "a<\u00e9\U0001F600");
    EXPECT_EQ(v.array[1].integer, 16);
    EXPECT_EQ(v.array[2].integer, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(v.array[3].real, -25);
    EXPECT_EQ(v.array[4].text, "AABB");
    EXPECT_EQ(v.array[5].text, "ab<c>");
}

} // namespace
} // namespace voltaro
