#pragma once
// Typed readers built on `Reader`: every record, enumeration, list, map, pair and scalar of
// the system is read by the templates here, driven by a declaration of the record.
//
// A record is declared once, next to its reader's instantiation, as a specialisation of
// `RecordDesc`: its name for messages and a table of its fields in declaration order, each
// with its JSON key, its member, its presence and (where the member type alone does not say
// it) its codec:
//
//   template <> struct json::RecordDesc<RaBitQConfig> {
//     static constexpr std::string_view name = "RaBitQConfig";
//     static constexpr auto fields = std::tuple{
//         json::field<json::Usize>("dim", &RaBitQConfig::dim),
//         json::field("query_bits", &RaBitQConfig::query_bits),
//         json::field("seed", &RaBitQConfig::seed),
//     };
//   };
//
// The messages then say "struct RaBitQConfig" and, for a short array form, "struct
// RaBitQConfig with 3 elements". A field is `Required` unless marked `Optional` (a
// `std::optional` member: absent when its key is left out, positional in the array form) or
// `Defaulted` (the member's initial value stands when the key or the trailing array element
// is left out). Defaults are the member initialisers of the record's struct.
//
// The declarations live in the record's own source file, which alone instantiates its reader
// (the public entry is the `from_json_slice` specialisation declared beside the record).
//
// An enumeration of plain names is declared by `EnumDesc` with its names in enumerator
// order (the enumerators must be numbered 0, 1, ...).
//
// Codecs: a codec C has `value_type` and `static bool read(Reader&, value_type&)`, which
// reads one value at the current position (whitespace before it allowed) into a
// default-constructed target. `DefaultCodecOf<T>` picks the codec of a type: records,
// enumerations, std::vector (a list), std::optional, std::pair (a 2-tuple), unordered maps
// keyed by std::string or std::uint32_t, std::string, bool, u8/u32/u64, i8/i64, f32/f64 and
// JsonValue. `Usize` reads a std::uint64_t that messages call "usize".

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.h"
#include "json/reader.h"
#include "json/value.h"

