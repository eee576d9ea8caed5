/*
 * Turns records into JSON text and back, keeping to the conventions of Go's encoder. A Writer
 * gathers fields in the order of the calls and remembers the first failure until Encode reports
 * it, so callers need not check each field. A Reader parses the text once and hands out readers
 * for nested objects, which share the parsed tree and one failure flag. Reading an absent or null
 * key leaves the caller's value as it was, so after the last read the caller must ask status().
 * Both sides wipe the strings they still hold when they are destroyed.
 */
#include "catalogue/json_codec.h"

#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gojson.h"
#include "base/text.h"
#include "catalogue/errors.h"

namespace zelvane::catalogue::json {

using Json = nlohmann::ordered_json;

namespace {

// Overwrites every string of a value (keys are field names, not data).
// Walks with a stack of its own: a record nested deeply enough would
// otherwise overflow the thread's stack.
void wipeStrings(Json& j) {
  std::vector<Json*> pending{&j};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      // Taken by reference, so the string inside the tree is overwritten and not a copy of it.
      base::Wipe(v->get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (auto& item : *v) pending.push_back(&item);
    }
  }
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character outside the alphabet. That includes the padding sign, which is how
// the decoder refuses padding in the wrong place.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Each three bytes become four characters, and a remainder of one or two is padded. The single
// byte 0x4D splits into 19 and 16, which gives TQ==.
std::string Base64Encode(base::ByteView b) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 = 2 groups, so 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  std::size_t rest = b.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

base::Result<base::Bytes> Base64Decode(std::string_view in) {
  // Go's decoder skips line breaks; everything else must be the alphabet,
  // with padding to a whole quantum and zero bits after the last byte.
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  const base::Error bad = base::NewError("illegal base64 data");
  // Counted after the line breaks are gone. Empty input passes and decodes to no bytes.
  if (s.size() % 4 != 0) return bad;
  base::Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding is recognised in the last group only; elsewhere the sign goes through b64Value and
    // is refused.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = b64Value(s[i + static_cast<std::size_t>(k)]);
      if (v[k] < 0) return bad;
    }
    // Padded places stay 0. For TQ== the values 19 and 16 make n = 0x4D0000, and only its top byte
    // is kept.
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                      std::uint32_t(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Bits that belong to no byte must be zero. TR== gives n = 0x4D1000 and is refused, so a byte
    // string cannot be spelled in several ways through its padding bits.
    if ((pad == 2 && (n & 0xFFFF) != 0) || (pad == 1 && (n & 0xFF) != 0)) return bad;
  }
  return out;
}

// ---- Writer ----

struct Writer::Impl {
  // The ordered kind of object keeps insertion order, so the order of the Writer calls decides the
  // order of the keys.
  Json obj = Json::object();
  base::Error err;
  ~Impl() { wipeStrings(obj); }
  // Keeps the first error. Later fields are still accepted, but Encode will return the error and
  // no text.
  void fail() {
    if (!err) err = ErrInvalidRecord;
  }
  // Setting a key again replaces its value and leaves the key in its first position.
  void set(std::string_view key, Json v) { obj[std::string(key)] = std::move(v); }
};

Writer::Writer() : impl_(std::make_unique<Impl>()) {}
Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

// Takes the bytes without checking them, unlike Name, which fails the record on invalid UTF-8.
void Writer::Text(std::string_view key, std::string_view v) { impl_->set(key, std::string(v)); }
// The Omit forms write nothing for an empty or zero value. On reading, the key is then absent and
// the caller's default stands.
void Writer::TextOmit(std::string_view key, std::string_view v) {
  if (!v.empty()) Text(key, v);
}
// For text that must come back byte for byte: invalid UTF-8 fails the whole record and the key is
// not written.
void Writer::Name(std::string_view key, std::string_view v) {
  if (!base::ValidUTF8(v)) {
    impl_->fail();
    return;
  }
  impl_->set(key, std::string(v));
}
void Writer::NameOmit(std::string_view key, std::string_view v) {
  if (!v.empty()) Name(key, v);
}
void Writer::Int(std::string_view key, std::int64_t v) { impl_->set(key, v); }
void Writer::IntOmit(std::string_view key, std::int64_t v) {
  if (v != 0) Int(key, v);
}
void Writer::Uint(std::string_view key, std::uint64_t v) { impl_->set(key, v); }
void Writer::UintOmit(std::string_view key, std::uint64_t v) {
  if (v != 0) Uint(key, v);
}
void Writer::Bool(std::string_view key, bool v) { impl_->set(key, v); }
void Writer::BoolOmit(std::string_view key, bool v) {
  if (v) Bool(key, v);
}
void Writer::Float(std::string_view key, double v) {
  // JSON has no form for NaN or infinity, so such a value fails the record.
  if (!std::isfinite(v)) {
    impl_->fail();
    return;
  }
  impl_->set(key, v);
}
void Writer::FloatOmit(std::string_view key, double v) {
  // NaN compares unequal to 0 and so still reaches Float, where it fails; negative zero counts as
  // zero and is left out.
  if (v != 0) Float(key, v);
}
void Writer::Bytes(std::string_view key, base::ByteView v) { impl_->set(key, Base64Encode(v)); }
void Writer::BytesOmit(std::string_view key, base::ByteView v) {
  if (!v.empty()) Bytes(key, v);
}
// Writes an array of numbers and not base64, so the bytes 7 and 0 become [7,0]. Reader::Fixed
// expects this form.
void Writer::Fixed(std::string_view key, base::ByteView v) {
  Json arr = Json::array();
  for (std::uint8_t b : v) arr.push_back(b);
  impl_->set(key, std::move(arr));
}
void Writer::TextList(std::string_view key, const std::vector<std::string>& v) {
  Json arr = Json::array();
  for (const auto& s : v) arr.push_back(s);
  impl_->set(key, std::move(arr));
}
void Writer::NameList(std::string_view key, const std::vector<std::string>& v) {
  // The whole list is checked before any of it is written, so one bad entry leaves the key out
  // altogether.
  for (const auto& s : v) {
    if (!base::ValidUTF8(s)) {
      impl_->fail();
      return;
    }
  }
  TextList(key, v);
}
void Writer::NameListOmit(std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) NameList(key, v);
}
void Writer::Object(std::string_view key, Writer&& nested) {
  // A failure inside the nested writer would be lost with it, so it is passed on to this one.
  if (nested.impl_->err) impl_->fail();
  impl_->set(key, std::move(nested.impl_->obj));
  // The nested strings now belong to this writer, which will wipe them; the nested one is left
  // with an empty object.
  nested.impl_->obj = Json::object();
}
void Writer::ObjectList(std::string_view key, std::vector<Writer>&& items) {
  Json arr = Json::array();
  for (auto& w : items) {
    // One failed item fails the whole record, though the others are still moved in and keep their
    // order.
    if (w.impl_->err) impl_->fail();
    arr.push_back(std::move(w.impl_->obj));
    w.impl_->obj = Json::object();
  }
  impl_->set(key, std::move(arr));
}
void Writer::ObjectListOmit(std::string_view key, std::vector<Writer>&& items) {
  if (!items.empty()) ObjectList(key, std::move(items));
}
void Writer::Raw(std::string_view key, std::string_view json) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  // What is kept is the parsed value, so the spacing of the given text is lost.
  Json v = Json::parse(json.begin(), json.end(), nullptr, false);
  if (v.is_discarded()) {
    impl_->fail();
    return;
  }
  impl_->set(key, std::move(v));
}
void Writer::Message(std::string_view key, const localisation::Message& m) {
  Json o = Json::object();
  // The text is written even when empty; the key and the parameters only when there are some.
  o["text"] = m.Text;
  if (!m.Key.empty()) o["key"] = m.Key;
  if (!m.Parameters.empty()) {
    // A Go map: keys in byte order, which std::map already keeps.
    Json p = Json::object();
    for (const auto& [k, v] : m.Parameters) p[k] = v;
    o["parameters"] = std::move(p);
  }
  impl_->set(key, std::move(o));
}
void Writer::MessageOmit(std::string_view key, const std::optional<localisation::Message>& m) {
  if (m) Message(key, *m);
}

