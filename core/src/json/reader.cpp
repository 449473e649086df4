/*
 * Implements the JSON Reader's primitives: typed scalar readers, strings with escapes and UTF-8
 * checks, number lexing and conversion, enum variants, skipping a value and reading a generic
 * JsonValue. Every failure goes through fail_at, which keeps only the first message and byte
 * offset and returns false, so callers pass false straight up; take_error later turns the offset
 * into line and column. A number is lexed once into a Lexed record and then classified by
 * number_value as U64, I64 or F64. read_json_value and read_unit_enum call enter before a nested
 * array or object and leave after it, while skip_value keeps its own stack.
 */
#include "json/reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#include <locale.h>
#include <stdlib.h>
#endif

#include "json/value.h"
#include "util/utf8.h"

namespace kavori::json {
namespace {

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Shortest text that reads back as `f`, always with a fraction or an exponent ("1.0",
// "1e300", "1.5e-7").
std::string float_text(double f) {
  // Shortest round-trip text; examples: 1e300 comes out as "1e+300" and loses the '+', 1.5e-7
  // comes out as "1.5e-07" and loses the exponent's leading zero; the loop keeps at least one
  // exponent digit.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  const auto e = s.find('e');
  if (e != std::string::npos) {
    std::size_t i = e + 1;
    if (i < s.size() && s[i] == '+') s.erase(i, 1);
    if (i < s.size() && s[i] == '-') ++i;
    while (i + 1 < s.size() && s[i] == '0') s.erase(i, 1);
  } else if (s.find('.') == std::string::npos && s.find_first_of("in") == std::string::npos) {
    // Plain integral text such as "1" becomes "1.0"; "inf" and "nan" contain 'i' or 'n' and are
    // left as they are.
    s += ".0";
  }
  return s;
}

// The decoded string in double quotes, with quotes, backslashes and control characters
// escaped.
std::string quoted(std::string_view v) {
  std::string s = "\"";
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      // NUL gets its own short form "\0" instead of the braced hex form.
      case 0:
        s += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          s += "\\u{";
          if (c >= 0x10) s += utf8::LOWER_HEX_DIGITS[c >> 4];
          s += utf8::LOWER_HEX_DIGITS[c & 0xF];
          s += '}';
        } else {
          s += ch;
        }
    }
  }
  s += '"';
  return s;
}

std::string describe(const Reader::Number& n) {
  switch (n.kind) {
    case Reader::Number::Kind::U64:
      return "integer `" + std::to_string(n.u) + "`";
    case Reader::Number::Kind::I64:
      return "integer `" + std::to_string(n.i) + "`";
    case Reader::Number::Kind::F64:
      break;
  }
  // Example: -1.5 gives "floating point `-1.5`".
  return "floating point `" + float_text(n.f) + "`";
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

// Each power up to 1e22 is an exact double, which the fast path of number_value relies on; its
// exponent range of -22 to 22 matches this table.
constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Converts the (syntax-checked) number text [begin, end) to the nearest double. Fails only
// when the magnitude is beyond the double range; a value too small for a double becomes a
// zero of its sign. `magnitude` is the decimal exponent of the leading digit.
bool text_to_double(const char* begin, const char* end, bool negative, std::int64_t magnitude,
                    double& out) {
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
  // Older libc++ has no floating-point from_chars. Plain strtod reads the decimal point of
  // the process's C locale ("1.5" as 1 where it is a comma), so the "C" locale is named; it
  // is built in, and newlocale hands it out without allocating.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  std::string text(begin, end);
  if (c_locale == locale_t{}) {
    // Never seen; should "C" be refused, write the text in the current locale's terms.
    const char* point = ::localeconv()->decimal_point;
    const std::size_t dot = text.find('.');
    if (dot != std::string::npos && point != nullptr && point[0] != '\0') {
      // Example: "1.5" becomes "1,5" where the current locale's decimal point is a comma, so
      // strtod reads the fraction.
      text.replace(dot, 1, point);
    }
  }
  // Cleared first so an ERANGE left by an earlier call is not taken as this conversion's.
  errno = 0;
  double v = c_locale != locale_t{} ? ::strtod_l(text.c_str(), nullptr, c_locale)
                                    : std::strtod(text.c_str(), nullptr);
  const bool out_of_range = errno == ERANGE;
#else
  double v = 0.0;
  auto r = std::from_chars(begin, end, v);
  const bool out_of_range = r.ec == std::errc::result_out_of_range;
#endif
  // Out of range covers both overflow and underflow; magnitude tells them apart: "1e400" has
  // magnitude 400 and fails, "1e-400" has magnitude -400 and becomes 0.0, or -0.0 when negative.
  if (out_of_range || std::isinf(v)) {
    if (magnitude >= 0) return false;
    v = negative ? -0.0 : 0.0;
  }
  out = v;
  return true;
}

}  // namespace

