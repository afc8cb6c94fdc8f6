/*
 * Gives callers a null connection, which they must check before use.
 */
#include "platform/smc_connection.h"

namespace voltaro {

std::unique_ptr<SmcConnection> openSmcConnection() {
    return nullptr;
}

} // namespace voltaro