base::Result<std::string> Writer::Encode() const {
  // A remembered failure wins, so a record with a refused field never becomes text.
  if (impl_->err) return impl_->err;
  auto text = base::EncodeGoJSON(impl_->obj);
  if (!text.ok()) return ErrInvalidRecord;
  return std::move(*text);
}

// ---- Reader ----

namespace {
// Holds the parsed tree for all readers made from one text; the strings are wiped when the last of
// them goes.
struct Doc {
  Json root;
  ~Doc() { wipeStrings(root); }
};
}  // namespace

struct Reader::Impl {
  std::shared_ptr<Doc> doc;
  // Points into the tree owned by doc, so doc must be held for as long as this is used.
  const Json* obj = nullptr;
  // Shared with nested readers, so a bad field deep inside also fails the status of the outermost
  // reader.
  std::shared_ptr<bool> failed;

  void fail() const { *failed = true; }
  // The value at key, or null when absent or JSON null.
  const Json* find(std::string_view key) const {
    // Looked up by the view itself: a key string per lookup was a heap
    // allocation for every long key of every record read.
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Stores a whole number only if it fits T. Reading 256 into a uint8_t fails and leaves out
  // alone, and so does 1.0, which the parser holds as a float.
  template <typename T>
  void integer(std::string_view key, T& out) const {
    const Json* v = find(key);
    if (!v) return;
    // The parser keeps non-negative integers as unsigned and negative ones as signed. This case
    // must come first, because is_number_integer is true for both.
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail();
      out = static_cast<T>(u);
    } else if (v->is_number_integer()) {
      auto i = v->get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested before the cast, which would turn -1 into a huge positive number.
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return fail();
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
          return fail();
        }
      }
      out = static_cast<T>(i);
    } else {
      fail();
    }
  }
};

