#pragma once

#include "platform/smc_connection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace voltaro {

// Display power from the "PDBR" key, in watts; absent when it cannot be read.
class SMCDisplayPowerReading {
public:
    virtual ~SMCDisplayPowerReading() = default;
    virtual std::optional<double> readDisplayPowerWatts() = 0;
};

// Total system power from the "PSTR" key, in watts.
class SMCTotalPowerReading {
public:
    virtual ~SMCTotalPowerReading() = default;
    virtual std::optional<double> readSystemTotalPowerWatts() = 0;
};

// Power of the left ("PU1R") and right ("PU2R") Thunderbolt ports, in watts.
class SMCUSBPowerReading {
public:
    virtual ~SMCUSBPowerReading() = default;
    virtual std::optional<double> readThunderboltLeftPowerWatts() = 0;
    virtual std::optional<double> readThunderboltRightPowerWatts() = 0;
};

// Reads power keys of the system management controller through one driver connection, opened
// once at construction and never retried. Values are passed on unchecked; the callers decide what
// a negative or zero value means.
class SMCReader final : public SMCDisplayPowerReading,
                        public SMCTotalPowerReading,
                        public SMCUSBPowerReading {
public:
    using ConnectionOpener = std::function<std::unique_ptr<SmcConnection>()>;

    // Connects through the platform's driver (none on Linux: every read is absent).
    SMCReader();
    // Connects through the given opener; for tests and other drivers.
    explicit SMCReader(const ConnectionOpener& open);
    ~SMCReader() override;
    SMCReader(const SMCReader&) = delete;
    SMCReader& operator=(const SMCReader&) = delete;

    std::optional<double> readDisplayPowerWatts() override;
    std::optional<double> readSystemTotalPowerWatts() override;
    std::optional<double> readThunderboltLeftPowerWatts() override;
    std::optional<double> readThunderboltRightPowerWatts() override;

    // The first four bytes of a key's UTF-8 text, big-endian; 0 for a shorter text.
    static std::uint32_t stringToUInt32(std::string_view key);
    // The reverse: four bytes from the most significant down, or "" when they are not UTF-8.
    static std::string uint32ToString(std::uint32_t code);
    // Decodes value bytes by their type text (spaces and tabs around it ignored); absent for a
    // type this reader does not know. Only the first four bytes are looked at.
    static std::optional<float> decodeValue(std::span<const std::uint8_t> bytes,
                                            std::string_view dataType, std::uint32_t dataSize);

private:
    struct SMCKeyInfoData {
        std::uint32_t dataSize = 0;
        std::uint32_t dataType = 0;
        std::uint8_t dataAttributes = 0;
    };

    void connect(const ConnectionOpener& open);
    std::optional<float> readFloatKey(std::string_view key);
    std::optional<SMCKeyInfoData> getKeyInfo(std::uint32_t keyCode);
    static std::optional<float> decodeFixedPoint(std::span<const std::uint8_t> bytes,
                                                 std::string_view typeStr);

    std::mutex lock_;
    std::unique_ptr<SmcConnection> connection_;
    bool isConnected_ = false;
    std::unordered_map<std::uint32_t, SMCKeyInfoData> keyInfoCache_;
};

} // namespace voltaro
