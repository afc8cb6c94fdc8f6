#pragma once

// The memory the aggregation's periods keep their rows in, apart from the program's heap.
//
// The periods keep a row for every program that ran in the last week, and a burst of thousands of
// processes makes thousands of such rows in the same seconds as the burst's own short-lived
// memory. In one heap the rows that stay pin the pages around them once the rest is freed: the
// heap neither shrinks nor finds free room quickly again. Kept apart, the rows pack densely and
// are reused as rows come and go, and the heap gives back what the burst freed.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace voltaro {

// Blocks of a few sizes carved from slabs of whole pages; a freed block waits for the next of its
// size. Rows come and go in the same few sizes, so the slabs stay full; slabs left empty (the rows
// of a burst have left every period) go back to the system. Larger blocks (tables' slots) come
// from the C library. Thread-safe; the slabs go when the pool does.
class SlabMemory final : public std::pmr::memory_resource {
public:
    static constexpr std::size_t kGranule = 16;
    static constexpr std::size_t kLargestBlock = 512;
    static constexpr std::size_t kSlabBytes = 256 * 1024;
    // Empty slabs are given back once this many are.
    static constexpr std::size_t kEmptySlabsKept = 1;

    SlabMemory() = default;
    SlabMemory(const SlabMemory&) = delete;
    SlabMemory& operator=(const SlabMemory&) = delete;
    ~SlabMemory() override;

    // The slabs taken from the system and not given back.
    std::size_t slabCount() const;

private:
    struct FreeBlock {
        FreeBlock* next;
    };
    // At the start of each slab.
    struct SlabHeader {
        std::size_t liveBlocks;
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }
    void newSlab();
    // Takes the free blocks of empty slabs out of the lists and gives the slabs back.
    void giveBackEmptySlabs();
    static SlabHeader* slabOf(const void* block);

    mutable std::mutex mutex_;
    std::array<FreeBlock*, kLargestBlock / kGranule + 1> free_{};
    char* slab_ = nullptr;
    char* slabNext_ = nullptr;
    std::size_t slabLeft_ = 0;
    std::vector<void*> slabs_;
    std::size_t emptySlabs_ = 0;
};

// The one pool of the periods' rows, for the program's life (the C library's heap in builds with
// the address checker, which sees each block only when it comes from there).
std::pmr::memory_resource& aggregationMemory();

// Allocates from aggregationMemory(); every one is equal to every other.
template <typename T> struct AggregationAllocator {
    using value_type = T;

    AggregationAllocator() = default;
    template <typename U> AggregationAllocator(const AggregationAllocator<U>&) noexcept {} // NOLINT

    T* allocate(std::size_t n) {
        return static_cast<T*>(aggregationMemory().allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        aggregationMemory().deallocate(p, n * sizeof(T), alignof(T));
    }

    template <typename U>
    friend bool operator==(const AggregationAllocator&, const AggregationAllocator<U>&) noexcept {
        return true;
    }
};

using AggregationString =
    std::basic_string<char, std::char_traits<char>, AggregationAllocator<char>>;

// The count of a block's holders, kept in the block: a week of buckets holds a pointer to the
// same row or identity tens of thousands of times, and a count beside each pointer would double
// what the bucket's entry costs. A copy of the block starts with no holder but its maker;
// the count takes no part in comparing blocks.
class HeldCount {
public:
    HeldCount() = default;
    HeldCount(const HeldCount&) noexcept {}
    HeldCount& operator=(const HeldCount&) noexcept { return *this; }
    friend bool operator==(const HeldCount&, const HeldCount&) noexcept { return true; }

private:
    template <typename T> friend class Held;
    mutable std::atomic<std::uint32_t> holders_{1};
};

// A holder of a block made by `T::make` (whose count the first holder adopts); the last one
// lets `T::destroy` give it back. Thread-safe as a shared_ptr is: holders of one block may come
// and go on any thread.
template <typename T> class Held {
public:
    Held() = default;
    // Adopts the block's first holder.
    static Held adopt(const T* block) {
        Held held;
        held.block_ = block;
        return held;
    }
    Held(const Held& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) {
            block_->holders_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    Held(Held&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Held& operator=(Held other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~Held() { reset(); }

    void reset() noexcept {
        if (block_ != nullptr && block_->holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            T::destroy(block_);
        }
        block_ = nullptr;
    }
    const T* get() const noexcept { return block_; }
    const T& operator*() const noexcept { return *block_; }
    const T* operator->() const noexcept { return block_; }
    explicit operator bool() const noexcept { return block_ != nullptr; }
    std::uint32_t holderCount() const noexcept {
        return block_ == nullptr ? 0 : block_->holders_.load(std::memory_order_acquire);
    }
    friend bool operator==(const Held& a, const Held& b) noexcept { return a.block_ == b.block_; }

private:
    const T* block_ = nullptr;
};

} // namespace voltaro
