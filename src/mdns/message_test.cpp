/*
 * Tests the codec against packets assembled by hand, so that a mistake shared by Encode and Decode
 * cannot hide in a round trip. The small helpers put, label, header and withName append raw bytes
 * and check nothing, which lets the same helpers build both valid and broken packets. Table cases
 * cover what Decode must refuse, and a separate test covers what Encode must refuse.
 */
#include "mdns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelvane::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}
// Writes the length byte and the text but no closing zero; the caller ends the name with a zero or
// a pointer.
void label(Bytes& b, std::string_view s) {
  b.push_back(static_cast<std::uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Each count goes into the low byte of its field, so counts must stay below 256. Flags are split
// into two bytes: 0x8400 becomes 0x84, 0x00.
Bytes header(int qd, int an, int ns, int ar, int flags = 0) {
  Bytes b;
  put(b, {0, 0, flags >> 8, flags & 0xFF, 0, qd, 0, an, 0, ns, 0, ar});
  return b;
}

// The query the querier sends: one PTR question, unicast-response bit set.
const Bytes kGoldenQuery = [] {
  Bytes b = header(1, 0, 0, 0);
  label(b, "_zelvane");
  label(b, "_tcp");
  label(b, "local");
  // The first zero ends the name, then come type 12 and a class whose top bit asks for a unicast
  // answer.
  put(b, {0, 0, 12, 0x80, 1});
  return b;
}();

TEST(MessageCodec, GoldenQueryEncodesAndDecodes) {
  Message m;
  m.questions.push_back({{"_zelvane", "_tcp", "local"}, kTypePTR, kClassIN, true});
  auto bytes = Encode(m);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, kGoldenQuery);
  auto back = Decode(kGoldenQuery);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// An answer as other responders write it: compressed names, a PTR with
// SRV, TXT and A as additionals, cache-flush bits.
TEST(MessageCodec, GoldenCompressedAnswerDecodes) {
  Bytes b = header(0, 1, 0, 3, 0x8400);
  // The offsets are taken from the buffer as it grows and serve as the low byte of later pointers.
  // This works while they stay below 256, with 0xC0 as the high byte.
  const int service = static_cast<int>(b.size());  // 12
  label(b, "_zelvane");
  label(b, "_tcp");
  const int local = static_cast<int>(b.size());
  label(b, "local");
  put(b, {0, 0, 12, 0, 1, 0, 0, 0x11, 0x94});  // PTR IN, TTL 4500
  // The two added bytes skip the data length written next, so the offset lands on the instance
  // label itself.
  const int instance = static_cast<int>(b.size()) + 2;
  put(b, {0, 16});  // rdlength: "Lounge Server" label (14) + pointer (2)
  label(b, "Lounge Server");
  put(b, {0xC0, service});
  // The data length 15 is 6 bytes of priority, weight and port, 7 for the "den-pc" label and 2 for
  // the pointer. 0x1F, 0x90 is port 8080.
  put(b, {0xC0, instance, 0, 33, 0x80, 1, 0, 0, 0, 120, 0, 15, 0, 0, 0, 0, 0x1F, 0x90});
  const int host = static_cast<int>(b.size());
  label(b, "den-pc");
  put(b, {0xC0, local});
  put(b, {0xC0, instance, 0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 6});
  label(b, "api=1");
  put(b, {0xC0, host, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 77, 0, 1});

  auto m = Decode(b);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->isResponse());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 3u);
  const Name instanceName{"Lounge Server", "_zelvane", "_tcp", "local"};
  EXPECT_EQ(m->answers[0].type, kTypePTR);
  EXPECT_EQ(m->answers[0].ttl, 4500u);
  EXPECT_EQ(m->answers[0].target, instanceName);
  EXPECT_EQ(NameText(m->answers[0].target), "Lounge Server._zelvane._tcp.local.");
  const Record& srv = m->additionals[0];
  EXPECT_EQ(srv.name, instanceName);
  EXPECT_TRUE(srv.cacheFlush);
  EXPECT_EQ(srv.rrclass, kClassIN);
  EXPECT_EQ(srv.port, 8080);
  EXPECT_EQ(srv.target, (Name{"den-pc", "local"}));
  EXPECT_EQ(m->additionals[1].txt, std::vector<std::string>{"api=1"});
  EXPECT_EQ(m->additionals[2].a, (std::array<std::uint8_t, 4>{10, 77, 0, 1}));

  // Our own encoding of the same message is uncompressed and reads back equal.
  auto again = Encode(*m);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Decode(*again), m);
}

// Wraps a complete name, closing zero included, into a packet with one question, so that the name
// alone decides whether it decodes.
Bytes withName(const Bytes& nameBytes, int type = 1) {
  Bytes b = header(1, 0, 0, 0);
  b.insert(b.end(), nameBytes.begin(), nameBytes.end());
  put(b, {0, type, 0, 1});
  return b;
}