// ---- Errors -------------------------------------------------------------------------------

bool Reader::fail_at(const std::uint8_t* at, std::string message) {
  // Only the first failure is recorded; later calls, made while the failure unwinds, cannot
  // replace its message or position.
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
    error_offset_ = static_cast<std::size_t>(at - begin_);
  }
  // Always false, so a caller can write `return fail_at(...)` and pass the failure on.
  return false;
}

JsonError Reader::take_error() {
  const std::uint8_t* at = begin_ + error_offset_;
  std::size_t line = 1;
  const std::uint8_t* line_start = begin_;
  for (const std::uint8_t* q = begin_; q != at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  JsonError e;
  e.line = line;
  e.column = static_cast<std::size_t>(at - line_start);
  e.message = std::move(error_);
  e.message += " at line ";
  e.message += std::to_string(e.line);
  e.message += " column ";
  e.message += std::to_string(e.column);
  return e;
}

bool Reader::invalid_type(std::string_view expected) {
  // Each scalar is read whole first so the message can quote it, such as "invalid type: string
  // \"a\", expected ..."; a failure inside that read is kept instead, since fail_at keeps only the
  // first. Brackets are not read past, so "sequence" and "map" need no further input.
  switch (*p_) {
    case 'n':
      ++p_;
      if (!read_ident("ull")) return false;
      return fail_here(invalid_type_text("null", expected));
    case 't':
      ++p_;
      if (!read_ident("rue")) return false;
      return fail_here(invalid_type_text("boolean `true`", expected));
    case 'f':
      ++p_;
      if (!read_ident("alse")) return false;
      return fail_here(invalid_type_text("boolean `false`", expected));
    case '"': {
      std::string_view v;
      if (!read_str(v)) return false;
      return fail_here(invalid_type_text("string " + quoted(v), expected));
    }
    case '[':
      return fail_here(invalid_type_text("sequence", expected));
    case '{':
      return fail_here(invalid_type_text("map", expected));
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        Number n;
        if (!read_number(n)) return false;
        return fail_here(invalid_type_text(describe(n), expected));
      }
      return fail_past("expected value");
  }
}

// ---- Arrays -------------------------------------------------------------------------------

