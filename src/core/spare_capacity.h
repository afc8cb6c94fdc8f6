#pragma once

#include <cstddef>
#include <vector>

namespace voltaro {

// Buffers kept from cycle to cycle keep the room of their largest cycle: after a burst of
// processes that is room for thousands of rows. A buffer about to hold `needed` elements whose
// room is far beyond that is emptied and given back, so the next fill allocates what it needs.
template <typename T> void releaseSpareCapacity(std::vector<T>& buffer, std::size_t needed) {
    if (buffer.capacity() > 2 * needed + 256) {
        std::vector<T>().swap(buffer);
    }
}

} // namespace voltaro
