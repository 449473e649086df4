#include "util/siphash.h"

#include <bit>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include "util/little_endian.h"

namespace kavori {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t full = len & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_u64_le(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
  for (std::size_t i = full; i < len; ++i)
    b |= static_cast<std::uint64_t>(p[i]) << (8 * (i - full));
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The keys, drawn without anything that can throw (std::random_device may, and the hashers
// that need the keys are noexcept). The OS random source where there is one; failing that
// (or elsewhere), the clocks, the addresses of code and data (randomised per process where
// the platform does so) and the thread's id: map order must differ from run to run, and
// nothing relies on the keys being secret.
SipKeys draw_keys() noexcept {
  std::uint64_t k[2] = {0, 0};
#if defined(__linux__)
  auto* p = reinterpret_cast<unsigned char*>(k);
  std::size_t got = 0;
  while (got < sizeof k) {
    const ssize_t n = ::getrandom(p + got, sizeof k - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof k) return SipKeys{k[0], k[1]};
#endif
  int local = 0;
  std::uint64_t x = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  x = splitmix64(
      x ^ static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  x = splitmix64(x ^ reinterpret_cast<std::uintptr_t>(&local));
  x = splitmix64(x ^ reinterpret_cast<std::uintptr_t>(&draw_keys));
  x = splitmix64(x ^ std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const std::uint64_t k0 = splitmix64(x ^ k[0]);
  const std::uint64_t k1 = splitmix64(k0 ^ k[1]);
  return SipKeys{k0, k1};
}

}  // namespace

const SipKeys& process_sip_keys() {
  static const SipKeys keys = draw_keys();
  return keys;
}

}  // namespace kavori
