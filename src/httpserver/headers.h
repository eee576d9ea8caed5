// Header fields of requests and responses: names in canonical capitalisation
// ("content-type" becomes "Content-Type"), several values per name kept in
// the order they were added.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::httpserver {

// The canonical form of a header name: the first letter and every letter
// after a "-" upper case, the others lower case. A name with a character
// that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  // Replaces every value of the name, compared as spelt, with this one,
  // keeping the name's own spelling on the wire (some receivers match
  // header names case-sensitively).
  void SetVerbatim(std::string_view name, std::string_view value);
  // Appends a value.
  void Add(std::string_view name, std::string_view value);
  // The first value, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }

private:
  std::vector<Field> fields_;
};

}  // namespace zelvane::httpserver
