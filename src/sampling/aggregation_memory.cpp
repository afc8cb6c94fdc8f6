#include "sampling/aggregation_memory.h"

#include <algorithm>
#include <new>
#include <sys/mman.h>

namespace voltaro {
namespace {

std::size_t sizeClass(std::size_t bytes) {
    return bytes == 0 ? 1 : (bytes + SlabMemory::kGranule - 1) / SlabMemory::kGranule;
}

bool fromLibrary(std::size_t bytes, std::size_t alignment) {
    return bytes > SlabMemory::kLargestBlock || alignment > SlabMemory::kGranule;
}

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

void SlabMemory::newSlab() {
    void* slab =
        ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slab == MAP_FAILED) {
        throw std::bad_alloc();
    }
    slabs_.push_back(slab);
    // What is left of the last slab serves smaller blocks later.
    while (slabLeft_ >= kGranule) {
        const std::size_t rest = std::min(slabLeft_, kLargestBlock) / kGranule;
        auto* block = reinterpret_cast<FreeBlock*>(slabNext_);
        block->next = free_[rest];
        free_[rest] = block;
        slabNext_ += rest * kGranule;
        slabLeft_ -= rest * kGranule;
    }
    slabNext_ = static_cast<char*>(slab);
    slabLeft_ = kSlabBytes;
}

void* SlabMemory::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (fromLibrary(bytes, alignment)) {
        return ::operator new(bytes, std::align_val_t(alignment));
    }
    const std::size_t c = sizeClass(bytes);
    std::lock_guard lock(mutex_);
    if (FreeBlock* block = free_[c]; block != nullptr) {
        free_[c] = block->next;
        return block;
    }
    const std::size_t size = c * kGranule;
    if (slabLeft_ < size) {
        newSlab();
    }
    void* block = slabNext_;
    slabNext_ += size;
    slabLeft_ -= size;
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
