// Frame bytes in memory of their own (malloc), so that a numpy array can take them over
// without a copy.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace rkpy {

class RawBuffer {
  public:
    RawBuffer() = default;
    explicit RawBuffer(size_t capacity) : data_(static_cast<uint8_t *>(std::malloc(capacity))) {
        if (!data_ && capacity) throw std::bad_alloc();
        capacity_ = capacity;
    }
    static RawBuffer copy(const uint8_t *src, size_t n) {
        RawBuffer b(n ? n : 1);
        if (n) std::memcpy(b.data_, src, n);
        b.size_ = n;
        return b;
    }
    RawBuffer(RawBuffer &&o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    RawBuffer &operator=(RawBuffer &&o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }
    RawBuffer(const RawBuffer &) = delete;
    RawBuffer &operator=(const RawBuffer &) = delete;
    ~RawBuffer() { std::free(data_); }

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    // Keeps the first n bytes and gives the rest of the allocation back.
    void shrink_to(size_t n) {
        if (n > capacity_) n = capacity_;
        if (n && n < capacity_) {
            if (void *p = std::realloc(data_, n)) {
                data_ = static_cast<uint8_t *>(p);
                capacity_ = n;
            }
        }
        size_ = n;
    }

  private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace rkpy