bool Reader::seq_end() {
  // A ',' here means more elements than expected: "trailing comma" when only ']' follows it,
  // "trailing characters" otherwise.
  const int c = peek_ws();
  if (c == ']') [[likely]] {
    ++p_;
    return true;
  }
  if (c == ',') {
    ++p_;
    return fail_past(peek_ws() == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_past(c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// ---- Strings ------------------------------------------------------------------------------

bool Reader::read_hex4(std::uint32_t& out) {
  // Fewer than four bytes left: the position moves to the end so the EOF is reported there, as for
  // any string cut short.
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here("EOF while parsing a string");
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = utf8::hex_digit(*p_++);
    if (h < 0) return fail_here("invalid escape");
    // Example: "00e9" gives 0xE9; the first non-hex byte ends the read with "invalid escape".
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  out = v;
  return true;
}

// After the backslash.
bool Reader::read_escape(std::string& sink) {
  if (p_ == end_) return fail_here("EOF while parsing a string");
  switch (*p_++) {
    case '"':
      sink.push_back('"');
      return true;
    case '\\':
      sink.push_back('\\');
      return true;
    case '/':
      sink.push_back('/');
      return true;
    case 'b':
      sink.push_back('\b');
      return true;
    case 'f':
      sink.push_back('\f');
      return true;
    case 'n':
      sink.push_back('\n');
      return true;
    case 'r':
      sink.push_back('\r');
      return true;
    case 't':
      sink.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  std::uint32_t n;
  if (!read_hex4(n)) return false;
  // A code unit from DC00 to DFFF can only follow a leading surrogate, so one standing alone is
  // rejected.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    utf8::append(sink, n);
    return true;
  }
  // A leading surrogate: a trailing one must follow as a further \u escape.
  if (p_ == end_ || (p_[0] == '\\' && p_ + 1 == end_)) {
    p_ = end_;
    return fail_here("EOF while parsing a string");
  }
  if (p_[0] != '\\' || p_[1] != 'u') return fail_here("unexpected end of hex escape");
  p_ += 2;
  std::uint32_t n2;
  if (!read_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  utf8::append(sink, 0x10000 + (((n - 0xD800) << 10) | (n2 - 0xDC00)));
  return true;
}

// Any stop of scan_plain that is not a quote or backslash is stepped over as a control byte;
// returns `end` when no closing quote follows.
const std::uint8_t* Reader::find_string_end(const std::uint8_t* p, const std::uint8_t* end) {
  for (;;) {
    p = scan_plain(p, end);
    if (p == end || *p == '"') return p;
    // A backslash steps over the byte it escapes; a control byte is only stepped over.
    p += (*p == '\\' && end - p >= 2) ? 2 : 1;
  }
}

// With a sink the text is decoded into the caller's string; without one an escape-free string is
// returned as a view into the input itself, and one with escapes as a view of scratch_, which the
// next slow read clears.
bool Reader::read_str_slow(const std::uint8_t* start, std::string_view& out, std::string* sink) {
  std::string& buf = sink != nullptr ? *sink : scratch_;
  buf.clear();
  // The decoded text is never longer than the raw text up to the closing quote, which lies
  // within the input: one reservation, bounded by what the input holds.
  if (sink != nullptr) buf.reserve(static_cast<std::size_t>(find_string_end(start, end_) - start));
  bool escaped = false;
  bool bad_utf8 = false;
  p_ = start;
  for (;;) {
    const std::uint8_t* q = scan_plain(p_, end_);
    // Each plain run is checked for UTF-8; the failure is only noted, so the whole string is read
    // before it is reported.
    if (!bad_utf8 && !utf8::ascii_or_valid(p_, q)) bad_utf8 = true;
    if (q == end_) {
      p_ = end_;
      return fail_here("EOF while parsing a string");
    }
    if (*q == '"') {
      if (escaped || sink != nullptr) {
        buf.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(q - p_));
        out = buf;
      } else {
        out = std::string_view(reinterpret_cast<const char*>(start),
                               static_cast<std::size_t>(q - start));
      }
      p_ = q + 1;
      // Reported past the closing quote: the whole string is scanned first.
      if (bad_utf8) return fail_here("invalid unicode code point");
      return true;
    }
    if (*q == '\\') {
      buf.append(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(q - p_));
      p_ = q + 1;
      escaped = true;
      // The text before the backslash is already in buf, so the decoded escape lands in order.
      if (!read_escape(buf)) return false;
      continue;
    }
    // scan_plain stopped at neither a quote nor a backslash, so the byte is a control byte.
    p_ = q + 1;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// At the opening quote. Checks escapes and control characters, not UTF-8.
bool Reader::skip_str() {
  ++p_;
  for (;;) {
    const std::uint8_t* q = scan_plain(p_, end_);
    if (q == end_) {
      p_ = end_;
      return fail_here("EOF while parsing a string");
    }
    p_ = q + 1;
    if (*q == '"') return true;
    if (*q != '\\') {
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A backslash as the last byte of the input.
    if (p_ == end_) return fail_here("EOF while parsing a string");
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint32_t ignored;
        if (!read_hex4(ignored)) return false;
        break;
      }
      default:
        return fail_here("invalid escape");
    }
  }
}

// ---- Literals and numbers -----------------------------------------------------------------

bool Reader::read_ident(std::string_view rest) {
  // The first letter is already consumed: "nul" at the end of input is an EOF, "nope" fails at the
  // 'o' as "expected ident".
  for (char ch : rest) {
    if (p_ == end_) return fail_here("EOF while parsing a value");
    if (*p_++ != static_cast<std::uint8_t>(ch)) return fail_here("expected ident");
  }
  return true;
}

// The mantissa keeps only the first 19 digits of integer and fraction together (a lone leading 0
// is not counted), and 19 digits always fit 64 bits; further digits are consumed but not added.
bool Reader::lex_number(Lexed& lx) {
  lx.start = p_;
  lx.negative = *p_ == '-';
  if (lx.negative) ++p_;
  if (p_ == end_) return fail_here("invalid number");
  lx.int_begin = p_;
  std::uint64_t m = 0;
  int digits = 0;
  if (*p_ == '0') {
    ++p_;
    // A leading zero followed by a digit, as in "01", is not JSON.
    if (p_ != end_ && is_digit(*p_)) return fail_past("invalid number");
  } else if (is_digit(*p_)) {
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      if (digits < 19) {
        m = m * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++digits;
      }
    }
  } else {
    // A '-' not followed by a digit, as in "-a".
    ++p_;
    return fail_here("invalid number");
  }
  lx.int_end = p_;
  lx.frac_begin = lx.frac_end = p_;
  lx.exponent = 0;
  lx.integer = true;
  if (p_ != end_ && *p_ == '.') {
    lx.integer = false;
    ++p_;
    lx.frac_begin = p_;
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      if (digits < 19) {
        m = m * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++digits;
      }
    }
    lx.frac_end = p_;
    // "1." has a point without fraction digits.
    if (lx.frac_begin == lx.frac_end) return fail_past("invalid number");
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    lx.integer = false;
    ++p_;
    bool neg_exp = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) neg_exp = *p_++ == '-';
    if (p_ == end_) return fail_here("invalid number");
    if (!is_digit(*p_)) {
      ++p_;
      return fail_here("invalid number");
    }
    std::int64_t e = 0;
    for (; p_ != end_ && is_digit(*p_); ++p_) {
      // The exponent stops growing once it reaches 1e9, so any run of exponent digits fits 64
      // bits; such an exponent is already far beyond the double range either way.
      if (e < 1'000'000'000) e = e * 10 + (*p_ - '0');
    }
    lx.exponent = neg_exp ? -e : e;
  }
  lx.mantissa = m;
  lx.digits = digits;
  return true;
}

bool Reader::number_value(const Lexed& lx, Number& n) {
  const auto int_len = lx.int_end - lx.int_begin;
  const auto frac_len = lx.frac_end - lx.frac_begin;
  if (lx.integer) {
    std::uint64_t m = lx.mantissa;
    bool fits = int_len <= 19;
    // The mantissa holds only 19 digits, but a 20th may still fit: for "18446744073709551615", m
    // is 1844674407370955161 and d 5, the bound (max - 5) / 10 is the same number, so it fits;
    // "...616" gives a bound one lower and becomes a double.
    if (int_len == 20) {  // one more digit may still fit 64 bits
      const std::uint64_t d = static_cast<std::uint64_t>(lx.int_end[-1] - '0');
      fits = m <= (std::numeric_limits<std::uint64_t>::max() - d) / 10;
      m = m * 10 + d;
    }
    if (fits) {
      if (!lx.negative) {
        n.kind = Number::Kind::U64;
        n.u = m;
        return true;
      }
      // Negative integers up to 2^63 in size are I64; "-9223372036854775808" gives the smallest
      // int64, and larger ones become doubles.
      if (m != 0 && m <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::I64;
        n.i = static_cast<std::int64_t>(0 - m);  // two's complement: -2^63 included
        return true;
      }
      // "-0" becomes the double -0.0 so the sign is kept, which an integer could not hold.
      if (m == 0) {  // "-0"
        n.kind = Number::Kind::F64;
        n.f = -0.0;
        return true;
      }
    }
  }
  n.kind = Number::Kind::F64;
  // Exact when the significant digits fit 53 bits and the power of ten is exact (the
  // product or quotient of two exact doubles is then correctly rounded).
  if (int_len + frac_len <= 15) {
    const std::int64_t e10 = lx.exponent - frac_len;
    if (e10 >= -22 && e10 <= 22) {
      double v = static_cast<double>(lx.mantissa);
      v = e10 >= 0 ? v * POW10[e10] : v / POW10[-e10];
      n.f = lx.negative ? -v : v;
      return true;
    }
  }
  // The decimal exponent of the leading non-zero digit tells overflow from underflow.
  std::int64_t magnitude;
  // Example: "123.4e5" has magnitude 2 + 5 = 7; "0.00123e2" has two zeros before the 1, so -(3) +
  // 2 = -1, matching 0.123. An all-zero fraction gives -1, the underflow side.
  if (!(int_len == 1 && *lx.int_begin == '0')) {
    magnitude = (int_len - 1) + lx.exponent;
  } else {
    const std::uint8_t* q = lx.frac_begin;
    while (q != lx.frac_end && *q == '0') ++q;
    magnitude = q == lx.frac_end ? -1 : -(q - lx.frac_begin + 1) + lx.exponent;
  }
  // The whole text, sign and exponent included, goes to the conversion; the fast path's digit
  // limit does not apply there.
  if (!text_to_double(reinterpret_cast<const char*>(lx.start), reinterpret_cast<const char*>(p_),
                      lx.negative, magnitude, n.f)) {
    return fail_here("number out of range");
  }
  return true;
}

bool Reader::read_number(Number& n) {
  Lexed lx;
  return lex_number(lx) && number_value(lx, n);
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view name) {
  const int c = peek_ws();
  // Example: "42," is read directly, since ',' ends it and 42 is within max; "007", "1.5" or "3e2"
  // go on to the general path. Eighteen digits stay below 10^18, so the sum cannot overflow.
  if (c >= '0' && c <= '9') [[likely]] {
    // The common number: up to 18 plain digits (no leading zero before another digit, no
    // fraction or exponent after them) within range, read in one pass. Anything else is
    // read again from its start by the general path below, which alone reports failures.
    const std::uint8_t* const s = p_;
    const std::uint8_t* q = s;
    std::uint64_t v = 0;
    while (q != end_ && q - s < 19 && is_digit(*q))
      v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
    const std::ptrdiff_t len = q - s;
    if (len < 19 && !(*s == '0' && len > 1) &&
        (q == end_ || (!is_digit(*q) && *q != '.' && *q != 'e' && *q != 'E')) && v <= max)
        [[likely]] {
      p_ = q;
      out = v;
      return true;
    }
  }
  if (c == '-' || (c >= '0' && c <= '9')) [[likely]] {
    Number n;
    if (!read_number(n)) return false;
    if (n.kind == Number::Kind::U64 && n.u <= max) [[likely]] {
      out = n.u;
      return true;
    }
    // A fraction or exponent is the wrong type, while a negative or too large integer is the wrong
    // value: with max 255, "300" gives "invalid value: integer `300`, expected " and the name.
    if (n.kind == Number::Kind::F64) return fail_here(invalid_type_text(describe(n), name));
    return fail_here(invalid_value_text(describe(n), name));
  }
  return not_a(name);
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view name) {
  const int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) [[likely]] {
    Number n;
    if (!read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::U64:
        // A U64 above max is out of range; I64 values are always negative, so only min is checked
        // for them.
        if (n.u <= static_cast<std::uint64_t>(max)) {
          out = static_cast<std::int64_t>(n.u);
          return true;
        }
        return fail_here(invalid_value_text(describe(n), name));
      case Number::Kind::I64:
        if (n.i >= min) {
          out = n.i;
          return true;
        }
        return fail_here(invalid_value_text(describe(n), name));
      case Number::Kind::F64:
        break;
    }
    // Any number with a fraction or exponent is rejected, even "1.0".
    return fail_here(invalid_type_text(describe(n), name));
  }
  return not_a(name);
}

bool Reader::read_f64(double& out) {
  const int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) [[likely]] {
    Number n;
    if (!read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::U64:
        // Integers convert to the nearest double, so those above 2^53 may round.
        out = static_cast<double>(n.u);
        break;
      case Number::Kind::I64:
        out = static_cast<double>(n.i);
        break;
      case Number::Kind::F64:
        out = n.f;
        break;
    }
    return true;
  }
  return not_a("f64");
}

bool Reader::read_f32(float& out) {
  const int c = peek_ws();
  if (c == '-' || (c >= '0' && c <= '9')) [[likely]] {
    Number n;
    if (!read_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::U64:
        out = static_cast<float>(n.u);
        break;
      case Number::Kind::I64:
        out = static_cast<float>(n.i);
        break;
      case Number::Kind::F64: {
        // Beyond the largest float plus half its spacing the nearest float is an infinity
        // (the conversion itself would be undefined there).
        constexpr double LIMIT = 0x1.ffffffp127;
        if (n.f >= LIMIT) {
          out = std::numeric_limits<float>::infinity();
        } else if (n.f <= -LIMIT) {
          out = -std::numeric_limits<float>::infinity();
        } else {
          out = static_cast<float>(n.f);
        }
        break;
      }
    }
    return true;
  }
  return not_a("f32");
}

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c == 't') {
    ++p_;
    // `out` is written before the rest of the word is checked, so it holds a value even when the
    // read fails.
    out = true;
    return read_ident("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return read_ident("alse");
  }
  return not_a("a boolean");
}

