#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace voltaro {

// The 80-byte parameter block that every call to the system management controller's driver takes
// and returns; integers are in the machine's byte order.
using SmcParamBlock = std::array<std::uint8_t, 80>;

// An open connection to the system management controller's driver.
class SmcConnection {
public:
    static constexpr std::uint32_t kStructMethodSelector = 2;

    virtual ~SmcConnection() = default;
    // One driver call: the selector, the request block and the reply block to fill. Returns 0 on
    // success and a driver error code otherwise.
    virtual int callStructMethod(std::uint32_t selector, const SmcParamBlock& input,
                                 SmcParamBlock& output) = 0;
};

// Opens a connection to the controller's driver; Linux has none, so this returns null.
std::unique_ptr<SmcConnection> openSmcConnection();

} // namespace voltaro
