#pragma once
// SipHash-1-3 with process-random keys: the seeded hash of maps keyed by strings (and of the
// few other maps whose iteration order must not be predictable). Keys come from the OS
// random source once per process; each map still iterates in an order that differs from
// run to run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kavori {

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data,
                                      std::size_t len);

// The process's random keys, drawn once from the OS random source.
struct SipKeys {
  std::uint64_t k0;
  std::uint64_t k1;
};
[[nodiscard]] const SipKeys& process_sip_keys();

// Hasher for unordered containers keyed by strings; transparent, so lookups by
// std::string_view need no copy.
struct SeededStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    const auto& k = process_sip_keys();
    return static_cast<std::size_t>(siphash13(k.k0, k.k1, s.data(), s.size()));
  }
  std::size_t operator()(const std::string& s) const noexcept {
    return (*this)(std::string_view(s));
  }
};

// Hasher for integer keys that must iterate in a run-dependent order.
struct SeededIntHash {
  std::size_t operator()(std::uint64_t v) const noexcept {
    const auto& k = process_sip_keys();
    return static_cast<std::size_t>(siphash13(k.k0, k.k1, &v, sizeof v));
  }
};

}  // namespace kavori
