#pragma once
// IndexIterator: the forward iterator of a container read by position (`c[i]` gives the
// element by value), for range-for over decoded-on-read indexes.

#include <cstddef>

namespace kavori {

template <class Container>
class IndexIterator {
 public:
  IndexIterator(const Container* container, std::size_t i) : container_(container), i_(i) {}
  auto operator*() const { return (*container_)[i_]; }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  friend bool operator==(const IndexIterator&, const IndexIterator&) = default;

 private:
  const Container* container_;
  std::size_t i_;
};

}  // namespace kavori
