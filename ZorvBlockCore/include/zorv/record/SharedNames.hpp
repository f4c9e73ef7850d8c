#pragma once

// A list of names that copies in constant time: copies share one immutable vector, and a
// copy that is changed takes a vector of its own first. A lockdown's record carries every
// blocked name, tens of thousands of them, and is copied each time only its progress
// changes (every ten seconds while a session runs); with a plain vector each of those
// copies, and the comparison that tells the progress alone changed, touched every name.
//
//   SharedNames names = std::vector<std::string>{"a.com", "b.com"};
//   SharedNames copy = names;      // no name copied
//   copy == names;                 // one pointer compared
//   copy.push_back("c.com");       // `copy` now has a vector of its own
//   const std::vector<std::string>& list = names;  // read as a vector
//
// It reads as `const std::vector<std::string>&` wherever one is taken. Not for several
// threads changing one list at once, as a vector is not; copies on different threads are
// fine, since the vector they share never changes.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorv {

class SharedNames {
 public:
  using Vector = std::vector<std::string>;
  using value_type = std::string;
  using size_type = std::size_t;
  using const_iterator = Vector::const_iterator;
  using iterator = const_iterator;

  SharedNames() = default;
  SharedNames(Vector names) : names_(share(std::move(names))) {}  // NOLINT: reads as a vector
  SharedNames(std::initializer_list<std::string> names) : SharedNames(Vector(names)) {}

  SharedNames& operator=(Vector names) {
    names_ = share(std::move(names));
    return *this;
  }
  SharedNames& operator=(std::initializer_list<std::string> names) { return *this = Vector(names); }

  // The names as a vector; valid while this list is neither changed nor gone.
  const Vector& list() const { return names_ ? *names_ : none(); }
  operator const Vector&() const { return list(); }  // NOLINT: reads as a vector

  const_iterator begin() const { return list().begin(); }
  const_iterator end() const { return list().end(); }
  size_type size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const std::string& operator[](size_type index) const { return list()[index]; }
  const std::string& front() const { return list().front(); }
  const std::string& back() const { return list().back(); }

  // Changes: the list takes a vector of its own first when it shares one.
  void push_back(std::string name) { own().push_back(std::move(name)); }
  template <typename... Args>
  std::string& emplace_back(Args&&... args) {
    return own().emplace_back(std::forward<Args>(args)...);
  }
  void clear() { names_.reset(); }
  template <typename It>
  void assign(It first, It last) {
    names_ = share(Vector(first, last));
  }
  // The vector itself, to change in place; the list's own from then on.
  Vector& mutableList() { return own(); }

  friend bool operator==(const SharedNames& a, const SharedNames& b) {
    return a.names_ == b.names_ || a.list() == b.list();
  }
  friend bool operator==(const SharedNames& a, const Vector& b) { return a.list() == b; }

 private:
  static std::shared_ptr<Vector> share(Vector names) {
    if (names.empty()) return nullptr;
    return std::make_shared<Vector>(std::move(names));
  }
  static const Vector& none() {
    static const Vector nothing;
    return nothing;
  }
  Vector& own() {
    if (!names_)
      names_ = std::make_shared<Vector>();
    else if (names_.use_count() > 1)
      names_ = std::make_shared<Vector>(*names_);
    return *names_;
  }

  // Shared with copies only while no copy changes it; null for none.
  std::shared_ptr<Vector> names_;
};

}  // namespace zorv
