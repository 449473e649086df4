#include "document.h"

#include "json/record.h"

namespace kavori {

namespace json {

template <>
struct RecordDesc<FieldValue::SparseVector> {
  using T = FieldValue::SparseVector;
  static constexpr std::string_view name = "variant FieldValue::SparseVector";
  static constexpr auto fields = std::tuple{
      field("indices", &T::indices),
      field("values", &T::values),
  };
};

// A stored value: only an object with exactly one key, the variant name, holding the
// payload. A bare variant name is refused: every variant carries data.
struct FieldValueCodec {
  using value_type = FieldValue;

  static bool read(Reader& r, FieldValue& out) {
    const int c = r.peek_ws();
    if (c == '{') [[likely]] {
      if (!r.enter()) return false;
      r.bump();
      std::size_t idx;
      if (!r.read_variant_key(FIELD_TYPE_NAMES, idx) || !r.map_colon() ||
          !read_payload(r, idx, out) || !r.end_variant_object()) {
        return false;
      }
      r.leave();
      return true;
    }
    if (c == '"') {
      std::size_t idx;
      if (!r.read_variant_name(FIELD_TYPE_NAMES, idx)) return false;
      return r.fail_here(static_cast<FieldValue::Kind>(idx) == FieldValue::Kind::SparseVector
                             ? "invalid type: unit variant, expected struct variant"
                             : "invalid type: unit variant, expected newtype variant");
    }
    if (c < 0) return r.fail_eof_value();
    return r.fail_past("expected value");
  }

 private:
  static bool read_payload(Reader& r, std::size_t idx, FieldValue& out) {
    using K = FieldValue::Kind;
    switch (static_cast<K>(idx)) {
      case K::Text:
        return StringCodec::read(r, out.value.emplace<0>());
      case K::U64:
        return U64::read(r, out.value.emplace<1>());
      case K::I64:
        return I64::read(r, out.value.emplace<2>());
      case K::F64:
        return F64::read(r, out.value.emplace<3>());
      case K::Bytes:
        return ListOf<U8>::read(r, out.value.emplace<4>());
      case K::SparseVector:
        return RecordCodec<FieldValue::SparseVector>::read(r, out.value.emplace<5>());
      case K::DenseVector:
        return ListOf<F32>::read(r, out.value.emplace<6>());
      case K::Json:
        return JsonValueCodec::read(r, out.value.emplace<7>());
    }
    return false;
  }
};

template <>
struct DefaultCodecOf<FieldValue> {
  using type = FieldValueCodec;
};

// The pairs of a document: a list read as any other, into room for a few fields made in
// one allocation (a fixed amount, not a count from the text), so that a document of a
// typical schema does not grow its list pair by pair.
struct FieldValuesCodec {
  using List = ListOf<PairOf<U32, FieldValueCodec>>;
  using value_type = List::value_type;
  static constexpr std::size_t INITIAL_CAPACITY = 8;

  static bool read(Reader& r, value_type& out) {
    if (out.capacity() < INITIAL_CAPACITY) out.reserve(INITIAL_CAPACITY);
    return List::read(r, out);
  }
};

template <>
struct RecordDesc<Document> {
  static constexpr std::string_view name = "Document";
  static constexpr auto fields = std::tuple{
      field<FieldValuesCodec>("field_values", &Document::field_values),
  };
};

template <>
std::expected<Document, JsonError> from_json_slice<Document>(std::span<const std::uint8_t> input) {
  return read_whole<Document>(input);
}

}  // namespace json
}  // namespace kavori
