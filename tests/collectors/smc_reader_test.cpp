/*
 * Tests SMCReader against an in-memory controller, from the request block it sends to the number
 * it returns. The reader gets a factory for its connection; readerWith() supplies one that creates
 * a FakeSmc, which answers from a table of keys. A read takes two steps: the key information is
 * requested and cached, then the value is requested with that information copied in. The fake
 * records calls and malformed requests in a Log owned by the test, which must outlive the reader.
 * The static decoding and key-code functions are also tested directly.
 */
#include "collectors/smc_reader.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace voltaro {
namespace {

// A controller that answers key-information and value requests from a table, the way the driver
// does: an unknown key still returns success, with an empty type and no bytes.
class FakeSmc final : public SmcConnection {
public:
    struct Key {
        std::string type;
        std::vector<std::uint8_t> bytes;
        // Not zero, so a value request that leaves the attribute byte out differs from the table
        // and is noticed.
        std::uint8_t attributes = 0xD4;
    };
    // Kept outside the fake because the reader owns the connection and the test still needs the
    // counts. The two fail fields are budgets: set to 1, the next call of that sort fails and the
    // field drops back to 0.
    struct Log {
        int infoCalls = 0;
        int valueCalls = 0;
        int failInfoCalls = 0;
        int failValueCalls = 0;
        std::vector<std::string> problems;
    };

    FakeSmc(std::map<std::string, Key> keys, Log& log) : keys_(std::move(keys)), log_(log) {}

    // Request and reply share one layout: key code at byte 0, data size at 28, type at 32,
    // attributes at 36, result at 40, command at 42 and the value from 48. Integers are copied in
    // host byte order, and memcpy avoids unaligned access.
    int callStructMethod(std::uint32_t selector, const SmcParamBlock& in,
                         SmcParamBlock& out) override {
        if (selector != 2) {
            // Problems are collected instead of asserted, so the call still answers and the test
            // reports them at its end.
            log_.problems.push_back("selector");
        }
        std::uint32_t keyCode = 0;
        std::memcpy(&keyCode, in.data(), 4);
        const std::string key = SMCReader::uint32ToString(keyCode);
        const auto it = keys_.find(key);
        const std::uint8_t command = in[42];
        for (std::size_t i = 4; i < in.size(); ++i) {
            // A value request may fill bytes 28 to 36, that is 4 for the size, 4 for the type and
            // 1 for the attributes. Anything else beyond the key code and the command byte must be
            // zero.
            const bool carriesInfo = command == 5 && i >= 28 && i <= 36;
            if (i != 42 && !carriesInfo && in[i] != 0) {
                log_.problems.push_back("non-zero request byte " + std::to_string(i));
            }
        }
        if (command == 9) {
            // Counted before the failure budget is looked at, so a failed call shows in the count
            // as well.
            ++log_.infoCalls;
            if (log_.failInfoCalls > 0) {
                --log_.failInfoCalls;
                return 0xE00002BC;
            }
            if (it != keys_.end()) {
                const std::uint32_t size = static_cast<std::uint32_t>(it->second.bytes.size());
                const std::uint32_t type = typeCode(it->second.type);
                std::memcpy(out.data() + 28, &size, 4);
                std::memcpy(out.data() + 32, &type, 4);
                out[36] = it->second.attributes;
            } else {
                out[40] = 132; // key not found, reported in the result byte only
            }
            return 0;
        }
        if (command == 5) {
            ++log_.valueCalls;
            if (log_.failValueCalls > 0) {
                --log_.failValueCalls;
                return 0xE00002C0;
            }
            if (it != keys_.end()) {
                std::uint32_t size = 0;
                std::uint32_t type = 0;
                std::memcpy(&size, in.data() + 28, 4);
                std::memcpy(&type, in.data() + 32, 4);
                // The reader has to send back exactly what the information reply gave it; a wrong
                // size, type or attribute byte is recorded, yet the value is still returned.
                if (size != it->second.bytes.size() || type != typeCode(it->second.type) ||
                    in[36] != it->second.attributes) {
                    log_.problems.push_back("value request without the key information");
                }
                std::copy(it->second.bytes.begin(), it->second.bytes.end(), out.begin() + 48);
            }
            // An unknown key gets here with the reply block untouched, so the call succeeds
            // without delivering a value.
            return 0;
        }
        log_.problems.push_back("command " + std::to_string(command));
        return 0xE00002C2;
    }

private:
    // Pads with spaces to four characters, so "flt" becomes "flt " and packs to 0x666C7420.
    // Without the padding a three-letter type would pack to 0, as stringToUInt32 does for anything
    // shorter than four bytes.
    static std::uint32_t typeCode(const std::string& type) {
        std::string padded = type;
        padded.resize(4, ' ');
        return SMCReader::stringToUInt32(padded);
    }

