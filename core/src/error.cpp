#include "error.h"

#include <ostream>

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

void Error::write_message(std::string& sink) const {
  switch (kind_) {
    case Kind::Io:
      sink += "IO error: ";
      sink += io_.message;
      return;
    case Kind::FieldNotFound:
      sink += "Field not found: ";
      sink += text_;
      return;
    case Kind::InvalidFieldType:
      sink += "Invalid field type: expected ";
      sink += text_;
      sink += ", got ";
      sink += text2_;
      return;
    case Kind::Corruption:
      sink += "Index corruption: ";
      sink += text_;
      return;
    case Kind::Serialization:
      sink += "Serialization error: ";
      sink += text_;
      return;
    case Kind::IndexClosed:
      sink += "Index is closed";
      return;
    case Kind::DocumentNotFound:
      sink += "Document not found: ";
      sink += std::to_string(doc_);
      return;
    case Kind::Schema:
      sink += "Schema error: ";
      sink += text_;
      return;
    case Kind::Query:
      sink += "Query error: ";
      sink += text_;
      return;
    case Kind::Internal:
      sink += "Internal error: ";
      sink += text_;
      return;
  }
}

std::string Error::message() const {
  std::string s;
  write_message(s);
  return s;
}

}  // namespace kavori
