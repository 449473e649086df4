#include "util/scratch.h"

#include <array>
#include <atomic>
#include <bit>

#include "util/idle_objects.h"

namespace kavori {
namespace {

struct DeleteBytes {
  void operator()(std::uint8_t* bytes) const { delete[] bytes; }
};

constexpr std::size_t NUM_CLASSES =
    static_cast<std::size_t>(std::countr_zero(ScratchLease::KEPT_MAX / ScratchLease::SMALLEST)) + 1;

// Row c keeps idle buffers of SMALLEST << c bytes.
constinit std::array<IdleObjects<std::uint8_t, DeleteBytes>, NUM_CLASSES> idle_buffers;
// The bytes of the buffers idle in idle_buffers (counted before a buffer is put there and
// after it is taken, so never below what is idle).
constinit std::atomic<std::size_t> idle_bytes{0};

// The class of a request of n bytes, OWN_MAX < n <= KEPT_MAX.
std::size_t class_of(std::size_t n) {
  return static_cast<std::size_t>(std::bit_width((n - 1) / ScratchLease::SMALLEST));
}

bool is_class_size(std::size_t capacity) {
  return capacity > ScratchLease::OWN_MAX && capacity <= ScratchLease::KEPT_MAX;
}

}  // namespace

std::uint8_t* ScratchLease::renew(std::size_t n, std::size_t keep) {
  std::uint8_t* bytes = nullptr;
  std::size_t capacity = n;
  if (is_class_size(n)) {
    const std::size_t c = class_of(n);
    capacity = SMALLEST << c;
    bytes = idle_buffers[c].take().release();
    if (bytes != nullptr) idle_bytes.fetch_sub(capacity, std::memory_order_relaxed);
  }
  // new[] of bytes leaves them unset.
  if (bytes == nullptr) bytes = new std::uint8_t[capacity];
  if (keep != 0) std::memcpy(bytes, bytes_, keep);
  release();
  bytes_ = bytes;
  capacity_ = capacity;
  return bytes_;
}

void ScratchLease::release() {
  std::unique_ptr<std::uint8_t, DeleteBytes> bytes(std::exchange(bytes_, nullptr));
  const std::size_t capacity = std::exchange(capacity_, 0);
  if (!bytes || !is_class_size(capacity)) return;
  if (idle_bytes.fetch_add(capacity, std::memory_order_relaxed) + capacity > IDLE_MAX ||
      !idle_buffers[class_of(capacity)].give_back(std::move(bytes))) {
    idle_bytes.fetch_sub(capacity, std::memory_order_relaxed);  // freed instead
  }
}

}  // namespace kavori
