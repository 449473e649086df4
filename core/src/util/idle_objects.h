#pragma once
// IdleObjects: objects that are costly to make and used by one thread at a time (scratch
// buffers, decompression contexts, stemmers), kept idle between uses. A use takes one (or
// makes one when none is idle) and gives it back after; no thread owns one.
//
// Not thread_local objects: a thread_local object that owns memory is freed when its thread
// ends, and with mingw-w64 (emulated TLS) the destructors of thread_local objects run after
// the thread's TLS block is freed, so they free memory through freed memory. Nor objects
// destroyed at exit: a thread the library never joins may still be using one after `main`
// returns.
//
// A row of IDLE_SLOTS slots, each one atomic pointer on a cache line of its own. Every thread
// is given a home slot on its first use, in turn (the same home in every row); take()
// empties the thread's home slot, or else the next full slot, give_back() fills the home
// slot, or else the next empty one, or else deletes the object. So a thread mostly meets only
// its own slot: two atomic exchanges a use, no lock; a thread that holds several objects at
// once finds them again in the slots after its home. A row keeps at most IDLE_SLOTS objects.
//
// Lifetime: a row is trivially destructible and constant-initialised, meant to be a
// namespace-scope `constinit` object; nothing of it is destroyed at exit, and the objects
// idle in it at exit are never freed (they stay reachable from the row).

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace kavori {

inline constexpr std::size_t IDLE_SLOTS = 64;

// The calling thread's home slot in every row, < IDLE_SLOTS.
[[nodiscard]] std::size_t idle_slot_of_this_thread();

template <class T, class Delete = std::default_delete<T>>
class IdleObjects {
 public:
  using Ptr = std::unique_ptr<T, Delete>;

  constexpr IdleObjects() = default;
  IdleObjects(const IdleObjects&) = delete;
  IdleObjects& operator=(const IdleObjects&) = delete;

  // The object idle in this thread's home slot, or else in the next slot that holds one;
  // null when none is idle.
  [[nodiscard]] Ptr take() {
    const std::size_t home = idle_slot_of_this_thread();
    for (std::size_t k = 0; k < IDLE_SLOTS; ++k) {
      Slot& slot = slots_[(home + k) % IDLE_SLOTS];
      if (slot.object.load(std::memory_order_relaxed) == nullptr) continue;
      if (T* object = slot.object.exchange(nullptr, std::memory_order_acquire)) return Ptr(object);
    }
    return nullptr;
  }

  // Keeps the object idle (in this thread's home slot, or the next empty one), or deletes
  // it when every slot is full. Returns whether it was kept.
  bool give_back(Ptr object) {
    if (!object) return false;
    const std::size_t home = idle_slot_of_this_thread();
    for (std::size_t k = 0; k < IDLE_SLOTS; ++k) {
      Slot& slot = slots_[(home + k) % IDLE_SLOTS];
      T* expected = nullptr;
      if (slot.object.load(std::memory_order_relaxed) == nullptr &&
          slot.object.compare_exchange_strong(expected, object.get(), std::memory_order_release,
                                              std::memory_order_relaxed)) {
        (void)object.release();
        return true;
      }
    }
    return false;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<T*> object{nullptr};
  };
  std::array<Slot, IDLE_SLOTS> slots_{};
};

}  // namespace kavori