namespace kavori::json {

// ---- Declarations -------------------------------------------------------------------------

template <class T>
struct RecordDesc;  // name, fields

template <class E>
struct EnumDesc;  // names

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T, class M, class C>
struct FieldDesc {
  using record_type = T;
  using member_type = M;
  using codec = C;
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class T>
struct DefaultCodecOf;
template <class T>
using DefaultCodec = typename DefaultCodecOf<T>::type;

// A field of record T stored in member `member`; the codec defaults to that of the member's
// type.
template <class C = void, class T, class M>
constexpr auto field(std::string_view key, M T::*member, Presence presence = Presence::Required) {
  using Codec = typename std::conditional_t<std::is_void_v<C>, DefaultCodecOf<M>,
                                            std::type_identity<C>>::type;
  return FieldDesc<T, M, Codec>{key, member, presence};
}

template <class T>
concept DeclaredRecord = requires {
  RecordDesc<T>::name;
  RecordDesc<T>::fields;
};
template <class E>
concept DeclaredEnum = std::is_enum_v<E> && requires {
  EnumDesc<E>::names;
};

// ---- Scalars ------------------------------------------------------------------------------

template <class T, std::uint64_t Max>
struct UnsignedCodec {
  using value_type = T;
  static bool read_named(Reader& r, T& out, std::string_view name) {
    std::uint64_t v;
    if (!r.read_unsigned(v, Max, name)) return false;
    out = static_cast<T>(v);
    return true;
  }
};
struct U8 : UnsignedCodec<std::uint8_t, 0xFF> {
  static bool read(Reader& r, std::uint8_t& out) { return read_named(r, out, "u8"); }
};
struct U32 : UnsignedCodec<std::uint32_t, 0xFFFFFFFF> {
  static constexpr std::string_view NAME = "u32";
  static bool read(Reader& r, std::uint32_t& out) { return read_named(r, out, NAME); }
};
struct U64 : UnsignedCodec<std::uint64_t, std::numeric_limits<std::uint64_t>::max()> {
  static bool read(Reader& r, std::uint64_t& out) { return read_named(r, out, "u64"); }
};
// The unsigned machine word: 64 bits wide, named "usize" in messages.
struct Usize : UnsignedCodec<std::uint64_t, std::numeric_limits<std::uint64_t>::max()> {
  static bool read(Reader& r, std::uint64_t& out) { return read_named(r, out, "usize"); }
};

struct I8 {
  using value_type = std::int8_t;
  static bool read(Reader& r, std::int8_t& out) {
    std::int64_t v;
    if (!r.read_signed(v, -128, 127, "i8")) return false;
    out = static_cast<std::int8_t>(v);
    return true;
  }
};
struct I64 {
  using value_type = std::int64_t;
  static bool read(Reader& r, std::int64_t& out) {
    return r.read_signed(out, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), "i64");
  }
};
struct F32 {
  using value_type = float;
  static bool read(Reader& r, float& out) { return r.read_f32(out); }
};
struct F64 {
  using value_type = double;
  static bool read(Reader& r, double& out) { return r.read_f64(out); }
};
struct BoolCodec {
  using value_type = bool;
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
};
struct StringCodec {
  using value_type = std::string;
  static bool read(Reader& r, std::string& out) { return r.read_string_value(out); }
};
struct JsonValueCodec {
  using value_type = JsonValue;
  static bool read(Reader& r, JsonValue& out) { return r.read_json_value(out); }
};

// ---- Containers ---------------------------------------------------------------------------

// A JSON array, "a sequence". Elements are appended as they are read: nothing is sized in
// advance from the text.
template <class C>
struct ListOf {
  using value_type = std::vector<typename C::value_type>;
  static bool read(Reader& r, value_type& out) {
    const int c = r.peek_ws();
    if (c != '[') [[unlikely]]
      return c < 0 ? r.fail_eof_value() : r.invalid_type("a sequence");
    if (!r.enter()) return false;
    r.bump();
    bool first = true, more = false;
    for (;;) {
      if (!r.seq_next(first, more)) return false;
      if (!more) break;
      if (!C::read(r, out.emplace_back())) return false;
    }
    r.bump();  // "]"
    r.leave();
    return true;
  }
};

// null for absent, else the inner value.
template <class C>
struct OptionOf {
  using value_type = std::optional<typename C::value_type>;
  static bool read(Reader& r, value_type& out) {
    const int c = r.peek_ws();
    if (c == 'n') {
      r.bump();
      out.reset();
      return r.read_ident("ull");
    }
    return C::read(r, out.emplace());
  }
};

// An array of exactly two elements, "a tuple of size 2".
template <class C1, class C2>
struct PairOf {
  using value_type = std::pair<typename C1::value_type, typename C2::value_type>;
  static bool read(Reader& r, value_type& out) {
    const int c = r.peek_ws();
    if (c != '[') [[unlikely]]
      return c < 0 ? r.fail_eof_value() : r.invalid_type("a tuple of size 2");
    if (!r.enter()) return false;
    r.bump();
    bool first = true, more = false;
    if (!r.seq_next(first, more)) return false;
    if (!more) return too_short(r, 0);
    if (!C1::read(r, out.first)) return false;
    if (!r.seq_next(first, more)) return false;
    if (!more) return too_short(r, 1);
    if (!C2::read(r, out.second)) return false;
    if (!r.seq_end()) return false;
    r.leave();
    return true;
  }
  [[gnu::cold]] static bool too_short(Reader& r, int n) {
    r.bump();  // "]": reported just past it
    return r.fail_here("invalid length " + std::to_string(n) + ", expected a tuple of size 2");
  }
};

// An object, "a map", keyed by strings. A repeated key keeps the value read last.
template <class Map, class V>
struct StringKeyMap {
  using value_type = Map;
  static bool read(Reader& r, Map& out) {
    const int c = r.peek_ws();
    if (c != '{') [[unlikely]]
      return c < 0 ? r.fail_eof_value() : r.invalid_type("a map");
    if (!r.enter()) return false;
    r.bump();
    bool first = true, more = false;
    for (;;) {
      if (!r.map_next_key(first, more)) return false;
      if (!more) break;
      std::string_view key_view;
      if (!r.read_str(key_view)) return false;
      std::string key(key_view);
      typename V::value_type value{};
      if (!r.map_colon() || !V::read(r, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
    }
    r.bump();  // "}"
    r.leave();
    return true;
  }
};

// An object, "a map", whose keys are strings holding an integer of codec K's range (no
// whitespace inside the quotes). A repeated key keeps the value read last.
template <class Map, class K, class V>
struct IntKeyMap {
  using value_type = Map;
  static bool read(Reader& r, Map& out) {
    const int c = r.peek_ws();
    if (c != '{') [[unlikely]]
      return c < 0 ? r.fail_eof_value() : r.invalid_type("a map");
    if (!r.enter()) return false;
    r.bump();
    bool first = true, more = false;
    for (;;) {
      if (!r.map_next_key(first, more)) return false;
      if (!more) break;
      std::uint64_t key;
      if (!r.read_int_key(key, std::numeric_limits<typename K::value_type>::max(), K::NAME)) {
        return false;
      }
      typename V::value_type value{};
      if (!r.map_colon() || !V::read(r, value)) return false;
      out.insert_or_assign(static_cast<typename K::value_type>(key), std::move(value));
    }
    r.bump();  // "}"
    r.leave();
    return true;
  }
};

// ---- Enumerations -------------------------------------------------------------------------

template <class E>
struct EnumCodec {
  using value_type = E;
  static bool read(Reader& r, E& out) {
    std::size_t idx;
    if (!r.read_unit_enum(std::span<const std::string_view>(EnumDesc<E>::names), idx)) {
      return false;
    }
    out = static_cast<E>(idx);
    return true;
  }
};

// ---- Records ------------------------------------------------------------------------------

template <class T>
struct RecordCodec {
  using value_type = T;
  using Desc = RecordDesc<T>;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cv_t<decltype(Desc::fields)>>;
  static_assert(N >= 1 && N <= 32, "a record has 1 to 32 fields");

  static bool read(Reader& r, T& out) {
    const int c = r.peek_ws();
    if (c == '{') [[likely]] {
      if (!r.enter()) return false;
      r.bump();
      if (!read_object(r, out)) return false;
      r.leave();
      return true;
    }
    if (c == '[') {
      if (!r.enter()) return false;
      r.bump();
      if (!read_array(r, out)) return false;
      r.leave();
      return true;
    }
    if (c < 0) return r.fail_eof_value();
    return r.invalid_type(expecting());
  }

  // "struct {name}"
  static std::string expecting() { return "struct " + std::string(Desc::name); }
  // "struct {name} with {N} elements"
  static std::string expecting_len() {
    return expecting() + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  // The field number of an object key, or -1 for a key the record does not have.
  static int field_index(std::string_view key) {
    return find_key(key, std::make_index_sequence<N>{});
  }

 private:
  template <std::size_t I>
  static constexpr const auto& field_at() {
    return std::get<I>(Desc::fields);
  }

  template <std::size_t... I>
  static int find_key(std::string_view key, std::index_sequence<I...>) {
    int found = -1;
    (void)((key == field_at<I>().key ? (found = static_cast<int>(I), true) : false) || ...);
    return found;
  }

  template <std::size_t I>
  static bool read_field(Reader& r, T& out) {
    constexpr const auto& f = field_at<I>();
    using Codec = typename std::remove_cvref_t<decltype(f)>::codec;
    return Codec::read(r, out.*(f.member));
  }
  template <std::size_t... I>
  static bool read_field_at(Reader& r, T& out, int idx, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == static_cast<int>(I) ? (ok = read_field<I>(r, out), true) : false) || ...);
    return ok;
  }

  static bool read_object(Reader& r, T& out) {
    std::uint32_t seen = 0;
    bool first = true, more = false;
    for (;;) {
      if (!r.map_next_key(first, more)) return false;
      if (!more) break;
      std::string_view key;
      if (!r.read_str(key)) return false;
      const int idx = field_index(key);
      if (idx < 0) {
        if (!r.map_colon() || !r.skip_value()) return false;
        continue;
      }
      if (seen & (1u << idx)) [[unlikely]]
        return duplicate(r, idx);
      seen |= 1u << idx;
      if (!r.map_colon() || !read_field_at(r, out, idx, std::make_index_sequence<N>{})) {
        return false;
      }
    }
    r.bump();  // "}"
    constexpr std::uint32_t required = required_mask(std::make_index_sequence<N>{});
    if ((seen & required) != required) [[unlikely]]
      return missing(r, required & ~seen);
    return true;
  }

  // `ended_at`: -1 while every element so far was present, the field number where a
  // too-short array ended, or -2 after an error.
  static bool read_array(Reader& r, T& out) {
    bool first = true;
    int ended_at = -1;
    read_elements(r, out, first, ended_at, std::make_index_sequence<N>{});
    if (ended_at == -2) return false;
    if (ended_at >= 0) [[unlikely]] {
      r.bump();  // "]": reported just past it
      return r.fail_here("invalid length " + std::to_string(ended_at) + ", expected " +
                         expecting_len());
    }
    return r.seq_end();
  }
  template <std::size_t... I>
  static void read_elements(Reader& r, T& out, bool& first, int& ended_at,
                            std::index_sequence<I...>) {
    (void)(read_element<I>(r, out, first, ended_at) && ...);
  }
  // Reads element I; false stops the reading (an error, or the array is too short).
  template <std::size_t I>
  static bool read_element(Reader& r, T& out, bool& first, int& ended_at) {
    bool more = false;
    if (!r.seq_next(first, more)) {
      ended_at = -2;
      return false;
    }
    if (!more) {
      if (field_at<I>().presence == Presence::Defaulted) return true;
      ended_at = static_cast<int>(I);
      return false;
    }
    if (!read_field<I>(r, out)) {
      ended_at = -2;
      return false;
    }
    return true;
  }

  template <std::size_t... I>
  static constexpr std::uint32_t required_mask(std::index_sequence<I...>) {
    return ((field_at<I>().presence == Presence::Required ? (1u << I) : 0u) | ...);
  }

  [[gnu::cold]] static bool duplicate(Reader& r, int idx) {
    r.skip_ws();  // reported past the key and the whitespace after it
    return r.fail_here("duplicate field `" + std::string(key_of(idx)) + "`");
  }
  // The first missing required field in declaration order.
  [[gnu::cold]] static bool missing(Reader& r, std::uint32_t missing_mask) {
    const int idx = std::countr_zero(missing_mask);
    return r.fail_here("missing field `" + std::string(key_of(idx)) + "`");
  }
  static std::string_view key_of(int idx) {
    return key_of_impl(idx, std::make_index_sequence<N>{});
  }
  template <std::size_t... I>
  static std::string_view key_of_impl(int idx, std::index_sequence<I...>) {
    std::string_view k;
    (void)((idx == static_cast<int>(I) ? (k = field_at<I>().key, true) : false) || ...);
    return k;
  }
};

// ---- Codec selection ----------------------------------------------------------------------

template <class T>
requires DeclaredRecord<T>
struct DefaultCodecOf<T> {
  using type = RecordCodec<T>;
};
template <class E>
requires DeclaredEnum<E>
struct DefaultCodecOf<E> {
  using type = EnumCodec<E>;
};
template <>
struct DefaultCodecOf<bool> {
  using type = BoolCodec;
};
template <>
struct DefaultCodecOf<std::string> {
  using type = StringCodec;
};
template <>
struct DefaultCodecOf<std::uint8_t> {
  using type = U8;
};
template <>
struct DefaultCodecOf<std::uint32_t> {
  using type = U32;
};
template <>
struct DefaultCodecOf<std::uint64_t> {
  using type = U64;
};
template <>
struct DefaultCodecOf<std::int8_t> {
  using type = I8;
};
template <>
struct DefaultCodecOf<std::int64_t> {
  using type = I64;
};
template <>
struct DefaultCodecOf<float> {
  using type = F32;
};
template <>
struct DefaultCodecOf<double> {
  using type = F64;
};
template <>
struct DefaultCodecOf<JsonValue> {
  using type = JsonValueCodec;
};
template <class T>
struct DefaultCodecOf<std::vector<T>> {
  using type = ListOf<DefaultCodec<T>>;
};
template <class T>
struct DefaultCodecOf<std::optional<T>> {
  using type = OptionOf<DefaultCodec<T>>;
};
template <class A, class B>
struct DefaultCodecOf<std::pair<A, B>> {
  using type = PairOf<DefaultCodec<A>, DefaultCodec<B>>;
};
template <class V, class H, class Eq, class Alloc>
struct DefaultCodecOf<std::unordered_map<std::string, V, H, Eq, Alloc>> {
  using type = StringKeyMap<std::unordered_map<std::string, V, H, Eq, Alloc>, DefaultCodec<V>>;
};
template <class V, class H, class Eq, class Alloc>
struct DefaultCodecOf<std::unordered_map<std::uint32_t, V, H, Eq, Alloc>> {
  using type = IntKeyMap<std::unordered_map<std::uint32_t, V, H, Eq, Alloc>, U32, DefaultCodec<V>>;
};

// ---- Entry --------------------------------------------------------------------------------

// The definition behind `from_json_slice`: the record's source file defines its
// specialisation as
//   template <> std::expected<Schema, JsonError> from_json_slice<Schema>(ByteSpan input) {
//     return read_whole<Schema>(input);
//   }
template <class T>
std::expected<T, JsonError> read_whole(std::span<const std::uint8_t> input) {
  Reader r(input);
  T value{};
  if (!DefaultCodec<T>::read(r, value) || !r.finish()) [[unlikely]]
    return std::unexpected(r.take_error());
  return value;
}

}  // namespace kavori::json
