/*
 * Translates between DNS packets and Message values. Decode moves a Reader over the packet through
 * header, questions and the three record lists, and Encode appends the same parts in the same
 * order to a Writer. The helpers of both report failure as false, and the first failure discards
 * the whole message, so no partial result gets out. Names may be compressed on input but are
 * written in full. The free functions compare names and convert them to and from dotted text.
 */
#include "mdns/message.h"

#include <string_view>

#include "base/text.h"

namespace zelvane::mdns {
namespace {

// A cursor over bytes it does not own, so the packet must outlive it. Every move keeps pos_ at or
// below the packet size, which is why left() cannot wrap around.
class Reader {
public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return p_.size() - pos_; }

  bool u16(std::uint16_t& out) {
    if (left() < 2) return false;
    out = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (left() < 4) return false;
    out = static_cast<std::uint32_t>(p_[pos_]) << 24 | static_cast<std::uint32_t>(p_[pos_ + 1]) << 16 |
          static_cast<std::uint32_t>(p_[pos_ + 2]) << 8 | p_[pos_ + 3];
    pos_ += 4;
    return true;
  }

  // Reads a name at the position, following compression pointers. Each
  // pointer must point before the start of the stretch that holds it, so
  // the offsets fall strictly and no loop can form.
  bool name(Name& out) {
    out.clear();
    // at walks through the labels and may jump, while pos_ moves only once, to the byte after the
    // name in the place where it was started.
    std::size_t at = pos_;
    std::size_t segmentStart = pos_;
    std::size_t wire = 1;  // the root label's zero byte
    bool jumped = false;
    for (;;) {
      if (at >= p_.size()) return false;
      const std::uint8_t len = p_[at];
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p_.size()) return false;
        // A pointer is 14 bits wide: the low six bits of the first byte, then the second byte.
        // 0xC0 0x0C gives offset 12, the first byte after the header.
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p_[at + 1];
        // A pointer at offset 12 that names 12 is refused here, since the stretch also starts at
        // 12.
        if (target >= segmentStart) return false;
        // The next field follows the first pointer, wherever that leads, so later jumps must not
        // move pos_ again.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        segmentStart = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // 0x40 and 0x80: no such label types here
      if (at + 1 + len > p_.size()) return false;
      // Counts the name as expanded, so pointers cannot be used to build one longer than the
      // limit. Three labels of 63 and one of 61 give 3*64 + 62 + 1 = 255 and still pass.
      wire += 1 + static_cast<std::size_t>(len);
      if (wire > kMaxNameBytes) return false;
      out.emplace_back(reinterpret_cast<const char*>(p_.data() + at + 1), len);
      at += 1 + len;
    }
  }

  // Takes an absolute offset and only moves forward.
  bool skipTo(std::size_t end) {
    if (end > p_.size() || end < pos_) return false;
    pos_ = end;
    return true;
  }
  // Neither checks n nor advances. The caller must have compared n with left() and must call
  // skipTo afterwards.
  std::span<const std::uint8_t> bytes(std::size_t n) const { return p_.subspan(pos_, n); }

private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

bool readQuestion(Reader& r, Question& q) {
  std::uint16_t cls = 0;
  if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls)) return false;
  q.unicastResponse = (cls & 0x8000) != 0;
  q.qclass = cls & 0x7FFF;
  return true;
}

bool readRecord(Reader& r, Record& rec) {
  std::uint16_t cls = 0;
  std::uint16_t rdlen = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(rdlen)) return false;
  rec.cacheFlush = (cls & 0x8000) != 0;
  rec.rrclass = cls & 0x7FFF;
  // Must come before the switch, because the cases below take rdlen bytes without a further check.
  if (rdlen > r.left()) return false;
  const std::size_t end = r.pos() + rdlen;
  switch (rec.type) {
    case kTypeA: {
      if (rdlen != 4) return false;
      auto b = r.bytes(4);
      std::copy(b.begin(), b.end(), rec.a.begin());
      return r.skipTo(end);
    }
    case kTypePTR:
      // A name is read against the whole packet, not against rdlen, so the position has to land
      // exactly on end for the data to be well formed.
      return r.name(rec.target) && r.pos() == end;
    case kTypeSRV:
      // The three numbers take 6 bytes. With rdlen 4 the position would already be 2 past end, and
      // the comparison stops there before a name is read from the next record.
      return r.u16(rec.priority) && r.u16(rec.weight) && r.u16(rec.port) && r.pos() <= end && r.name(rec.target) &&
             r.pos() == end;
    case kTypeTXT: {
      if (rdlen == 0) return false;
      auto b = r.bytes(rdlen);
      std::size_t i = 0;
      while (i < b.size()) {
        const std::size_t n = b[i];
        // A length byte that reaches past the record's data refuses the record. A length of 0 is
        // valid and adds an empty string.
        if (i + 1 + n > b.size()) return false;
        rec.txt.emplace_back(reinterpret_cast<const char*>(b.data() + i + 1), n);
        i += 1 + n;
      }
      return r.skipTo(end);
    }
    default: {
      auto b = r.bytes(rdlen);
      rec.raw.assign(b.begin(), b.end());
      return r.skipTo(end);
    }
  }
}

