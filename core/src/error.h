#pragma once
// The library's one error type, and the I/O error that the storage readers report.
//
// Nothing in the core throws: every fallible operation returns `Result<T>` (value or
// `Error`) or `IoResult<T>` (value or `IoError`). An `IoError` converts implicitly into
// `Error::Io`, so `KV_TRY` on an `IoResult` inside a function returning `Result` carries
// the storage layer's error up unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kavori {

// The kinds of I/O error in use. The OS kinds are kept only to tell them apart in tests;
// no caller inspects the kind to decide anything.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  InvalidData,
  UnexpectedEof,
  InvalidInput,
  Other,
};

// The text of an I/O error, behind one pointer: an immutable heap block the message owns, or a
// shared fixed text (`IoMessage::Fixed`, static storage), which no message frees or copies.
// The fixed texts of hot failure paths ("failed to fill whole buffer") are reported that way,
// so those failures allocate nothing. Reads like a string: compares with text, converts to
// std::string_view and std::string, streams.
class IoMessage {
  struct Rep {
    const char* data;  // NUL-terminated
    std::size_t size;
    bool heap;  // the block is the message's own (new/delete), else a shared constant
  };

 public:
  // A fixed text that any number of messages share; an object of static storage duration.
  class Fixed {
   public:
    constexpr explicit Fixed(const char* text)
        : rep_{text, std::char_traits<char>::length(text), false} {}
    Fixed(const Fixed&) = delete;
    Fixed& operator=(const Fixed&) = delete;

   private:
    friend class IoMessage;
    Rep rep_;
  };

  IoMessage() = default;
  IoMessage(const std::string& text)
      : rep_(copy_of(text)) {}                               // NOLINT(google-explicit-constructor)
  IoMessage(std::string_view text) : rep_(copy_of(text)) {}  // NOLINT(google-explicit-constructor)
  IoMessage(const char* text) : rep_(copy_of(text)) {}       // NOLINT(google-explicit-constructor)
  IoMessage(const Fixed& text) : rep_(&text.rep_) {}         // NOLINT(google-explicit-constructor)
  // Refers to `text` without copying its characters; `text` must have static storage
  // duration. Costs one small allocation: texts of hot paths are `Fixed` instead.
  [[nodiscard]] static IoMessage literal(const char* text);

  IoMessage(IoMessage&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  IoMessage& operator=(IoMessage&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = std::exchange(other.rep_, nullptr);
    }
    return *this;
  }
  IoMessage(const IoMessage& other)
      : rep_(other.rep_ != nullptr && other.rep_->heap ? copy_of(other.view()) : other.rep_) {}
  IoMessage& operator=(const IoMessage& other) {
    if (this != &other) *this = IoMessage(other);
    return *this;
  }
  ~IoMessage() { release(); }

  // Whether this message is the shared fixed text `text`.
  [[nodiscard]] bool is(const Fixed& text) const { return rep_ == &text.rep_; }

  [[nodiscard]] std::string_view view() const {
    return rep_ != nullptr ? std::string_view(rep_->data, rep_->size) : std::string_view();
  }
  [[nodiscard]] const char* c_str() const { return rep_ != nullptr ? rep_->data : ""; }
  [[nodiscard]] bool empty() const { return view().empty(); }
  [[nodiscard]] std::size_t size() const { return view().size(); }
  [[nodiscard]] std::size_t find(std::string_view text, std::size_t pos = 0) const {
    return view().find(text, pos);
  }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(view()); }  // NOLINT

  friend bool operator==(const IoMessage& a, const IoMessage& b) { return a.view() == b.view(); }
  friend bool operator==(const IoMessage& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const IoMessage& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const IoMessage& a, const char* b) { return a.view() == b; }
  friend std::string operator+(std::string a, const IoMessage& b) { return a.append(b.view()); }
  friend std::string operator+(const IoMessage& a, std::string_view b) {
    return std::string(a.view()).append(b);
  }

 private:
  explicit IoMessage(const Rep* rep) : rep_(rep) {}
  // A heap block holding the representation and, right after it, the characters.
  static const Rep* copy_of(std::string_view text);
  void release() {
    if (rep_ != nullptr && rep_->heap) free_rep(rep_);
    rep_ = nullptr;
  }
  static void free_rep(const Rep* rep);

  const Rep* rep_ = nullptr;  // null: the empty text
};

std::ostream& operator<<(std::ostream& out, const IoMessage& message);

// Kind and code inline, the text behind one pointer: two words on 64-bit, so that an
// `IoResult<std::uint64_t>` is three.
struct IoError {
  IoError() = default;
  IoError(IoErrorKind error_kind, IoMessage text, int code = 0)
      : kind(error_kind), os_code(code), message(std::move(text)) {}

  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;    // the platform's error number for errors the OS reported, else 0
  IoMessage message;  // the whole text, e.g. "early eof" or "No such file ... (os error 2)"
};

