// The DNS message codec of our mDNS responder and querier: questions and
// the PTR, SRV, TXT and A records DNS-SD needs, everything else carried as
// raw bytes. Decoding is bounded: a compression pointer must point before
// the part of the name that uses it (so pointers only go back and cannot
// loop), a name is at most 255 bytes on the wire and a label 63, and every
// count and length is checked against the bytes that are left. Labels keep
// their raw bytes; nothing is escaped or unescaped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelvane::mdns {

// Every datagram is read into one buffer of this size (RFC 6762 §17); a
// longer one is dropped, never parsed cut.
inline constexpr std::size_t kMaxDatagram = 9000;
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxLabelBytes = 63;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeSRV = 33;
inline constexpr std::uint16_t kTypeANY = 255;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

// A domain name as its labels, raw bytes, without the root label.
using Name = std::vector<std::string>;

// Case-insensitive in ASCII only, as DNS compares names.
bool SameName(const Name& a, const Name& b);
// The labels joined by "." with a trailing "." ("" for the root): the
// full name as the querier hands it on. Labels are not escaped.
std::string NameText(const Name& name);
// Splits a dotted text into labels (a trailing "." is allowed; an empty
// label in the middle gives nullopt).
std::optional<Name> ParseName(std::string_view text);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t qclass = kClassIN;
  // The top bit of the class: the asker wants a unicast answer.
  bool unicastResponse = false;
  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t rrclass = kClassIN;
  // The top bit of the class in a response: drop older cached records.
  bool cacheFlush = false;
  std::uint32_t ttl = 0;
  // PTR target or SRV target.
  Name target;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::array<std::uint8_t, 4> a{};
  // The data of any other type, as received.
  std::vector<std::uint8_t> raw;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
  bool isResponse() const { return (flags & kFlagResponse) != 0; }
  // Opcode 0 (standard query); anything else is ignored by both sides.
  bool isStandard() const { return ((flags >> 11) & 0xF) == 0; }
  bool operator==(const Message&) const = default;
};

// nullopt for anything that breaks the bounds above, a truncated header,
// question or record, an A record of other than 4 bytes, an empty TXT
// record data (RFC 6763 wants at least one string) or trailing bytes
// inside a record's data. Bytes after the last counted record are ignored.
std::optional<Message> Decode(std::span<const std::uint8_t> packet);

// The wire form, names uncompressed. Fails on an empty label, a label over
// 63 bytes, a name over 255, a TXT string over 255 or a message over
// kMaxDatagram: a record that cannot be sent whole is never cut.
base::Result<std::vector<std::uint8_t>> Encode(const Message& message);

}  // namespace zelvane::mdns
