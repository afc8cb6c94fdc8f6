/*
 * Turns a four-character key into a number in watts by two driver calls over one shared
 * connection: the first asks for the key's size, type and attributes, the second for its value
 * bytes. The public power getters differ just in the key they hand to readFloatKey, which holds
 * the lock through both calls and through the cache lookup. The type from the first reply then
 * selects how the bytes are decoded. A missing connection, a failed call or an unknown type gives
 * an absent value, not an error.
 */
#include "collectors/smc_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace voltaro {
namespace {

// Byte positions inside the parameter block. Requests and replies share this layout, so getKeyInfo
// reads the size, type and attributes from the same places where readFloatKey later writes them.
constexpr std::size_t kKeyOffset = 0;
constexpr std::size_t kDataSizeOffset = 28;
constexpr std::size_t kDataTypeOffset = 32;
constexpr std::size_t kDataAttributesOffset = 36;
constexpr std::size_t kCommandOffset = 42;
constexpr std::size_t kValueBytesOffset = 48;
constexpr std::size_t kValueBytesCount = 32;

constexpr std::uint8_t kCommandReadKeyInfo = 9;
constexpr std::uint8_t kCommandReadBytes = 5;

// Copies in the host's byte order, and by memcpy because the offset need not be aligned for a
// 32-bit access. The caller keeps offset plus four within the block.
void putUInt32(SmcParamBlock& block, std::size_t offset, std::uint32_t value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
}

std::uint32_t getUInt32(const SmcParamBlock& block, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, block.data() + offset, sizeof value);
    return value;
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool isValidUtf8(std::string_view text) {
    // Each pass consumes one whole character. For example, E2 82 AC has a three-byte lead, and its
    // payload bits add up to 0x20AC, which is in range.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the loop below, which would otherwise read past the end of a text cut off
        // inside a character.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by sequence length; slots 0 and 1 are never used, as single bytes are handled
        // above. C0 80 decodes to 0, below the 0x80 a two-byte form must reach, so it is rejected
        // as overlong.
        constexpr std::array<std::uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
        if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Describes a 16-bit fixed-point type: the raw integer, read as two's complement when isSigned is
// set, is divided by the divisor. The name is matched exactly, after decodeValue has trimmed the
// type text.
struct FixedPointType {
    std::string_view name;
    float divisor;
    bool isSigned;
};

// The divisor is 2 to the number of fraction bits, the type text's last hexadecimal digit.
constexpr std::array<FixedPointType, 23> kFixedPointTypes{{
    {"fp1f", 32768.0f, false}, {"fp2e", 16384.0f, false}, {"fp3d", 8192.0f, false},
    {"fp4c", 4096.0f, false},  {"fp5b", 2048.0f, false},  {"fp6a", 1024.0f, false},
    {"fp79", 512.0f, false},   {"fp88", 256.0f, false},   {"fpa6", 64.0f, false},
    {"fpc4", 16.0f, false},    {"fpe2", 4.0f, false},     {"sp1e", 16384.0f, true},
    {"sp2d", 8192.0f, true},   {"sp3c", 4096.0f, true},   {"sp4b", 2048.0f, true},
    {"sp5a", 1024.0f, true},   {"sp69", 512.0f, true},    {"sp78", 256.0f, true},
    {"sp87", 128.0f, true},    {"sp96", 64.0f, true},     {"spa5", 32.0f, true},
    {"spb4", 16.0f, true},     {"spf0", 1.0f, true},
}};

std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Widens the bytes to unsigned before shifting, so a high byte of 0x80 or more never passes
// through a signed int. The caller guarantees four bytes.
std::uint32_t littleEndian32(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

} // namespace

SMCReader::SMCReader() : SMCReader(ConnectionOpener(openSmcConnection)) {}

SMCReader::SMCReader(const ConnectionOpener& open) {
    connect(open);
}

SMCReader::~SMCReader() {
    std::lock_guard guard(lock_);
    connection_.reset();
    isConnected_ = false;
}

void SMCReader::connect(const ConnectionOpener& open) {
    std::lock_guard guard(lock_);
    if (isConnected_) {
        return;
    }
    // An empty opener is treated like one that returns null, since calling an empty std::function
    // would throw. Either way isConnected_ stays false and reads return absent.
    auto connection = open ? open() : nullptr;
    if (connection) {
        connection_ = std::move(connection);
        isConnected_ = true;
    }
}

std::optional<double> SMCReader::readDisplayPowerWatts() {
    return readFloatKey("PDBR");
}

std::optional<double> SMCReader::readSystemTotalPowerWatts() {
    return readFloatKey("PSTR");
}

std::optional<double> SMCReader::readThunderboltLeftPowerWatts() {
    return readFloatKey("PU1R");
}

std::optional<double> SMCReader::readThunderboltRightPowerWatts() {
    return readFloatKey("PU2R");
}

// Holds the lock across both driver calls, because getKeyInfo touches the connection and the cache
// without locking by itself.
std::optional<float> SMCReader::readFloatKey(std::string_view key) {
    std::lock_guard guard(lock_);
    if (!isConnected_) {
        return std::nullopt;
    }
    const std::uint32_t keyCode = stringToUInt32(key);
    const auto info = getKeyInfo(keyCode);
    if (!info) {
        return std::nullopt;
    }
    SmcParamBlock request{};
    putUInt32(request, kKeyOffset, keyCode);
    // The second request repeats what the key information call reported, so the order of the two
    // calls cannot be swapped.
    putUInt32(request, kDataSizeOffset, info->dataSize);
    putUInt32(request, kDataTypeOffset, info->dataType);
    request[kDataAttributesOffset] = info->dataAttributes;
    request[kCommandOffset] = kCommandReadBytes;
    SmcParamBlock reply{};
    if (connection_->callStructMethod(SmcConnection::kStructMethodSelector, request, reply) != 0) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> bytes(reply.data() + kValueBytesOffset, kValueBytesCount);
    return decodeValue(bytes, uint32ToString(info->dataType), info->dataSize);
}

// Must be called with lock_ held and a live connection. A success is kept for the reader's
// lifetime, so later reads of that key cost one driver call; a failure is not stored, and the next
// read asks again.
std::optional<SMCReader::SMCKeyInfoData> SMCReader::getKeyInfo(std::uint32_t keyCode) {
    if (const auto cached = keyInfoCache_.find(keyCode); cached != keyInfoCache_.end()) {
        return cached->second;
    }
    SmcParamBlock request{};
    putUInt32(request, kKeyOffset, keyCode);
    request[kCommandOffset] = kCommandReadKeyInfo;
    SmcParamBlock reply{};
    if (connection_->callStructMethod(SmcConnection::kStructMethodSelector, request, reply) != 0) {
        return std::nullopt;
    }
    const SMCKeyInfoData info{getUInt32(reply, kDataSizeOffset), getUInt32(reply, kDataTypeOffset),
                              reply[kDataAttributesOffset]};
    keyInfoCache_.emplace(keyCode, info);
    return info;
}

std::uint32_t SMCReader::stringToUInt32(std::string_view key) {
    if (key.size() < 4) {
        return 0;
    }
    // The first character ends up in the top byte: "PSTR" becomes 0x50535452.
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        code = (code << 8) | static_cast<unsigned char>(key[i]);
    }
    return code;
}

std::string SMCReader::uint32ToString(std::uint32_t code) {
    std::string text(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
        text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    }
    return isValidUtf8(text) ? text : std::string();
}

std::optional<float> SMCReader::decodeValue(std::span<const std::uint8_t> bytes,
                                            std::string_view dataType, std::uint32_t /*dataSize*/) {
    // Guards the fixed indexes used below, up to bytes[3], whatever the type.
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    // Type codes are always four characters, so shorter names arrive padded; "flt " has to match
    // "flt".
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!dataType.empty() && isBlank(dataType.front())) {
        dataType.remove_prefix(1);
    }
    while (!dataType.empty() && isBlank(dataType.back())) {
        dataType.remove_suffix(1);
    }
    if (dataType == "flt") {
        return std::bit_cast<float>(littleEndian32(bytes));
    }
    if (dataType == "ui8") {
        return static_cast<float>(bytes[0]);
    }
    // Low byte first, unlike the fixed-point types: bytes 01 02 give 513.
    if (dataType == "ui16") {
        return static_cast<float>(bytes[0] | (bytes[1] << 8));
    }
    if (dataType == "ui32") {
        return static_cast<float>(littleEndian32(bytes));
    }
    // This type and the next two are also in the fixed-point table with the same divisors, but are
    // answered here first, so a change must be made in both places. Bytes FF 80 are -128 as
    // signed, giving -0.5.
    if (dataType == "sp78") {
        return static_cast<float>(static_cast<std::int16_t>(bigEndian16(bytes))) / 256.0f;
    }
    if (dataType == "fpe2") {
        return static_cast<float>(bigEndian16(bytes)) / 4.0f;
    }
    if (dataType == "fp88") {
        return static_cast<float>(bigEndian16(bytes)) / 256.0f;
    }
    return decodeFixedPoint(bytes, dataType);
}

std::optional<float> SMCReader::decodeFixedPoint(std::span<const std::uint8_t> bytes,
                                                 std::string_view typeStr) {
    const auto type = std::find_if(kFixedPointTypes.begin(), kFixedPointTypes.end(),
                                   [&](const FixedPointType& t) { return t.name == typeStr; });
    if (type == kFixedPointTypes.end()) {
        return std::nullopt;
    }
    // The value is taken high byte first. For "sp96", bytes 01 20 are 288, and 288 / 64 gives 4.5.
    const std::uint16_t raw = bigEndian16(bytes);
    const float value = type->isSigned ? static_cast<float>(static_cast<std::int16_t>(raw))
                                       : static_cast<float>(raw);
    return value / type->divisor;
}

} // namespace voltaro