// Each question takes at least 5 bytes and each record 11, so a count that
// cannot fit is refused before anything is allocated for it.
bool countsFit(std::size_t left, std::size_t qd, std::size_t rr) { return qd * 5 + rr * 11 <= left; }

// Appends to a growing buffer. The number writers return true just so that calls can be chained
// with &&; after a false from name or record the buffer holds a partial message and must be
// dropped, as Encode does.
class Writer {
public:
  bool u8(std::uint8_t v) {
    out_.push_back(v);
    return true;
  }
  bool u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
    return true;
  }
  bool u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)) && u16(static_cast<std::uint16_t>(v)); }
  bool name(const Name& n) {
    std::size_t wire = 1;
    for (const std::string& label : n) {
      // The limit of 63 also keeps the top two bits of the length byte clear, so a reader cannot
      // take it for a compression pointer. An empty label would read as the end of the name.
      if (label.empty() || label.size() > kMaxLabelBytes) return false;
      wire += 1 + label.size();
      if (wire > kMaxNameBytes) return false;
      out_.push_back(static_cast<std::uint8_t>(label.size()));
      out_.insert(out_.end(), label.begin(), label.end());
    }
    out_.push_back(0);
    return true;
  }
  bool record(const Record& r) {
    if (!name(r.name) || !u16(r.type) || !u16(static_cast<std::uint16_t>((r.rrclass & 0x7FFF) | (r.cacheFlush ? 0x8000 : 0))) ||
        !u32(r.ttl)) {
      return false;
    }
    // The data length is known only after the data is written, so two zero bytes hold its place
    // and are overwritten below. For an A record the buffer grows by 2 + 4 bytes and the field
    // becomes 4.
    const std::size_t lenAt = out_.size();
    u16(0);
    switch (r.type) {
      case kTypeA:
        out_.insert(out_.end(), r.a.begin(), r.a.end());
        break;
      case kTypePTR:
        if (!name(r.target)) return false;
        break;
      case kTypeSRV:
        if (!u16(r.priority) || !u16(r.weight) || !u16(r.port) || !name(r.target)) return false;
        break;
      case kTypeTXT:
        if (r.txt.empty()) {
          out_.push_back(0);  // the one empty string RFC 6763 asks for
        }
        for (const std::string& s : r.txt) {
          if (s.size() > 255) return false;
          out_.push_back(static_cast<std::uint8_t>(s.size()));
          out_.insert(out_.end(), s.begin(), s.end());
        }
        break;
      default:
        out_.insert(out_.end(), r.raw.begin(), r.raw.end());
    }
    const std::size_t len = out_.size() - lenAt - 2;
    if (len > 0xFFFF) return false;
    out_[lenAt] = static_cast<std::uint8_t>(len >> 8);
    out_[lenAt + 1] = static_cast<std::uint8_t>(len);
    return true;
  }
  std::vector<std::uint8_t>& bytes() { return out_; }

private:
  std::vector<std::uint8_t> out_;
};

}  // namespace

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!base::EqualFoldASCII(a[i], b[i])) return false;
  }
  return true;
}

// A dot inside a label is not marked, so {"a.b"} gives "a.b.", which ParseName would split into
// two labels.
std::string NameText(const Name& name) {
  std::string out;
  for (const std::string& label : name) {
    out += label;
    out += '.';
  }
  return out;
}

// Both "" and "." give the root, an empty list. One trailing dot is dropped, so "a.." still fails
// on the empty label left behind. Lengths are not checked here; Encode does that.
std::optional<Name> ParseName(std::string_view text) {
  Name out;
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return std::nullopt;
    out.emplace_back(label);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::optional<Message> Decode(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxDatagram) return std::nullopt;
  Reader r(packet);
  Message m;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
  // Runs before the resizes, so a bare header that claims 200 answers, at least 2200 bytes, costs
  // no memory.
  if (!countsFit(r.left(), qd, std::size_t{an} + ns + ar)) return std::nullopt;
  m.questions.resize(qd);
  for (Question& q : m.questions) {
    if (!readQuestion(r, q)) return std::nullopt;
  }
  // The lists must be read in this order, as the packet has nothing but the counts to separate
  // them.
  for (auto [list, count] : {std::pair{&m.answers, an}, std::pair{&m.authorities, ns}, std::pair{&m.additionals, ar}}) {
    list->resize(count);
    for (Record& rec : *list) {
      if (!readRecord(r, rec)) return std::nullopt;
    }
  }
  return m;
}

base::Result<std::vector<std::uint8_t>> Encode(const Message& m) {
  static const base::Error errInvalid = base::NewError("mdns: message cannot be encoded");
  // The header has 16 bits for each count, so a larger list would be cut by the casts below.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return errInvalid;
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    if (!w.name(q.name) || !w.u16(q.type) ||
        !w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicastResponse ? 0x8000 : 0)))) {
      return errInvalid;
    }
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record& rec : *list) {
      if (!w.record(rec)) return errInvalid;
    }
  }
  // Checked on the finished size, as this includes the expanded names.
  if (w.bytes().size() > kMaxDatagram) return errInvalid;
  return std::move(w.bytes());
}

}  // namespace zelvane::mdns
