// Frame and image memory of its own (malloc), which numpy arrays take over without a copy, and
// the pool that recycles it.
//
// A camera's frames and images come from its pools: when the last owner of a buffer lets go (a
// Frame, a numpy array), the buffer goes back to its pool, so that the next frame lands in
// pages that are already mapped. A fresh 600 KB buffer costs some 150 page faults, more than
// copying the frame into it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace rkpy {

class BufferPool;

class RawBuffer {
  public:
    RawBuffer() = default;
    explicit RawBuffer(size_t capacity) : RawBuffer(alloc(capacity), capacity, nullptr) {}
    static RawBuffer copy(const uint8_t *src, size_t n) {
        RawBuffer b(n ? n : 1);
        if (n) std::memcpy(b.data_, src, n);
        b.size_ = n;
        return b;
    }
    RawBuffer(RawBuffer &&o) noexcept
        : data_(o.data_), size_(o.size_), capacity_(o.capacity_), pool_(std::move(o.pool_)) {
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    RawBuffer &operator=(RawBuffer &&o) noexcept {
        if (this != &o) {
            release();
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            pool_ = std::move(o.pool_);
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }
    RawBuffer(const RawBuffer &) = delete;
    RawBuffer &operator=(const RawBuffer &) = delete;
    ~RawBuffer() { release(); }

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    // Keeps the first n bytes as the content; the allocation stays for the pool.
    void set_size(size_t n) { size_ = n < capacity_ ? n : capacity_; }

  private:
    friend class BufferPool;
    RawBuffer(uint8_t *data, size_t capacity, std::shared_ptr<BufferPool> pool)
        : data_(data), capacity_(capacity), pool_(std::move(pool)) {}
    static uint8_t *alloc(size_t capacity) {
        auto *p = static_cast<uint8_t *>(std::malloc(capacity ? capacity : 1));
        if (!p) throw std::bad_alloc();
        return p;
    }
    void release();

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    std::shared_ptr<BufferPool> pool_;
};

// Buffers kept for reuse, by size: an application that keeps a batch of frames and then lets
// them go gets the same pages for the next batch, and a frame of another size (one the driver
// then refuses, say) neither evicts the kept buffers nor maps new memory for the next frame.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
  public:
    static std::shared_ptr<BufferPool> make() {
        return std::shared_ptr<BufferPool>(new BufferPool);
    }
    ~BufferPool() {
        for (const Kept &k : free_) std::free(k.data);
    }
    BufferPool(const BufferPool &) = delete;
    BufferPool &operator=(const BufferPool &) = delete;

    RawBuffer take(size_t capacity) {
        uint8_t *p = nullptr;
        {
            std::lock_guard<std::mutex> lk(mu_);
            for (size_t i = free_.size(); i-- > 0;) {
                if (free_[i].capacity != capacity) continue;
                p = free_[i].data;
                free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (!p) p = RawBuffer::alloc(capacity);
        return RawBuffer(p, capacity, shared_from_this());
    }

    void give(uint8_t *p, size_t capacity) {
        uint8_t *drop = p;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (free_.size() < kKept) {
                free_.push_back({p, capacity});
                return;
            }
            // Full: the oldest goes, the newest (warm in the cache) stays.
            drop = free_.front().data;
            free_.erase(free_.begin());
            free_.push_back({p, capacity});
        }
        std::free(drop);
    }

    size_t kept() {
        std::lock_guard<std::mutex> lk(mu_);
        return free_.size();
    }

  private:
    BufferPool() = default;
    // Buffers kept at most: a batch of frames as large as the library's default frame buffer
    // (20) with both images, and room to spare.
    static constexpr size_t kKept = 64;
    struct Kept {
        uint8_t *data;
        size_t capacity;
    };
    std::mutex mu_;
    std::vector<Kept> free_;  // oldest first
};

inline void RawBuffer::release() {
    if (!data_) return;
    if (pool_)
        pool_->give(data_, capacity_);
    else
        std::free(data_);
    data_ = nullptr;
    pool_.reset();
}

}  // namespace rkpy