TEST(MessageCodec, RejectsBadPackets) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes longName;
  for (int i = 0; i < 4; ++i) label(longName, std::string(63, 'a'));  // 4*64 + 1 = 257 > 255
  Bytes justFits;
  for (int i = 0; i < 3; ++i) label(justFits, std::string(63, 'a'));
  label(justFits, std::string(61, 'a'));  // 3*64 + 62 + 1 = 255
  justFits.push_back(0);
  longName.push_back(0);
  Bytes longLabel;
  // The length byte becomes 0x40, whose top bits are 01, so Decode refuses it as an unknown label
  // type rather than as a long label.
  label(longLabel, std::string(64, 'a'));
  longLabel.push_back(0);

  Bytes loop = header(1, 0, 0, 0);
  put(loop, {0xC0, 12, 0, 1, 0, 1});  // points at itself
  Bytes forward = header(1, 0, 0, 0);
  put(forward, {0xC0, 14, 0, 0, 1, 0, 1});  // points past itself
  Bytes twoStep = header(2, 0, 0, 0);
  label(twoStep, "a");
  // The first name starts at 12, and its pointer to 20 goes forward, so decoding stops at this
  // first jump and never follows the one back.
  put(twoStep, {0xC0, 20});  // 12: "a" then a pointer to the second question
  put(twoStep, {0, 1, 0, 1});
  put(twoStep, {0xC0, 12, 0, 1, 0, 1});  // 20: back to 12, which goes forward again
  Bytes counts = header(0, 200, 0, 0);
  Bytes cutRecord = header(0, 1, 0, 0, 0x8400);
  label(cutRecord, "h");
  // The data length says 4 but only two bytes follow.
  put(cutRecord, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 4, 10, 0});
  Bytes emptyTxt = header(0, 1, 0, 0, 0x8400);
  label(emptyTxt, "h");
  put(emptyTxt, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 0});
  Bytes badTxtString = header(0, 1, 0, 0, 0x8400);
  label(badTxtString, "h");
  // The data is 2 bytes long, yet its string claims 5.
  put(badTxtString, {0, 0, 16, 0, 1, 0, 0, 0, 120, 0, 2, 5, 'a'});
  Bytes shortA = header(0, 1, 0, 0, 0x8400);
  label(shortA, "h");
  put(shortA, {0, 0, 1, 0, 1, 0, 0, 0, 120, 0, 3, 10, 0, 0});
  Bytes cutHeader = {0, 0, 0, 0, 0, 1};
  Bytes extendedLabel = withName({0x41, 'x', 0});

  const Case cases[] = {
      {"pointer loop", loop},
      {"forward pointer", forward},
      {"pointer chain that turns forward", twoStep},
      {"256-byte name", withName(longName)},
      {"64-byte label", withName(longLabel)},
      {"extended label type", extendedLabel},
      {"counts past the end", counts},
      {"cut record", cutRecord},
      {"empty TXT", emptyTxt},
      {"TXT string past its data", badTxtString},
      {"A of 3 bytes", shortA},
      {"cut header", cutHeader},
      {"oversized datagram", Bytes(kMaxDatagram + 1, 0)},
  };
  // The oversized packet is all zeros, which would read as an empty message, so only the size
  // limit can refuse it.
  for (const Case& c : cases) {
    EXPECT_FALSE(Decode(c.packet)) << c.name;
  }
  // The counterpart to the refused long name: it shows that the limit is inclusive.
  EXPECT_TRUE(Decode(withName(justFits))) << "a 255-byte name is allowed";
}

TEST(MessageCodec, EncodeRefusesWhatCannotBeSentWhole) {
  Message longLabel;
  longLabel.questions.push_back({{std::string(64, 'a'), "local"}, kTypeA});
  EXPECT_FALSE(Encode(longLabel).ok());
  Message emptyLabel;
  emptyLabel.questions.push_back({{"a", "", "local"}, kTypeA});
  EXPECT_FALSE(Encode(emptyLabel).ok());
  Message big;
  Record txt;
  txt.name = {"h", "local"};
  txt.type = kTypeTXT;
  // 40 strings of 1 + 250 bytes make 10040, which fits the 16-bit data length but not the
  // datagram, so the final size check is the one tested.
  txt.txt.assign(40, std::string(250, 'x'));
  big.answers.push_back(txt);
  EXPECT_FALSE(Encode(big).ok()) << "over 9000 bytes";
  // 256 does not fit the single length byte. The list is replaced, not extended, so the big record
  // cannot cause the refusal.
  txt.txt = {std::string(256, 'x')};
  big.answers = {txt};
  EXPECT_FALSE(Encode(big).ok()) << "TXT string over 255";
}

TEST(MessageCodec, NamesCompareWithoutCaseAndKeepRawBytes) {
  EXPECT_TRUE(SameName({"Den-PC", "LOCAL"}, {"den-pc", "local"}));
  EXPECT_FALSE(SameName({"den-pc"}, {"den-pc", "local"}));
  EXPECT_EQ(ParseName("a.b.local."), (Name{"a", "b", "local"}));
  EXPECT_EQ(ParseName("a.b.local"), (Name{"a", "b", "local"}));
  EXPECT_FALSE(ParseName("a..local"));
  EXPECT_EQ(NameText({"Lounge Server", "local"}), "Lounge Server.local.");
}

}  // namespace
}  // namespace zelvane::mdns
