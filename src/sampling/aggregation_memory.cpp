/*
 * Serves small requests with blocks cut in turn from the current slab, and keeps freed blocks in
 * one list per size. An allocation tries its list first, then the current slab, and maps a new
 * slab when neither can serve. A live-block count at the start of each slab shows deallocation
 * which slabs can be unmapped. One mutex guards the lists, slabs and counts.
 */
#include "sampling/aggregation_memory.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace voltaro {
namespace {

// The size in granules, which is also the index into free_: 17 bytes give 2, 512 give 32. Zero
// bytes give 1, so the block can still hold a link once freed.
std::size_t sizeClass(std::size_t bytes) {
    return bytes == 0 ? 1 : (bytes + SlabMemory::kGranule - 1) / SlabMemory::kGranule;
}

// Allocation and deallocation both ask this and no block records the answer, so a block must be
// freed with the size and alignment it was allocated with.
bool fromLibrary(std::size_t bytes, std::size_t alignment) {
    return bytes > SlabMemory::kLargestBlock || alignment > SlabMemory::kGranule;
}

// The header's room, kept a whole granule so that the blocks after it stay aligned.
constexpr std::size_t kHeaderBytes = SlabMemory::kGranule;

} // namespace

SlabMemory::~SlabMemory() {
    for (void* slab : slabs_) {
        ::munmap(slab, kSlabBytes);
    }
}

std::size_t SlabMemory::slabCount() const {
    std::lock_guard lock(mutex_);
    return slabs_.size();
}

SlabMemory::SlabHeader* SlabMemory::slabOf(const void* block) {
    // Slabs start at a multiple of their size.
    return reinterpret_cast<SlabHeader*>(reinterpret_cast<std::uintptr_t>(block) &
                                         ~(std::uintptr_t{kSlabBytes} - 1));
}

void SlabMemory::newSlab() {
    // Twice the size, cut to a slab at a multiple of its size.
    void* mapped =
        ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    // With start at 0x50000, aligned is 0x80000: 0x30000 bytes are cut off in front and 0x10000
    // behind, leaving 0x40000.
    const std::uintptr_t aligned = (start + kSlabBytes - 1) & ~(std::uintptr_t{kSlabBytes} - 1);
    if (aligned > start) {
        ::munmap(mapped, aligned - start);
    }
    if (const std::uintptr_t end = aligned + kSlabBytes; end < start + 2 * kSlabBytes) {
        ::munmap(reinterpret_cast<void*>(end), start + 2 * kSlabBytes - end);
    }
    auto* slab = reinterpret_cast<char*>(aligned);
    slabs_.push_back(slab);
    // What is left of the last slab serves smaller blocks later.
    while (slabLeft_ >= kGranule) {
        // With 48 bytes left, this makes one block for list 3.
        const std::size_t rest = std::min(slabLeft_, kLargestBlock) / kGranule;
        auto* block = reinterpret_cast<FreeBlock*>(slabNext_);
        block->next = free_[rest];
        free_[rest] = block;
        slabNext_ += rest * kGranule;
        slabLeft_ -= rest * kGranule;
    }
    // emptySlabs_ leaves out the current slab, so one without live blocks is counted here, as it
    // stops being current.
    if (slab_ != nullptr && reinterpret_cast<SlabHeader*>(slab_)->liveBlocks == 0) {
        ++emptySlabs_;
    }
    reinterpret_cast<SlabHeader*>(slab)->liveBlocks = 0;
    slab_ = slab;
    slabNext_ = slab + kHeaderBytes;
    slabLeft_ = kSlabBytes - kHeaderBytes;
}

void SlabMemory::giveBackEmptySlabs() {
    const auto empty = [&](const void* block) {
        const SlabHeader* slab = slabOf(block);
        // The current slab stays even when empty, because slabNext_ points into it.
        return slab->liveBlocks == 0 && reinterpret_cast<const char*>(slab) != slab_;
    };
    // The links lie inside the free blocks, so they are taken out while the slabs are still
    // mapped; one left behind would lead into unmapped memory.
    for (auto& head : free_) {
        FreeBlock** link = &head;
        while (*link != nullptr) {
            if (empty(*link)) {
                *link = (*link)->next;
            } else {
                link = &(*link)->next;
            }
        }
    }
    std::erase_if(slabs_, [&](void* slab) {
        if (!empty(slab)) {
            return false;
        }
        ::munmap(slab, kSlabBytes);
        return true;
    });
    emptySlabs_ = 0;
}

void* SlabMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (fromLibrary(bytes, alignment)) {
        return ::operator new(bytes, std::align_val_t(alignment));
    }
    const std::size_t c = sizeClass(bytes);
    std::lock_guard lock(mutex_);
    void* block = free_[c];
    if (block != nullptr) {
        free_[c] = free_[c]->next;
    } else {
        const std::size_t size = c * kGranule;
        if (slabLeft_ < size) {
            newSlab();
        }
        block = slabNext_;
        slabNext_ += size;
        slabLeft_ -= size;
    }
    SlabHeader* slab = slabOf(block);
    // A count rising from zero outside the current slab means that slab had been counted as empty.
    if (slab->liveBlocks++ == 0 && reinterpret_cast<char*>(slab) != slab_ && emptySlabs_ > 0) {
        --emptySlabs_;
    }
    return block;
}

void SlabMemory::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
    if (fromLibrary(bytes, alignment)) {
        ::operator delete(p, bytes, std::align_val_t(alignment));
        return;
    }
    auto* block = static_cast<FreeBlock*>(p);
    const std::size_t c = sizeClass(bytes);
    std::lock_guard lock(mutex_);
    block->next = free_[c];
    free_[c] = block;
    SlabHeader* slab = slabOf(block);
    // With kEmptySlabsKept at 1, a single empty slab stays mapped for reuse; a second one emptied
    // here has both unmapped.
    if (--slab->liveBlocks == 0 && reinterpret_cast<char*>(slab) != slab_ &&
        ++emptySlabs_ > kEmptySlabsKept) {
        giveBackEmptySlabs();
    }
}

std::pmr::memory_resource& aggregationMemory() {
#if defined(__SANITIZE_ADDRESS__)
    return *std::pmr::new_delete_resource();
#else
    // Never destroyed: rows may be let go of by objects destroyed at exit in any order.
    static auto* const pool = new SlabMemory;
    return *pool;
#endif
}

} // namespace voltaro
