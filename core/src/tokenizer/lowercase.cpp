#include "tokenizer/lowercase.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavori {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ICU counts in int32_t. Far larger input is lower-cased in pieces cut at code-point
// boundaries; only a sigma lying exactly at a cut could see too little context.
constexpr std::size_t MAX_CHUNK = std::size_t{1} << 26;

// Lower-cases one piece of at most MAX_CHUNK bytes and appends it to `out`.
void lower_chunk(std::string_view utf8, std::string& out) {
  const auto len = static_cast<int32_t>(utf8.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t units = 0;
  // Every UTF-8 byte yields at most one UTF-16 unit (U+FFFD included).
  std::vector<UChar> wide(utf8.size() + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &units, utf8.data(), len,
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    out.append(utf8);  // cannot happen for a buffer this size; keep the text rather than drop it
    return;
  }
  // A full lower-case mapping can lengthen the text (U+0130 becomes two units); retry once
  // with the size ICU reports.
  std::vector<UChar> lower(static_cast<std::size_t>(units) + 16);
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                   units, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), units,
                             "", &status);
  }
  if (U_FAILURE(status)) {
    out.append(utf8);
    return;
  }
  // UTF-16 to UTF-8: at most three bytes per unit.
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(lower_len) * 3);
  int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data() + base, lower_len * 3, &bytes, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) {
    out.resize(base);
    out.append(utf8);
    return;
  }
  out.resize(base + static_cast<std::size_t>(bytes));
}

}  // namespace

std::string to_lowercase_full(std::string_view utf8) {
  std::string out;
  if (is_ascii(utf8)) {
    out.resize(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const char c = utf8[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return out;
  }
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    std::size_t n = utf8.size();
    if (n > MAX_CHUNK) {
      n = MAX_CHUNK;
      // Back up to a lead byte so no sequence is split (at most three steps in valid UTF-8).
      for (int back = 0; back < 3 && U8_IS_TRAIL(static_cast<uint8_t>(utf8[n])); ++back) --n;
    }
    lower_chunk(utf8.substr(0, n), out);
    utf8.remove_prefix(n);
  }
  return out;
}

}  // namespace kavori