// Factories, one per kind.
[[nodiscard]] IoError invalid_data(std::string message);
[[nodiscard]] IoError unexpected_eof(std::string message);
[[nodiscard]] IoError invalid_input(std::string message);
[[nodiscard]] IoError other_error(std::string message);
// "failed to fill whole buffer": a fixed-size read past the end of the input. One shared
// text, so this failure allocates nothing.
inline constexpr char FILL_BUFFER_EOF_TEXT[] = "failed to fill whole buffer";
inline constexpr IoMessage::Fixed FILL_BUFFER_EOF_MESSAGE{FILL_BUFFER_EOF_TEXT};
[[nodiscard]] inline IoError fill_buffer_eof() {
  return IoError{IoErrorKind::UnexpectedEof, IoMessage(FILL_BUFFER_EOF_MESSAGE), 0};
}
// An error the platform reported, as its own text followed by " (os error N)".
// Defined in the file-access layer, the one place that knows the platform.
[[nodiscard]] IoError os_error(int code);

// `Error` is a kind plus at most one payload, so that every `Result<T>` stays small: the
// kind and, for `DocumentNotFound`, the document number are held inline; the text of the
// text-bearing kinds (the I/O error, the message, the two type names) sits in one immutable
// heap representation that `payload_` owns and that is built once, when the error is made.
// `IndexClosed` and `DocumentNotFound` carry no payload and allocate nothing; nor does the
// `fill_buffer_eof()` I/O error, whose representation is one shared constant that is never
// freed (so carrying the hot failure of a short read up as an `Error` costs no allocation).
//
// Layout: kind_ (1 byte), doc_ (4 bytes), payload_ (one pointer): 16 bytes on 64-bit.
class Error {
 public:
  // The ten variants, in their declared order.
  enum class Kind : std::uint8_t {
    Io,
    FieldNotFound,
    InvalidFieldType,
    Corruption,
    Serialization,
    IndexClosed,
    DocumentNotFound,
    Schema,
    Query,
    Internal,
  };

  // Implicit on purpose: an I/O error travelling up through a core operation becomes
  // `Error::Io` unchanged.
  Error(IoError io);  // NOLINT(google-explicit-constructor)

  static Error io(IoError e) { return Error(std::move(e)); }
  static Error field_not_found(std::string s) { return Error(Kind::FieldNotFound, std::move(s)); }
  static Error invalid_field_type(std::string expected, std::string got);
  static Error corruption(std::string s) { return Error(Kind::Corruption, std::move(s)); }
  static Error serialization(std::string s) { return Error(Kind::Serialization, std::move(s)); }
  static Error index_closed() { return Error(Kind::IndexClosed, 0); }
  static Error document_not_found(std::uint32_t doc) { return Error(Kind::DocumentNotFound, doc); }
  static Error schema(std::string s) { return Error(Kind::Schema, std::move(s)); }
  static Error query(std::string s) { return Error(Kind::Query, std::move(s)); }
  static Error internal(std::string s) { return Error(Kind::Internal, std::move(s)); }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  // An error is moved up to its caller, never copied; the copy (a deep one) exists only
  // because std::expected requires it of some operations.
  Error(const Error& other);
  Error& operator=(const Error& other);
  ~Error();

  [[nodiscard]] Kind kind() const { return kind_; }
  // The I/O error inside `Error::Io`, else nullptr.
  [[nodiscard]] const IoError* io_error() const;

  // Appends the message to `sink`. The message is the error's only text form.
  void write_message(std::string& sink) const;
  [[nodiscard]] std::string message() const;

 private:
  struct Payload;  // defined in error.cpp
  struct PayloadDeleter {
    void operator()(const Payload* p) const;
  };
  // The one shared representation (of `fill_buffer_eof()`), and whether `p` is it.
  static const Payload* fill_buffer_eof_payload();
  static bool is_shared(const Payload* p) { return p == fill_buffer_eof_payload(); }

  Error(Kind kind, std::string text);
  Error(Kind kind, std::uint32_t doc) : kind_(kind), doc_(doc) {}

  Kind kind_;
  std::uint32_t doc_ = 0;                                   // DocumentNotFound: the document
  std::unique_ptr<const Payload, PayloadDeleter> payload_;  // null for the payload-free kinds
};

template <class T>
using Result = std::expected<T, Error>;
template <class T>
using IoResult = std::expected<T, IoError>;

static_assert(sizeof(IoMessage) == sizeof(void*));
static_assert(sizeof(IoError) <= 2 * sizeof(void*));
static_assert(sizeof(IoResult<std::uint64_t>) <= 3 * sizeof(void*));
// For operations with no value.
using Status = Result<void>;
using IoStatus = IoResult<void>;

}  // namespace kavori

#define KV_CONCAT_INNER_(a, b) a##b
#define KV_CONCAT(a, b) KV_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result or IoResult) from the enclosing function.
#define KV_TRY(expr)                                    \
  do {                                                  \
    if (auto kv_r_ = (expr); !kv_r_) [[unlikely]]       \
      return std::unexpected(std::move(kv_r_).error()); \
  } while (0)

// KV_ASSIGN_OR_RETURN(auto footer, Footer::decode(reader));
#define KV_ASSIGN_OR_RETURN(lhs, expr) KV_AOR_(KV_CONCAT(kv_r_, __LINE__), lhs, expr)
#define KV_AOR_(tmp, lhs, expr)                     \
  auto tmp = (expr);                                \
  if (!tmp) [[unlikely]]                            \
    return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
