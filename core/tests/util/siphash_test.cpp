#include "util/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kavori {
namespace {

// SipHash-1-3 under the key 00 01 .. 0f (k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908)
// of the messages 00 01 .. (n-1). The values come from an independent implementation
// (written from the algorithm's description, and checked against the published SipHash-2-4
// vector 0xa129ca6149be45e5 for n = 15 with the same code at two and four rounds).
TEST(SipHash13, KnownValues) {
  struct Case {
    std::size_t n;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 0xabac0158050fc4dcULL}, {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL}, {15, 0xd320d86d2a519956ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<std::uint8_t> msg(c.n);
    for (std::size_t i = 0; i < c.n; ++i) msg[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg.data(), msg.size()),
              c.expected);
  }
  EXPECT_EQ(siphash13(1, 2, "title", 5), 0x4c19505290086c2fULL);
}

TEST(SipHash13, SeededHashersAgreeOnEqualKeys) {
  const SeededStringHash h;
  EXPECT_EQ(h(std::string_view("title")), h(std::string("title")));
  EXPECT_NE(h(std::string_view("title")), h(std::string_view("Title")));
  const SeededIntHash ih;
  EXPECT_EQ(ih(7), ih(7));
}

}  // namespace
}  // namespace kavori

namespace kavori {
namespace {

static_assert(noexcept(SeededStringHash{}(std::string_view("k"))));
static_assert(noexcept(SeededIntHash{}(1)));

TEST(SipHash13, ProcessKeysAreDrawnOnceForEveryThread) {
  const SipKeys& first = process_sip_keys();
  EXPECT_FALSE(first.k0 == 0 && first.k1 == 0);
  const SipKeys* seen = nullptr;
  std::thread([&] { seen = &process_sip_keys(); }).join();
  EXPECT_EQ(seen, &first);
}

}  // namespace
}  // namespace kavori
