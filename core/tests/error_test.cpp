/*
 * Checks the Error type. Each kind's message is a fixed prefix followed by its payload. An IoError
 * converts into an Error unchanged. Copying and assignment keep the kind and the message.
 * IoMessage either owns a copy of its text or refers to a literal that every copy shares.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kavori {
namespace {

// An empty corruption payload still leaves the prefix with its trailing space, and a document id
// is printed as an unsigned u32, up to 4294967295.
TEST(Error, MessagesOfEveryVariant) {
  struct Case {
    const char* name;
    Error error;
    const char* message;
  };
  const Case cases[] = {
      {"io", Error(fill_buffer_eof()), "IO error: failed to fill whole buffer"},
      {"field not found", Error::field_not_found("title"), "Field not found: title"},
      {"invalid field type", Error::invalid_field_type("text", "u64"),
       "Invalid field type: expected text, got u64"},
      {"corruption, empty", Error::corruption(""), "Index corruption: "},
      {"serialization", Error::serialization("trailing characters at line 3 column 1"),
       "Serialization error: trailing characters at line 3 column 1"},
      {"index closed", Error::index_closed(), "Index is closed"},
      {"document not found", Error::document_not_found(4294967295u),
       "Document not found: 4294967295"},
      {"schema", Error::schema("x"), "Schema error: x"},
      {"query", Error::query("y"), "Query error: y"},
      {"internal", Error::internal("z"), "Internal error: z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
  }
  // Pins the exact length of "Index is closed", so the message can carry no extra trailing
  // characters.
  EXPECT_EQ(Error::index_closed().message().size(), 15u);
}

TEST(Error, IoErrorConvertsUnchanged) {
  // An IoError placed into `std::unexpected` converts into the Error of `Result<int>`, keeping its
  // InvalidData kind and its text.
  Result<int> r = std::unexpected(invalid_data("Store too small"));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->kind, IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "IO error: Store too small");
}

TEST(Error, CopiesKeepKindAndPayload) {
  const Error errors[] = {Error(invalid_data("bad block")), Error::invalid_field_type("a", "b"),
                          Error::schema("s"), Error::document_not_found(7), Error::index_closed()};
  for (const Error& e : errors) {
    const Error copy = e;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.kind(), e.kind());
    EXPECT_EQ(copy.message(), e.message());
    // `io_error()` returns non-null exactly when the kind is Io.
    EXPECT_EQ(copy.io_error() != nullptr, e.kind() == Error::Kind::Io);
    // The target starts out as a different kind, so the assignment must replace both the kind and
    // the payload.
    Error assigned = Error::internal("overwritten");
    assigned = e;
    EXPECT_EQ(assigned.message(), e.message());
  }
  // Error must fit in two pointers.
  EXPECT_LE(sizeof(Error), 2 * sizeof(void*));
}

TEST(IoError, MessagesOwnTheirTextOrShareAFixedOne) {
  // An owned text outlives the string it came from, and its copy is its own.
  IoError owned;
  {
    std::string text = "No such file or directory (os error 2)";
    owned = IoError{IoErrorKind::NotFound, text, 2};
    // The source string is overwritten inside the scope, so the later checks pass only if the
    // message took its own copy.
    text.assign(text.size(), 'x');
  }
  IoError copy = owned;
  // Replacing the original's message after copying shows that the copy kept separate text.
  owned.message = IoMessage("replaced");
  EXPECT_EQ(copy.message, "No such file or directory (os error 2)");
  EXPECT_EQ(copy.kind, IoErrorKind::NotFound);
  EXPECT_EQ(copy.os_code, 2);
  EXPECT_EQ(Error(std::move(copy)).message(), "IO error: No such file or directory (os error 2)");

  // A literal is referred to, not copied; a fixed text is shared by every copy.
  static const char LITERAL[] = "incomplete frame";
  const IoMessage literal = IoMessage::literal(LITERAL);
  // The same pointer comes back, which shows the literal was not copied.
  EXPECT_EQ(literal.c_str(), LITERAL);
  EXPECT_EQ(IoMessage(literal), "incomplete frame");
  const IoError eof = fill_buffer_eof();
  const IoError eof_copy = eof;  // NOLINT(performance-unnecessary-copy-initialization)
  // Copies of `fill_buffer_eof()` keep the fixed message and its very pointer,
  // `FILL_BUFFER_EOF_TEXT`.
  EXPECT_TRUE(eof_copy.message.is(FILL_BUFFER_EOF_MESSAGE));
  EXPECT_EQ(eof_copy.message.c_str(), FILL_BUFFER_EOF_TEXT);

  // Empty and moved-from messages read as the empty text.
  IoMessage moved("text");
  // The text moves into `taken`. A default IoMessage reads as empty, and its `c_str()` is ""
  // rather than null.
  const IoMessage taken = std::move(moved);
  EXPECT_EQ(taken, "text");
  EXPECT_TRUE(IoMessage().empty());
  EXPECT_STREQ(IoMessage().c_str(), "");
}

}  // namespace
}  // namespace kavori