bool Reader::read_int_key(std::uint64_t& out, std::uint64_t max, std::string_view name) {
  // Keys are quoted integers, as in "\"12\"" giving 12; a '-' passes this check so that
  // read_unsigned reports a negative as an invalid value.
  ++p_;  // the opening quote
  if (p_ == end_ || !(*p_ == '-' || is_digit(*p_))) {
    return fail_here("invalid value: expected key to be a number in quotes");
  }
  if (!read_unsigned(out, max, name)) return false;
  if (p_ == end_ || *p_ != '"') return fail_past("expected `\"`");
  ++p_;
  return true;
}

// ---- Enumerations -------------------------------------------------------------------------

std::string Reader::unknown_variant(std::string_view found,
                                    std::span<const std::string_view> names) {
  std::string s = "unknown variant `";
  s += found;
  s += "`, expected ";
  // Examples: one name gives "`a`", two give "`a` or `b`", three give "one of `a`, `b`, `c`".
  if (names.size() == 1) {
    s += "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    s += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) s += ", ";
      s += "`" + std::string(names[i]) + "`";
    }
  }
  return s;
}

bool Reader::read_variant_name(std::span<const std::string_view> names, std::size_t& idx) {
  std::string_view v;
  if (!read_str(v)) return false;
  // Exact byte comparison, first match wins; the index is into `names`.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == v) {
      idx = i;
      return true;
    }
  }
  return fail_here(unknown_variant(v, names));
}

