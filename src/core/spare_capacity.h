#pragma once

#include <cstddef>
#include <vector>

namespace voltaro {

// Buffers and tables kept from cycle to cycle keep the room of their largest cycle: after a burst
// of processes that is room for thousands of rows. Room of `kept` for `needed` is far beyond it
// when it is more than twice that and a few hundred more.
constexpr bool farBeyond(std::size_t kept, std::size_t needed) {
    return kept > 2 * needed + 256;
}

// A buffer about to hold `needed` elements whose room is far beyond that is emptied and given
// back, so the next fill allocates what it needs.
template <typename T> void releaseSpareCapacity(std::vector<T>& buffer, std::size_t needed) {
    if (farBeyond(buffer.capacity(), needed)) {
        std::vector<T>().swap(buffer);
    }
}

// A buffer that keeps its elements gives back room far beyond them.
template <typename T> void shrinkSpareCapacity(std::vector<T>& buffer) {
    if (farBeyond(buffer.capacity(), buffer.size())) {
        buffer.shrink_to_fit();
    }
}

} // namespace voltaro
