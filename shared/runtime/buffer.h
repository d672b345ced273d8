// A move-only array on 64-byte boundaries (one cache line, one AVX-512
// vector) for the large arrays that vector loops stream through.
#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

// count elements of T; a new buffer is not initialised (its pages are first
// touched by whoever fills them) unless a fill value is given. Moving hands
// the array over; copying is not offered.
template <typename T>
class AlignedBuffer {
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "AlignedBuffer holds plain values only");

public:
    static constexpr std::size_t alignment = 64;

    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t count)
        : values_(count == 0 ? nullptr
                             : static_cast<T*>(::operator new(count * sizeof(T), std::align_val_t(alignment)))),
          count_(count)
    {
    }
    AlignedBuffer(std::size_t count, T value) : AlignedBuffer(count)
    {
        for (std::size_t x = 0; x < count; x++)
            values_[x] = value;
    }
    AlignedBuffer(AlignedBuffer&& other) noexcept
        : values_(std::exchange(other.values_, nullptr)), count_(std::exchange(other.count_, 0))
    {
    }
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept
    {
        if (this != &other) {
            release();
            values_ = std::exchange(other.values_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer() { release(); }

    T* data() { return values_; }
    const T* data() const { return values_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T& operator[](std::size_t x) { return values_[x]; }
    const T& operator[](std::size_t x) const { return values_[x]; }
    T* begin() { return values_; }
    T* end() { return values_ + count_; }
    const T* begin() const { return values_; }
    const T* end() const { return values_ + count_; }

private:
    void release()
    {
        if (values_ != nullptr)
            ::operator delete(values_, std::align_val_t(alignment));
        values_ = nullptr;
        count_ = 0;
    }

    T* values_ = nullptr;
    std::size_t count_ = 0;
};