    std::map<std::string, Key> keys_;
    Log& log_;
};

SMCReader readerWith(std::map<std::string, FakeSmc::Key> keys, FakeSmc::Log& log) {
    // The table is moved into the factory and copied into each connection it opens, while the log
    // is held by reference.
    return SMCReader([keys = std::move(keys), &log]() -> std::unique_ptr<SmcConnection> {
        return std::make_unique<FakeSmc>(keys, log);
    });
}

TEST(SMCReader, EachOperationReadsItsKey) {
    FakeSmc::Log log;
    // 24.0, 3.25, 2.0 and -1.5 as little-endian floats.
    auto reader = readerWith({{"PSTR", {"flt", {0x00, 0x00, 0xC0, 0x41}}},
                              {"PDBR", {"flt", {0x00, 0x00, 0x50, 0x40}}},
                              {"PU1R", {"flt", {0x00, 0x00, 0x00, 0x40}}},
                              {"PU2R", {"flt", {0x00, 0x00, 0xC0, 0xBF}}}},
                             log);
    // The four keys hold different values, so a method reading the wrong key cannot pass by
    // accident.
    EXPECT_EQ(reader.readSystemTotalPowerWatts(), 24.0);
    EXPECT_EQ(reader.readDisplayPowerWatts(), 3.25);
    EXPECT_EQ(reader.readThunderboltLeftPowerWatts(), 2.0);
    EXPECT_EQ(reader.readThunderboltRightPowerWatts(), -1.5);
    // The streamed message is evaluated only when the expectation fails, and then problems has a
    // first element.
    EXPECT_TRUE(log.problems.empty()) << log.problems.front();
}

TEST(SMCReader, DecodesEveryKnownTypeFromTheReplyBytes) {
    struct Case {
        const char* type;
        std::vector<std::uint8_t> bytes;
        std::optional<double> watts;
    } cases[] = {
        {"flt ", {0x00, 0x00, 0xC0, 0x41}, 24.0},
        {"\tflt", {0x00, 0x00, 0xC0, 0x41}, 24.0},
        {"ui8", {0xC8, 0xFF, 0xFF, 0xFF}, 200.0},
        {"ui16", {0x34, 0x12}, 4660.0},
        {"ui32", {0x00, 0x00, 0x00, 0x01}, 16777216.0},
        {"sp78", {0xFF, 0x80}, -0.5},
        {"fp88", {0x01, 0x80}, 1.5},
        {"fpe2", {0x00, 0x0A}, 2.5},
        {"sp5a", {0xFC, 0x00}, -1.0},
        {"spf0", {0x80, 0x00}, -32768.0},
        {"fp1f", {0x80, 0x00}, 1.0},
        {"fpc4", {0x00, 0x28}, 2.5},
        // A signed integer type, a 64-bit integer type and an unsigned fixed-point type with five
        // fraction bits are not decoded.
        {"si16", {0x01, 0x00}, std::nullopt},
        {"ui64", {0x01, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"fpb5", {0x01, 0x00}, std::nullopt},
        {"ch8*", {'a', 'b', 'c', 'd'}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new reader for each case, because key information is cached and PSTR would otherwise
        // keep the type of the first row.
        FakeSmc::Log log;
        auto reader = readerWith({{"PSTR", {c.type, c.bytes}}}, log);
        EXPECT_EQ(reader.readSystemTotalPowerWatts(), c.watts) << c.type;
    }
}

TEST(SMCReader, FixedPointTableUsesTheFractionBitsOfTheTypeText) {
    const char* types[] = {"fp1f", "fp2e", "fp3d", "fp4c", "fp5b", "fp6a", "fp79", "fp88",
                           "fpa6", "fpc4", "fpe2", "sp1e", "sp2d", "sp3c", "sp4b", "sp5a",
                           "sp69", "sp78", "sp87", "sp96", "spa5", "spb4", "spf0"};
    const std::uint8_t bytes[] = {0xFF, 0x00, 0, 0};
    for (const char* type : types) {
        const std::string t(type);
        // The last character is the number of fraction bits in hex: 8 for sp78, 15 for fp1f.
        const int fractionBits = std::stoi(t.substr(3), nullptr, 16);
        // FF 00 read big-endian is 65280 unsigned and -256 signed, so sp78 gives -256 / 256 = -1.0
        // and fp88 gives 65280 / 256 = 255.0.
        const double raw = t[0] == 's' ? -256.0 : 65280.0;
        EXPECT_EQ(SMCReader::decodeValue(bytes, t, 2),
                  static_cast<float>(std::ldexp(raw, -fractionBits)))
            << type;
    }
}

// Packing ignores bytes after the fourth and gives 0 for shorter text. Unpacking reads the four
// bytes as UTF-8: an ill-formed sequence yields an empty string, while C3 A9 is one valid two-byte
// character.
TEST(SMCReader, KeyCodesPackTheFirstFourBytesBigEndian) {
    EXPECT_EQ(SMCReader::stringToUInt32("PSTR"), 0x50535452u);
    EXPECT_EQ(SMCReader::stringToUInt32("PSTRX"), 0x50535452u);
    EXPECT_EQ(SMCReader::stringToUInt32("PST"), 0u);
    EXPECT_EQ(SMCReader::stringToUInt32(""), 0u);
    EXPECT_EQ(SMCReader::uint32ToString(0x50535452u), "PSTR");
    EXPECT_EQ(SMCReader::uint32ToString(0x666C7420u), "flt ");
    EXPECT_EQ(SMCReader::uint32ToString(0xFF6C7420u), "");
    EXPECT_EQ(SMCReader::uint32ToString(0xC3A97420u), "\u00e9t ");
}

TEST(SMCReader, KeyInformationIsAskedOnceAndRetriedAfterAFailure) {
    FakeSmc::Log log;
    log.failInfoCalls = 1;
    auto reader = readerWith({{"PSTR", {"flt", {0x00, 0x00, 0xC0, 0x41}}}}, log);

    EXPECT_EQ(reader.readSystemTotalPowerWatts(), std::nullopt);
    EXPECT_EQ(log.infoCalls, 1);
    // Without key information there is nothing to build a value request from, so none is sent.
    EXPECT_EQ(log.valueCalls, 0);

    EXPECT_EQ(reader.readSystemTotalPowerWatts(), 24.0);
    EXPECT_EQ(reader.readSystemTotalPowerWatts(), 24.0);
    // Two information calls, the failed one and its retry; the third read used the cache and added
    // just a value call.
    EXPECT_EQ(log.infoCalls, 2);
    EXPECT_EQ(log.valueCalls, 2);

    // A failed value call is absent but keeps the key information.
    log.failValueCalls = 1;
    EXPECT_EQ(reader.readSystemTotalPowerWatts(), std::nullopt);
    EXPECT_EQ(reader.readSystemTotalPowerWatts(), 24.0);
    EXPECT_EQ(log.infoCalls, 2);
    EXPECT_TRUE(log.problems.empty()) << log.problems.front();
}

TEST(SMCReader, UnknownKeyIsCachedAndReadsAsAbsent) {
    FakeSmc::Log log;
    auto reader = readerWith({}, log);
    EXPECT_EQ(reader.readDisplayPowerWatts(), std::nullopt);
    EXPECT_EQ(reader.readDisplayPowerWatts(), std::nullopt);
    // The information call itself succeeded, so its empty answer is cached like any other. The
    // value is still requested on both reads.
    EXPECT_EQ(log.infoCalls, 1);
    EXPECT_EQ(log.valueCalls, 2);
}

TEST(SMCReader, WithoutAConnectionEveryKeyIsAbsent) {
    int opens = 0;
    SMCReader unopened([&]() -> std::unique_ptr<SmcConnection> {
        ++opens;
        return nullptr;
    });
    SMCReader platform; // Linux has no controller driver.
    for (SMCReader* reader : {&unopened, &platform}) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(reader->readDisplayPowerWatts(), std::nullopt);
            EXPECT_EQ(reader->readSystemTotalPowerWatts(), std::nullopt);
            EXPECT_EQ(reader->readThunderboltLeftPowerWatts(), std::nullopt);
            EXPECT_EQ(reader->readThunderboltRightPowerWatts(), std::nullopt);
        }
    }
    // Eight reads on the first reader opened the connection once: a failed open is remembered and
    // not tried again.
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(openSmcConnection(), nullptr);
}

} // namespace
} // namespace voltaro