bool Reader::read_variant_key(std::span<const std::string_view> names, std::size_t& idx) {
  const int c = peek_ws();
  if (c == '"') [[likely]]
    return read_variant_name(names, idx);
  return not_a("variant identifier");
}

bool Reader::end_variant_object() {
  const int c = peek_ws();
  if (c == '}') [[likely]] {
    ++p_;
    return true;
  }
  // Only one key is allowed, so anything but '}' after its value fails.
  if (c < 0) return fail_past("EOF while parsing an object");
  return fail_here("expected value");
}

bool Reader::read_unit_enum(std::span<const std::string_view> names, std::size_t& idx) {
  const int c = peek_ws();
  // A unit variant is accepted as a plain string or as an object of one key whose value is null,
  // such as {"a": null}.
  if (c == '"') return read_variant_name(names, idx);
  if (c == '{') {
    if (!enter()) return false;
    ++p_;
    if (!read_variant_key(names, idx) || !map_colon()) return false;
    const int v = peek_ws();
    if (v == 'n') {
      ++p_;
      if (!read_ident("ull")) return false;
    } else {
      return not_a("unit");
    }
    if (!end_variant_object()) return false;
    leave();
    return true;
  }
  // End of input where a value was due; anything else is not a value at all.
  if (c < 0) return fail_eof_value();
  return fail_past("expected value");
}

