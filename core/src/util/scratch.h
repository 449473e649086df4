#pragma once
// Lent memory: byte buffers that go back idle when their use ends and serve the next use, so
// that the memory read into again and again (compressed blocks, posting lists, the indexes an
// open keeps) stays with the process instead of going back to the system and being faulted
// in anew each time.
//
// Buffers come in size classes: SMALLEST bytes doubled up to KEPT_MAX bytes. Each class has
// its own row of idle buffers (util/idle_objects.h), so a request is served by an idle buffer
// of its own class, never a much larger one. A request of at most OWN_MAX bytes (which the
// heap serves well, and which many small readers would otherwise each round up to a class)
// or above KEPT_MAX gets memory of its own, freed when the lease ends. All idle buffers
// together keep at most IDLE_MAX bytes; a buffer that would pass that is freed instead.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace kavori {

// Memory lent from the idle buffers; holds none until the first reserve. Its bytes are never
// zeroed: each use overwrites what it uses. Movable; not thread-safe.
class ScratchLease {
 public:
  static constexpr std::size_t OWN_MAX = std::size_t{4} << 10;
  static constexpr std::size_t SMALLEST = 2 * OWN_MAX;
  static constexpr std::size_t KEPT_MAX = std::size_t{4} << 20;
  static constexpr std::size_t IDLE_MAX = std::size_t{32} << 20;

  ScratchLease() = default;
  ~ScratchLease() { release(); }
  ScratchLease(ScratchLease&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ScratchLease& operator=(ScratchLease&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  // Room for `n` bytes, valid until the next call or the end of the lease. What the buffer
  // held before is not kept when it has to change.
  [[nodiscard]] std::uint8_t* reserve(std::size_t n) {
    return n <= capacity_ ? bytes_ : renew(n, 0);
  }
  // The same, keeping the first `keep` bytes (keep <= what the last call asked for).
  [[nodiscard]] std::uint8_t* grow(std::size_t n, std::size_t keep) {
    return n <= capacity_ ? bytes_ : renew(n, keep);
  }
  [[nodiscard]] std::uint8_t* data() const { return bytes_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  [[gnu::noinline]] std::uint8_t* renew(std::size_t n, std::size_t keep);
  // Gives the buffer back idle (or frees it); the lease then holds none.
  void release();

  std::uint8_t* bytes_ = nullptr;  // owned: new std::uint8_t[capacity_]
  // A class size; at most OWN_MAX or above KEPT_MAX for memory of its own.
  std::size_t capacity_ = 0;
};

// A growable array of trivially copyable values in lent memory: what std::vector does for
// the few operations below, its memory going back idle when the array goes.
template <class T>
class ScratchVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  ScratchVector() = default;
  ScratchVector(ScratchVector&& other) noexcept
      : lease_(std::move(other.lease_)), size_(std::exchange(other.size_, 0)) {}
  ScratchVector& operator=(ScratchVector&& other) noexcept {
    lease_ = std::move(other.lease_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // Room for `n` values in all.
  void reserve(std::size_t n) {
    if (n > capacity()) (void)lease_.grow(n * sizeof(T), size_ * sizeof(T));
  }
  void push_back(const T& value) {
    if (size_ == capacity()) reserve(size_ < 8 ? 8 : 2 * size_);
    std::memcpy(lease_.data() + size_ * sizeof(T), &value, sizeof(T));
    ++size_;
  }
  // Appends `n` values left unset (for the caller to write) and returns the first of them.
  T* extend(std::size_t n) {
    if (capacity() - size_ < n) reserve(size_ + n < 2 * size_ ? 2 * size_ : size_ + n);
    T* out = data() + size_;
    size_ += n;
    return out;
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const { return lease_.capacity() / sizeof(T); }
  [[nodiscard]] T* data() { return reinterpret_cast<T*>(lease_.data()); }
  [[nodiscard]] const T* data() const { return reinterpret_cast<const T*>(lease_.data()); }
  [[nodiscard]] T& operator[](std::size_t i) { return data()[i]; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return data()[i]; }
  [[nodiscard]] const T& back() const { return data()[size_ - 1]; }
  [[nodiscard]] const T* begin() const { return data(); }
  [[nodiscard]] const T* end() const { return data() + size_; }

 private:
  ScratchLease lease_;
  std::size_t size_ = 0;
};

}  // namespace kavori
