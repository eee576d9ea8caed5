/*
 * Turns nlohmann JSON values into the bytes Go's encoder would write. Both EncodeGoJSON overloads
 * start with an empty string and hand it to encode, which walks the value recursively and appends
 * as it goes. Strings and object keys go through AppendGoJSONString, doubles through
 * AppendGoJSONFloat. The first failure ends the walk, and the partial text is dropped.
 */
#include "base/gojson.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"

namespace zelvane::base {

void AppendGoJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // The index moves by one for ASCII and by the decoded width otherwise, so the loop relies on
  // DecodeRune giving a width above zero for invalid input too.
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            // 0x7f also ends up here and is copied unescaped.
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (!r.valid) {
      // The replacement is written as a six-character escape, not as the UTF-8 bytes of U+FFFD.
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out.push_back('"');
}

bool AppendGoJSONFloat(std::string& out, double f) {
  // Nothing has been appended yet, so out is unchanged when this returns false.
  if (std::isnan(f) || std::isinf(f)) return false;
  char buf[64];
  double a = std::fabs(f);
  std::to_chars_result r;
  // Zero is excluded so that it stays in fixed form; -0.0 gives "-0". The bounds put 1e20 in fixed
  // form with all its digits and 1e21 in exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    // Without a precision, to_chars writes the shortest digits that read back as the same double,
    // so 1.0 becomes "1".
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // Go writes e-07 as e-7 and keeps at least two digits otherwise.
    size_t e = s.find('e');
    // "1e-07" splits into "1", '-' and "07"; the leading zero is then dropped, giving "1e-7".
    // "1e+21" comes out unchanged.
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string digits = s.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
    if (sign == '+' && digits.size() < 2) digits.insert(0, "0");
    s = mant + "e" + sign + digits;
  }
  out += s;
  return true;
}

namespace {
// A template because json and ordered_json are distinct types. After an error, out may hold the
// start of a document and must not be used.
template <typename J>
Status encode(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return Ok();
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return Ok();
    case nlohmann::json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
      out.append(buf, r.ptr);
      return Ok();
    }
    // Kept apart from the signed case: 18446744073709551615 read as int64 would come out as -1.
    case nlohmann::json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return Ok();
    }
    case nlohmann::json::value_t::number_float: {
      double f = v.template get<double>();
      if (!AppendGoJSONFloat(out, f)) return Errorf("json: unsupported value: %v", f);
      return Ok();
    }
    case nlohmann::json::value_t::string:
      AppendGoJSONString(out, v.template get_ref<const std::string&>());
      return Ok();
    case nlohmann::json::value_t::binary:
      return NewError("json: unsupported type: binary");
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        ZV_TRY(encode(out, e));
      }
      out.push_back(']');
      return Ok();
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Keys are written in the container's own iteration order; nothing is sorted here.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendGoJSONString(out, it.key());
        out.push_back(':');
        ZV_TRY(encode(out, it.value()));
      }
      out.push_back('}');
      return Ok();
    }
  }
  // Reached only if the type matches none of the cases above.
  return NewError("json: unsupported value");
}
}  // namespace

Result<std::string> EncodeGoJSON(const nlohmann::json& value) {
  std::string out;
  ZV_TRY(encode(out, value));
  return out;
}

Result<std::string> EncodeGoJSON(const nlohmann::ordered_json& value) {
  std::string out;
  ZV_TRY(encode(out, value));
  return out;
}

}  // namespace zelvane::base
