#include "error.h"

#include <cstring>
#include <iterator>
#include <new>
#include <ostream>
#include <variant>

namespace kavori {

IoError invalid_data(std::string message) {
  return IoError{IoErrorKind::InvalidData, std::move(message), 0};
}
IoError unexpected_eof(std::string message) {
  return IoError{IoErrorKind::UnexpectedEof, std::move(message), 0};
}
IoError invalid_input(std::string message) {
  return IoError{IoErrorKind::InvalidInput, std::move(message), 0};
}
IoError other_error(std::string message) {
  return IoError{IoErrorKind::Other, std::move(message), 0};
}
std::ostream& operator<<(std::ostream& out, const IoMessage& message) {
  return out << message.view();
}

const IoMessage::Rep* IoMessage::copy_of(std::string_view text) {
  void* block = ::operator new(sizeof(Rep) + text.size() + 1);
  char* chars = static_cast<char*>(block) + sizeof(Rep);
  if (!text.empty()) std::memcpy(chars, text.data(), text.size());
  chars[text.size()] = '\0';
  return ::new (block) Rep{chars, text.size(), true};
}

IoMessage IoMessage::literal(const char* text) {
  return IoMessage(::new (::operator new(sizeof(Rep)))
                       Rep{text, std::char_traits<char>::length(text), true});
}

void IoMessage::free_rep(const Rep* rep) {
  // Both kinds of heap block (copy_of's and literal's) are raw storage holding a trivial Rep.
  ::operator delete(const_cast<Rep*>(rep));
}

// The one heap representation of an error's text: the I/O error for `Io`, the two type names
// for `InvalidFieldType`, the message for the other text-bearing kinds.
struct Error::Payload {
  struct FieldTypes {
    std::string expected;
    std::string got;
  };
  std::variant<std::string, IoError, FieldTypes> value;
};

const Error::Payload* Error::fill_buffer_eof_payload() {
  // Built in static storage and never destroyed: a thread the library never joins may still
  // carry this error after `main` returns. Building it allocates nothing (its text is a
  // `Fixed` one), so the deleter, which asks for it, never allocates.
  alignas(Payload) static unsigned char storage[sizeof(Payload)];
  static const Payload* const payload = ::new (storage) Payload{fill_buffer_eof()};
  return payload;
}

void Error::PayloadDeleter::operator()(const Payload* p) const {
  if (!is_shared(p)) delete p;
}

Error::Error(IoError io) : kind_(Kind::Io) {
  if (io.kind == IoErrorKind::UnexpectedEof && io.os_code == 0 &&
      io.message.is(FILL_BUFFER_EOF_MESSAGE)) {
    payload_.reset(fill_buffer_eof_payload());
  } else {
    payload_.reset(new Payload{std::move(io)});
  }
}

Error::Error(Kind kind, std::string text) : kind_(kind), payload_(new Payload{std::move(text)}) {}

Error Error::invalid_field_type(std::string expected, std::string got) {
  Error e(Kind::InvalidFieldType, 0);
  e.payload_.reset(new Payload{Payload::FieldTypes{std::move(expected), std::move(got)}});
  return e;
}

Error::Error(const Error& other)
    : kind_(other.kind_),
      doc_(other.doc_),
      payload_(other.payload_ == nullptr || is_shared(other.payload_.get())
                   ? other.payload_.get()
                   // A deep copy, alternative by alternative: copying the variant whole
                   // makes g++ 16 report its inactive members as maybe uninitialised.
                   : std::visit([](const auto& v) -> const Payload* { return new Payload{v}; },
                                other.payload_->value)) {}

Error& Error::operator=(const Error& other) {
  if (this != &other) *this = Error(other);
  return *this;
}

Error::~Error() = default;

const IoError* Error::io_error() const {
  if (kind_ != Kind::Io || !payload_) return nullptr;
  return std::get_if<IoError>(&payload_->value);
}

void Error::write_message(std::string& sink) const {
  // Each kind's fixed text, in the order of `Kind`; the payload follows it.
  static constexpr std::string_view PREFIX[] = {
      "IO error: ",           "Field not found: ",     "Invalid field type: expected ",
      "Index corruption: ",   "Serialization error: ", "Index is closed",
      "Document not found: ", "Schema error: ",        "Query error: ",
      "Internal error: ",
  };
  static_assert(std::size(PREFIX) == static_cast<std::size_t>(Kind::Internal) + 1);
  sink += PREFIX[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::DocumentNotFound) {
    sink += std::to_string(doc_);
    return;
  }
  if (!payload_) return;  // IndexClosed; or a moved-from error, which has lost its text
  if (const auto* text = std::get_if<std::string>(&payload_->value)) {
    sink += *text;
  } else if (const auto* io = std::get_if<IoError>(&payload_->value)) {
    sink += io->message.view();
  } else if (const auto* types = std::get_if<Payload::FieldTypes>(&payload_->value)) {
    sink += types->expected;
    sink += ", got ";
    sink += types->got;
  }
}

std::string Error::message() const {
  std::string s;
  write_message(s);
  return s;
}

}  // namespace kavori