// ---- Whole values -------------------------------------------------------------------------

bool Reader::skip_scalar() {
  switch (*p_) {
    case 'n':
      ++p_;
      return read_ident("ull");
    case 't':
      ++p_;
      return read_ident("rue");
    case 'f':
      ++p_;
      return read_ident("alse");
    case '"':
      return skip_str();
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        Lexed lx;
        // Only lexed, not converted, so a skipped "1e400" is accepted although reading it as a
        // number fails.
        return lex_number(lx);
      }
      return fail_past("expected value");
  }
}

// Iterative, with an explicit stack of the open brackets, so that any depth costs no call
// stack. The messages are those of the typed readers.
bool Reader::skip_value() {
  // The stack holds one '[' or '{' per open bracket; it is a member, so its storage is reused from
  // one call to the next.
  std::string& stack = skip_stack_;
  stack.clear();
  for (;;) {
    // A value is due.
    int c = peek_ws();
    if (c < 0) return fail_eof_value();
    bool opened = false;
    if (c == '[') {
      ++p_;
      const int d = peek_ws();
      if (d == ']') {
        ++p_;
      } else if (d < 0) {
        return fail_past("EOF while parsing a list");
      } else {
        // A non-empty array stays open and the next loop reads its first element.
        stack.push_back('[');
        opened = true;
      }
    } else if (c == '{') {
      ++p_;
      const int d = peek_ws();
      if (d == '}') {
        ++p_;
      } else if (d == '"') {
        // An object's first key and colon are consumed here, so the next loop reads its value.
        if (!skip_str() || !map_colon()) return false;
        stack.push_back('{');
        opened = true;
      } else {
        return fail_past(d < 0 ? "EOF while parsing an object" : "key must be a string");
      }
    } else if (!skip_scalar()) {
      return false;
    }
    if (opened) continue;
    // A value ended: close brackets until another value is due.
    for (;;) {
      // Every bracket is closed, so the whole value has been read. Example "[1,{}]": '[' pushed, 1
      // read, ',' leads to "{}" closed at once, ']' pops, stack empty.
      if (stack.empty()) return true;
      const int d = peek_ws();
      if (stack.back() == '[') {
        if (d == ']') {
          ++p_;
          stack.pop_back();
          continue;
        }
        if (d == ',') {
          ++p_;
          const int e = peek_ws();
          if (e == ']') return fail_past("trailing comma");
          if (e < 0) return fail_eof_value();
          break;
        }
        return fail_past(d < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
      }
      if (d == '}') {
        ++p_;
        stack.pop_back();
        continue;
      }
      if (d == ',') {
        ++p_;
        const int e = peek_ws();
        if (e == '"') {
          if (!skip_str() || !map_colon()) return false;
          break;
        }
        if (e == '}') return fail_past("trailing comma");
        if (e < 0) return fail_eof_value();
        return fail_past("key must be a string");
      }
      return fail_past(d < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }
}

bool Reader::read_json_value(JsonValue& out) {
  const int c = peek_ws();
  switch (c) {
    // -1 from peek_ws marks the end of the input.
    case -1:
      return fail_eof_value();
    case 'n':
      ++p_;
      out.value = JsonValue::Null{};
      return read_ident("ull");
    case 't':
      ++p_;
      out.value = true;
      return read_ident("rue");
    case 'f':
      ++p_;
      out.value = false;
      return read_ident("alse");
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out.value = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++p_;
      JsonValue::Array items;
      bool first = true, more = false;
      for (;;) {
        if (!seq_next(first, more)) return false;
        if (!more) break;
        // Elements are read by recursion; enter and leave around each nested array or object bound
        // it.
        if (!read_json_value(items.emplace_back())) return false;
      }
      ++p_;
      leave();
      out.value = std::move(items);
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++p_;
      JsonValue::Object members;
      bool first = true, more = false;
      for (;;) {
        if (!map_next_key(first, more)) return false;
        if (!more) break;
        std::string_view key;
        if (!read_str(key)) return false;
        JsonMember& m = members.emplace_back();
        // The key is copied into the member before the value is read, since the view may refer to
        // storage the next string read reuses.
        m.key.assign(key);
        if (!map_colon() || !read_json_value(m.value)) return false;
      }
      ++p_;
      leave();
      // Keys in ascending byte order, the value read last kept for a repeated key.
      const auto less = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
      // Most objects arrive sorted with distinct keys, and then neither the sort nor the merge of
      // repeated keys runs.
      const bool strictly_sorted = std::adjacent_find(members.begin(), members.end(),
                                                      [](const JsonMember& a, const JsonMember& b) {
                                                        return !(a.key < b.key);
                                                      }) == members.end();
      if (!strictly_sorted) {
        // Stable, so members with the same key stay in input order and the last of each run is the
        // one read last; the loop keeps only that one. Example: keys b, a, b(2) become a, b, b(2),
        // then a, b(2).
        std::stable_sort(members.begin(), members.end(), less);
        std::size_t w = 0;
        for (std::size_t r = 0; r < members.size(); ++r) {
          if (r + 1 < members.size() && members[r + 1].key == members[r].key) continue;
          if (w != r) members[w] = std::move(members[r]);
          ++w;
        }
        members.resize(w);
      }
      out.value = std::move(members);
      return true;
    }
    default:
      // c cannot be -1 here, as that case returned, so the cast keeps its value.
      if (c == '-' || is_digit(static_cast<std::uint8_t>(c))) {
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::U64:
            out.value = n.u;
            break;
          case Number::Kind::I64:
            out.value = n.i;
            break;
          case Number::Kind::F64:
            out.value = n.f;
            break;
        }
        return true;
      }
      return fail_past("expected value");
  }
}

}  // namespace kavori::json
