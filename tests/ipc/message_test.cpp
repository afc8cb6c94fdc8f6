/*
 * Checks the JSON form of requests and replies between the application and the helper. Round trips
 * show that encoding and decoding agree, and comparisons with literal JSON fix the member names
 * that both ends rely on. Those comparisons are made on parsed values, so member order and spacing
 * do not matter. Decoding ignores unknown members and accepts a reply without a message or
 * channels, but a wrong type, a number out of range or a missing required member raises
 * MessageFormatError.
 */
#include "ipc/message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace voltaro::ipc {
namespace {

TEST(IpcMessage, RequestsRoundTripWithTheirArguments) {
    // The arguments sit at the ends of their ranges: 18446744073709551615 is the largest unsigned
    // 64-bit number, and the pids include both 32-bit limits. The lowest is written as -2147483647
    // - 1 because 2147483648 does not fit an int.
    const std::vector<Request> requests = {
        Request::ping(0),
        Request::ping(18446744073709551615ull),
        Request::setLowPowerMode(7, true),
        Request::setLowPowerMode(8, false),
        Request::terminateProcess(9, 4242, 0),
        Request::terminateProcess(10, -2147483647 - 1, 77),
        Request::terminateProcess(11, 2147483647, 18446744073709551615ull),
        Request::readEnergyCounters(12),
    };
    for (const auto& request : requests) {
        const std::string payload = encodeRequest(request);
        EXPECT_EQ(decodeRequest(payload), request) << payload;
    }
    EXPECT_EQ(nlohmann::json::parse(encodeRequest(Request::setLowPowerMode(3, true))),
              nlohmann::json::parse(R"({"id":3,"method":"setLowPowerMode","enabled":true})"));
    EXPECT_EQ(
        nlohmann::json::parse(encodeRequest(Request::terminateProcess(4, 12, 3456))),
        nlohmann::json::parse(R"({"id":4,"method":"terminateProcess","pid":12,"startTime":3456})"));
}

TEST(IpcMessage, RepliesCarryAStringOrNull) {
    // The message is written as null when there is none, while absent channels leave no member at
    // all; an extra "channels":null would break this equality.
    EXPECT_EQ(nlohmann::json::parse(encodeReply(Reply{1, true, std::nullopt, std::nullopt})),
              nlohmann::json::parse(R"({"id":1,"ok":true,"message":null})"));
    const Reply withText{2, false, std::string("Process 5 required SIGKILL."), std::nullopt};
    EXPECT_EQ(decodeReply(encodeReply(withText)), withText);
    // A missing message reads as none, like null.
    EXPECT_EQ(decodeReply(R"({"id":3,"ok":true})"), (Reply{3, true, std::nullopt, std::nullopt}));
}

TEST(IpcMessage, EnergyRepliesCarryTheirChannels) {
    // The first value is the largest signed 64-bit number. It survives only if it stays an integer
    // throughout, since a double would round it to 9223372036854775808.
    const Reply reply{7, true, std::nullopt,
                      std::vector<EnergyChannelSample>{
                          {std::string("Energy Model"), std::string("CPU Energy"),
                           std::string("uJ"), 9223372036854775807},
                          {std::nullopt, std::string("DRAM Energy"), std::nullopt, 0},
                      }};
    EXPECT_EQ(decodeReply(encodeReply(reply)), reply);
    // Inside a channel an absent group or unit is written as null and not left out.
    EXPECT_EQ(
        nlohmann::json::parse(encodeReply(reply))["channels"][1],
        nlohmann::json::parse(R"({"group":null,"name":"DRAM Energy","unit":null,"value":0})"));
    // No member, no channels; an empty list is a list.
    EXPECT_EQ(decodeReply(R"({"id":1,"ok":true})").channels, std::nullopt);
    // An empty list must stay distinct from no list: it decodes to a vector without entries, not
    // to nullopt.
    EXPECT_EQ(decodeReply(R"({"id":1,"ok":true,"channels":[]})").channels,
              std::vector<EnergyChannelSample>{});
    EXPECT_EQ(nlohmann::json::parse(encodeRequest(Request::readEnergyCounters(4))),
              nlohmann::json::parse(R"({"id":4,"method":"readEnergyCounters"})"));

    // Shapes that must not decode: channels that are no list, an entry that is no object, a value
    // that is missing, fractional, quoted or one past the signed 64-bit limit, and a unit that is
    // a number.
    const std::vector<std::string> malformed = {
        R"({"id":1,"ok":true,"channels":{}})",
        R"({"id":1,"ok":true,"channels":[5]})",
        R"({"id":1,"ok":true,"channels":[{"name":"CPU Energy"}]})",
        R"({"id":1,"ok":true,"channels":[{"value":1.5}]})",
        R"({"id":1,"ok":true,"channels":[{"value":"12"}]})",
        R"({"id":1,"ok":true,"channels":[{"value":9223372036854775808}]})",
        R"({"id":1,"ok":true,"channels":[{"value":1,"unit":3}]})",
    };
    for (const auto& payload : malformed) {
        EXPECT_THROW(decodeReply(payload), MessageFormatError) << payload;
    }
}

TEST(IpcMessage, ReplyTextWithStrayBytesStillEncodes) {
    // The byte 0xFF can never occur in UTF-8, and the JSON library by default throws when asked to
    // write such text. A reply must still go out, so the stray byte is replaced.
    const Reply reply{5, false, std::string("bad \xff byte"), std::nullopt};
    const Reply decoded = decodeReply(encodeReply(reply));
    ASSERT_TRUE(decoded.message.has_value());
    // One bad byte becomes the three bytes of U+FFFD, the replacement character. The space after
    // the escape matters: a following b would be read as another hex digit.
    EXPECT_EQ(*decoded.message, "bad \xEF\xBF\xBD byte");
}

TEST(IpcMessage, MalformedRequestsAreRejected) {
    // The id must be a non-negative integer and the method an exact, case-sensitive name.
    // Arguments are not converted: 1 is no boolean, "12" no pid, and 12.0 and 1e3 count as
    // floating point although whole. The pids 2147483648 and -2147483649 lie one past the 32-bit
    // range. The last payload holds a byte that is not UTF-8, which spoils the whole text even in
    // a member nobody reads.
    const std::vector<std::string> payloads = {
        "",
        "not json",
        "[1,2,3]",
        "\"ping\"",
        R"({"method":"ping"})",
        R"({"id":-1,"method":"ping"})",
        R"({"id":1.5,"method":"ping"})",
        R"({"id":"1","method":"ping"})",
        R"({"id":null,"method":"ping"})",
        R"({"id":1})",
        R"({"id":1,"method":7})",
        R"({"id":1,"method":"Ping"})",
        R"({"id":1,"method":"reboot"})",
        R"({"id":1,"method":"setLowPowerMode"})",
        R"({"id":1,"method":"setLowPowerMode","enabled":1})",
        R"({"id":1,"method":"setLowPowerMode","enabled":"true"})",
        R"({"id":1,"method":"terminateProcess"})",
        R"({"id":1,"method":"terminateProcess","pid":"12"})",
        R"({"id":1,"method":"terminateProcess","pid":12.0})",
        R"({"id":1,"method":"terminateProcess","pid":2147483648})",
        R"({"id":1,"method":"terminateProcess","pid":-2147483649})",
        R"({"id":1,"method":"terminateProcess","pid":1e3})",
        // A pid alone no longer names a process: its start time must come with it.
        R"({"id":1,"method":"terminateProcess","pid":12})",
        R"({"id":1,"method":"terminateProcess","pid":12,"startTime":null})",
        R"({"id":1,"method":"terminateProcess","pid":12,"startTime":-1})",
        R"({"id":1,"method":"terminateProcess","pid":12,"startTime":1.5})",
        R"({"id":1,"method":"terminateProcess","pid":12,"startTime":"99"})",
        R"({"id":1,"method":"ping"} trailing)",
        "{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}",
    };
    for (const auto& payload : payloads) {
        EXPECT_THROW(decodeRequest(payload), MessageFormatError) << payload;
    }
}

TEST(IpcMessage, DeeplyNestedJsonIsRejectedWithoutCrashing) {
    // The brackets balance, so this is well-formed JSON 60000 levels deep. Code that recursed once
    // per level could exhaust the stack before it got to reject anything.
    const std::string nested = std::string(60000, '[') + std::string(60000, ']');
    EXPECT_THROW(decodeRequest(nested), MessageFormatError);
}

TEST(IpcMessage, ExtraMembersAreIgnored) {
    // The text "x" would be refused as the enabled argument of setLowPowerMode, but ping takes no
    // arguments, so it is not looked at.
    EXPECT_EQ(decodeRequest(R"({"id":2,"method":"ping","enabled":"x","future":[1]})"),
              Request::ping(2));
}

TEST(IpcMessage, MalformedRepliesAreRejected) {
    // Unlike the message, ok has no default: a reply without it, or with text in its place, is
    // refused. A message that is present must be a string or null.
    const std::vector<std::string> payloads = {
        "{}",
        R"({"id":1})",
        R"({"id":1,"ok":"yes"})",
        R"({"id":1,"ok":true,"message":5})",
        R"({"id":-3,"ok":true,"message":null})",
    };
    for (const auto& payload : payloads) {
        EXPECT_THROW(decodeReply(payload), MessageFormatError) << payload;
    }
}

} // namespace
} // namespace voltaro::ipc
