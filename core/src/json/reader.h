#pragma once
// Reader: the cursor of one JSON read, with the tokenising, string and number rules shared by
// every record reader (json/record.h builds the typed readers on top of it).
//
// Conventions:
//   - Every read function returns true on success. On failure it records the first error
//     (message and byte position) and returns false; the caller returns false at once, so
//     nothing is read past the first error. `take_error()` then gives the `JsonError`.
//   - "peek" errors are reported just past the byte looked at (at the end of the input when
//     there is none); "here" errors at the current position, i.e. just past what has been
//     consumed. Line and column are computed only when an error is taken.
//   - The nesting budget starts at 128. Every array or object that a typed reader enters
//     takes one unit before its bracket is consumed (`enter`), and gives it back when done
//     (`leave`); the unit that leaves the budget at 0 fails with "recursion limit exceeded".
//     Skipping a value (`skip_value`) does not use the budget and does not recurse.
//
// A Reader views the input it was given; the input must outlive it. Not thread-safe; one
// reader per read.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/utf8.h"

namespace kavori {
struct JsonValue;
}

namespace kavori::json {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input)
      : begin_(input.data()), p_(input.data()), end_(input.data() + input.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- Position -------------------------------------------------------------------------

  [[nodiscard]] bool at_end() const { return p_ == end_; }
  [[nodiscard]] std::uint8_t peek() const { return *p_; }  // requires !at_end()
  void bump() { ++p_; }
  [[nodiscard]] std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  static bool is_ws(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }
  // Skips whitespace and returns the next byte, or -1 at the end of the input.
  [[nodiscard]] int peek_ws() {
    skip_ws();
    return p_ == end_ ? -1 : *p_;
  }

  // ---- Errors ---------------------------------------------------------------------------

  // Records `message` at byte offset `at`; always returns false.
  [[gnu::cold]] bool fail_at(const std::uint8_t* at, std::string message);
  // Just past the next byte, or at the end of the input.
  [[gnu::cold]] bool fail_past(std::string message) {
    return fail_at(p_ == end_ ? end_ : p_ + 1, std::move(message));
  }
  [[gnu::cold]] bool fail_here(std::string message) { return fail_at(p_, std::move(message)); }
  [[gnu::cold]] bool fail_eof_value() { return fail_past("EOF while parsing a value"); }
  // The next byte starts no JSON value of the kind `expected` names: describes what is
  // there ("invalid type: {found}, expected {expected}"), reading a scalar to its end, or
  // fails with "expected value" where no value can start. Requires !at_end().
  [[gnu::cold]] bool invalid_type(std::string_view expected);
  // Finishes a read: only whitespace may follow the value ("trailing characters").
  [[nodiscard]] bool finish() {
    skip_ws();
    if (p_ != end_) return fail_past("trailing characters");
    return true;
  }
  // The recorded error with its position text; call once, after a read failed.
  [[nodiscard]] JsonError take_error();

  // ---- Nesting --------------------------------------------------------------------------

  // At an opening bracket (not consumed).
  [[nodiscard]] bool enter() {
    if (--budget_ == 0) [[unlikely]]
      return fail_past("recursion limit exceeded");
    return true;
  }
  void leave() { ++budget_; }

  // ---- Arrays and objects ---------------------------------------------------------------

  // Inside an array, before the next element: `first` is true before the first one. Sets
  // `more` to false at the closing bracket, which stays unconsumed.
  [[nodiscard]] bool seq_next(bool& first, bool& more) {
    int c = peek_ws();
    if (c == ']') {
      more = false;
      return true;
    }
    if (first && c >= 0) {
      first = false;
      more = true;
      return true;
    }
    if (c == ',') [[likely]] {
      ++p_;
      c = peek_ws();
      if (c == ']') return fail_past("trailing comma");
      if (c < 0) return fail_eof_value();
      more = true;
      return true;
    }
    return fail_past(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
  }
  // After the last element a fixed-length reader takes: consumes the closing bracket; any
  // further element is "trailing characters".
  [[nodiscard]] bool seq_end();
  // Inside an object, before the next key: leaves the cursor at the key's opening quote.
  // Sets `more` to false at the closing brace, which stays unconsumed.
  [[nodiscard]] bool map_next_key(bool& first, bool& more) {
    int c = peek_ws();
    if (c == '}') {
      more = false;
      return true;
    }
    if (first) {
      first = false;
      if (c == '"') [[likely]] {
        more = true;
        return true;
      }
      return fail_past(c < 0 ? "EOF while parsing an object" : "key must be a string");
    }
    if (c == ',') [[likely]] {
      ++p_;
      c = peek_ws();
      if (c == '"') [[likely]] {
        more = true;
        return true;
      }
      if (c == '}') return fail_past("trailing comma");
      if (c < 0) return fail_eof_value();
      return fail_past("key must be a string");
    }
    return fail_past(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
  }
  [[nodiscard]] bool map_colon() {
    int c = peek_ws();
    if (c == ':') [[likely]] {
      ++p_;
      return true;
    }
    return fail_past(c < 0 ? "EOF while parsing an object" : "expected `:`");
  }

  // ---- Scalars --------------------------------------------------------------------------

  // At an opening quote. Decodes the string (escapes, surrogate pairs, UTF-8 check) into a
  // view of the input when it holds no escape, else of the reader's scratch buffer; the view
  // is valid until the next string is read.
  [[nodiscard]] bool read_str(std::string_view& out) {
    const std::uint8_t* start = ++p_;
    const std::uint8_t* q = scan_plain(start, end_);
    if (q != end_ && *q == '"' && utf8::ascii_or_valid(start, q)) [[likely]] {
      out = std::string_view(reinterpret_cast<const char*>(start),
                             static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    return read_str_slow(start, out, nullptr);
  }
  // At an opening quote: the decoded string into `out` (replacing its content).
  [[nodiscard]] bool read_string(std::string& out) {
    const std::uint8_t* start = p_ + 1;
    const std::uint8_t* q = scan_plain(start, end_);
    if (q != end_ && *q == '"' && utf8::ascii_or_valid(start, q)) [[likely]] {
      out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    ++p_;
    std::string_view ignored;
    return read_str_slow(start, ignored, &out);
  }
  // After the first letter of true, false or null: the remaining letters.
  [[nodiscard]] bool read_ident(std::string_view rest);

  struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };
  // At "-" or a digit: one JSON number, read as u64, negative i64 or f64.
  [[nodiscard]] bool read_number(Number& n);

  // Typed scalar targets; `name` is the type's name in messages ("u32", "usize", ...).
  [[nodiscard]] bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view name);
  [[nodiscard]] bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                                 std::string_view name);
  [[nodiscard]] bool read_f64(double& out);
  [[nodiscard]] bool read_f32(float& out);
  [[nodiscard]] bool read_bool(bool& out);
  [[nodiscard]] bool read_string_value(std::string& out) {
    if (peek_ws() == '"') [[likely]]
      return read_string(out);
    return not_a(out_of_kind_string);
  }

  // At the opening quote of an integer map key: the number in quotes, within [0, max].
  [[nodiscard]] bool read_int_key(std::uint64_t& out, std::uint64_t max, std::string_view name);

  // ---- Enumerations ---------------------------------------------------------------------

  // At an opening quote: a variant name out of `names`; `idx` is its position.
  [[nodiscard]] bool read_variant_name(std::span<const std::string_view> names, std::size_t& idx);
  // A variant name as the key of an enumeration's one-key object (after the "{").
  [[nodiscard]] bool read_variant_key(std::span<const std::string_view> names, std::size_t& idx);
  // After the value of an enumeration's one-key object: consumes the "}".
  [[nodiscard]] bool end_variant_object();
  // An enumeration of plain names: the name as a string, or {"name": null}.
  [[nodiscard]] bool read_unit_enum(std::span<const std::string_view> names, std::size_t& idx);
  // "unknown variant `{}`, expected {}" with the list of `names` (single, "or", "one of").
  [[nodiscard]] static std::string unknown_variant(std::string_view found,
                                                   std::span<const std::string_view> names);

  // ---- Whole values ---------------------------------------------------------------------

  // Scans one value without building anything and without using the nesting budget.
  [[nodiscard]] bool skip_value();
  // Reads one value into a JsonValue (arrays and objects use the nesting budget).
  [[nodiscard]] bool read_json_value(JsonValue& out);

 private:
  static constexpr std::string_view out_of_kind_string = "a string";
  [[gnu::cold]] bool not_a(std::string_view expected) {
    if (at_end()) return fail_eof_value();
    return invalid_type(expected);
  }

  // The first byte in [p, end) that is '"', '\\' or below 0x20, or `end`.
  static const std::uint8_t* scan_plain(const std::uint8_t* p, const std::uint8_t* end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ONES = 0x0101010101010101ULL;
      constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
      const std::uint64_t q = w ^ (ONES * '"');
      const std::uint64_t b = w ^ (ONES * '\\');
      // A byte is flagged when it is zero after the xor, or below 0x20. Only the lowest flag
      // is exact (borrows may flag higher bytes), which is all that is used.
      const std::uint64_t t =
          (((q - ONES) & ~q) | ((b - ONES) & ~b) | ((w - ONES * 0x20) & ~w)) & HIGH;
      if (t != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          return p + (std::countr_zero(t) >> 3);
        } else {
          break;  // the byte loop below finds it
        }
      }
      p += 8;
    }
    while (p != end && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
    return p;
  }
  // Decodes a string holding escapes (or invalid UTF-8) into `sink`, or into the scratch
  // buffer viewed by `out` when `sink` is null.
  bool read_str_slow(const std::uint8_t* start, std::string_view& out, std::string* sink);
  // The closing quote of the string starting at `p`, or `end` (escapes are stepped over, not
  // checked).
  static const std::uint8_t* find_string_end(const std::uint8_t* p, const std::uint8_t* end);
  bool read_escape(std::string& sink);
  bool read_hex4(std::uint32_t& out);
  bool skip_str();
  bool skip_scalar();

  // The parts of a number's text, once its syntax is checked.
  struct Lexed {
    const std::uint8_t* start;  // the "-" or first digit
    bool negative;
    bool integer;  // no fraction, no exponent
    const std::uint8_t* int_begin;
    const std::uint8_t* int_end;
    const std::uint8_t* frac_begin;
    const std::uint8_t* frac_end;
    std::int64_t exponent;   // explicit exponent, saturated far beyond any double's range
    std::uint64_t mantissa;  // the first 19 digits of integer and fraction part together
    int digits;              // how many digits `mantissa` holds (all when fewer than 19)
  };
  bool lex_number(Lexed& lx);
  bool number_value(const Lexed& lx, Number& n);

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint8_t budget_ = 128;
  bool failed_ = false;
  std::string scratch_;
  std::string skip_stack_;  // open brackets of the value being skipped
  std::string error_;
  std::size_t error_offset_ = 0;
};

}  // namespace kavori::json