Reader::Reader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

base::Result<Reader> Reader::Parse(std::string_view text) {
  auto doc = std::make_shared<Doc>();
  doc->root = Json::parse(text.begin(), text.end(), nullptr, false);
  // The parser does not throw here. Malformed text and a top level that is no object, such as a
  // list, are refused alike.
  if (doc->root.is_discarded() || !doc->root.is_object()) return ErrInvalidRecord;
  auto impl = std::make_shared<Impl>();
  // Taken before doc is moved from, which leaves doc null; the tree itself does not move, so the
  // pointer stays good.
  impl->obj = &doc->root;
  impl->doc = std::move(doc);
  impl->failed = std::make_shared<bool>(false);
  return Reader(std::move(impl));
}

// The pattern of the readers below: absent or null leaves out unchanged, and a wrong type raises
// the flag, also without touching out.
void Reader::Text(std::string_view key, std::string& out) const {
  const Json* v = impl_->find(key);
  if (!v) return;
  if (!v->is_string()) return impl_->fail();
  out = v->get<std::string>();
}
void Reader::Int(std::string_view key, std::int64_t& out) const { impl_->integer(key, out); }
void Reader::Int(std::string_view key, int& out) const { impl_->integer(key, out); }
void Reader::Uint(std::string_view key, std::uint64_t& out) const { impl_->integer(key, out); }
void Reader::Uint(std::string_view key, std::uint32_t& out) const { impl_->integer(key, out); }
void Reader::Uint(std::string_view key, std::uint16_t& out) const { impl_->integer(key, out); }
void Reader::Uint(std::string_view key, std::uint8_t& out) const { impl_->integer(key, out); }
void Reader::Bool(std::string_view key, bool& out) const {
  const Json* v = impl_->find(key);
  if (!v) return;
  if (!v->is_boolean()) return impl_->fail();
  out = v->get<bool>();
}
void Reader::Float(std::string_view key, double& out) const {
  const Json* v = impl_->find(key);
  if (!v) return;
  // Whole numbers are accepted too, so a stored 2 reads as 2.0.
  if (!v->is_number()) return impl_->fail();
  out = v->get<double>();
}
void Reader::Bytes(std::string_view key, base::Bytes& out) const {
  const Json* v = impl_->find(key);
  if (!v) return;
  if (!v->is_string()) return impl_->fail();
  // Text that is not valid base64 raises the flag, and out keeps its old bytes.
  auto decoded = Base64Decode(v->get_ref<const std::string&>());
  if (!decoded.ok()) return impl_->fail();
  out = std::move(*decoded);
}
void Reader::Fixed(std::string_view key, std::span<std::uint8_t> out) const {
  const Json* v = impl_->find(key);
  if (!v) return;
  // The length must match exactly; a short array is not filled up, nor a long one cut.
  if (!v->is_array() || v->size() != out.size()) return impl_->fail();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Json& b = (*v)[i];
    // null reads as the zero value, element by element too.
    if (b.is_null()) {
      out[i] = 0;
      continue;
    }
    if (!b.is_number_integer()) return impl_->fail();
    // Read wide and checked before narrowing, since 256 cast straight to a byte would become 0. A
    // bad element leaves the earlier ones already written to out.
    auto n = b.get<std::int64_t>();
    if (n < 0 || n > 255) return impl_->fail();
    out[i] = static_cast<std::uint8_t>(n);
  }
}
void Reader::TextList(std::string_view key, std::vector<std::string>& out) const {
  const Json* v = impl_->find(key);
  if (!v) return;
  if (!v->is_array()) return impl_->fail();
  // Collected aside, so a bad element leaves the caller's list as it was.
  std::vector<std::string> items;
  for (const auto& s : *v) {
    if (s.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!s.is_string()) return impl_->fail();
    items.push_back(s.get<std::string>());
  }
  out = std::move(items);
}
// Returns nothing for an absent key as well as for a value that is no object; only the second
// raises the flag, so the two are told apart through status().
std::optional<Reader> Reader::Object(std::string_view key) const {
  const Json* v = impl_->find(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    impl_->fail();
    return std::nullopt;
  }
  // The copy shares the tree and the flag, so the nested reader stays valid even after this one is
  // gone.
  auto impl = std::make_shared<Impl>(*impl_);
  impl->obj = v;
  return Reader(std::move(impl));
}
std::vector<Reader> Reader::ObjectList(std::string_view key) const {
  std::vector<Reader> out;
  const Json* v = impl_->find(key);
  if (!v) return out;
  if (!v->is_array()) {
    impl_->fail();
    return out;
  }
  for (const auto& item : *v) {
    if (!item.is_object() && !item.is_null()) {
      impl_->fail();
      // One item of the wrong type drops the whole list, including the readers already made.
      return {};
    }
    auto impl = std::make_shared<Impl>(*impl_);
    // Stands in for null items, whose fields then all read as absent. It is static because the
    // readers keep a pointer to it.
    static const Json kEmpty = Json::object();
    impl->obj = item.is_null() ? &kEmpty : &item;
    out.push_back(Reader(std::move(impl)));
  }
  return out;
}
void Reader::Raw(std::string_view key, std::string& out) const {
  const Json* v = impl_->find(key);
  if (!v) return;
  // Encodes the parsed value anew, so the result may differ from the stored text in spacing.
  auto text = base::EncodeGoJSON(*v);
  if (!text.ok()) return impl_->fail();
  out = std::move(*text);
}
void Reader::Message(std::string_view key, std::optional<localisation::Message>& out) const {
  auto nested = Object(key);
  if (!nested) return;
  localisation::Message m;
  nested->Text("text", m.Text);
  nested->Text("key", m.Key);
  if (const Json* p = nested->impl_->find("parameters")) {
    // Both readers share the flag, so raising it here or on the nested one is the same. The return
    // leaves out unset.
    if (!p->is_object()) return impl_->fail();
    for (auto it = p->begin(); it != p->end(); ++it) {
      // A null parameter is kept with an empty value and not dropped.
      if (it->is_null()) {
        m.Parameters[it.key()] = "";
        continue;
      }
      if (!it->is_string()) return impl_->fail();
      m.Parameters[it.key()] = it->get<std::string>();
    }
  }
  // Reached even when the text or key had the wrong type; the flag is then up, so the message
  // counts only once status() is ok.
  out = std::move(m);
}

// The flag is never lowered, so one call after the last read covers all fields, nested ones
// included.
base::Status Reader::status() const {
  if (*impl_->failed) return ErrInvalidRecord;
  return base::Ok();
}

}  // namespace zelvane::catalogue::json
