/*
 * Builds the record set of one service and works out which records answer a question, which go
 * along with them and what the reply looks like. Records are passed around as indexes into
 * ServiceRecords::records: AnswersFor picks them, AdditionalsFor adds to them, MulticastLimiter
 * thins them out and MakeResponse turns them back into records. The indexes therefore hold only
 * for the set they came from, whose order must not change. Apart from the limiter's timestamps,
 * nothing here keeps state between calls.
 */
#include "mdns/records.h"

#include <algorithm>

namespace zelvane::mdns {
namespace {

const base::Error errRecords = base::NewError("mdns: service records cannot be built");

// Counts the name as it is sent: one length byte per label, its bytes, and a closing zero byte.
// For _zelvane._tcp.local that is 9 + 5 + 6 + 1 = 21.
bool nameFits(const Name& n) {
  std::size_t wire = 1;
  for (const std::string& label : n) {
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    wire += 1 + label.size();
  }
  return wire <= kMaxNameBytes;
}

Record base(const Name& name, std::uint16_t type, std::uint32_t ttl, bool flush) {
  Record r;
  r.name = name;
  r.type = type;
  r.rrclass = kClassIN;
  r.cacheFlush = flush;
  r.ttl = ttl;
  return r;
}

bool contains(const std::vector<std::size_t>& v, std::size_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

base::Result<ServiceRecords> BuildServiceRecords(const ServiceSpec& spec) {
  auto service = ParseName(spec.service);
  auto domain = ParseName(spec.domain);
  auto host = ParseName(spec.host);
  if (!service || !domain || !host || host->empty() || spec.instance.empty() ||
      spec.instance.size() > kMaxLabelBytes || spec.port == 0 || spec.addresses.empty()) {
    return errRecords;
  }
  ServiceRecords set;
  set.serviceName = *service;
  set.serviceName.insert(set.serviceName.end(), domain->begin(), domain->end());
  // The instance is not run through ParseName, so a dot inside it stays part of the one label.
  set.instanceName = {spec.instance};
  set.instanceName.insert(set.instanceName.end(), set.serviceName.begin(), set.serviceName.end());
  set.hostName = *host;
  // Checked on the joined names, since parts that fit alone can be too long together.
  if (!nameFits(set.serviceName) || !nameFits(set.instanceName) || !nameFits(set.hostName)) return errRecords;
  for (const std::string& s : spec.txt) {
    if (s.size() > 255) return errRecords;
  }

  // No flush bit here: other machines may hold their own PTR under the same service name, and the
  // bit would tell caches to drop those.
  Record ptr = base(set.serviceName, kTypePTR, kServiceTTL, false);
  ptr.target = set.instanceName;
  Record srv = base(set.instanceName, kTypeSRV, kHostTTL, true);
  srv.port = spec.port;
  srv.target = set.hostName;
  Record txt = base(set.instanceName, kTypeTXT, kServiceTTL, true);
  txt.txt = spec.txt;
  set.records = {ptr, srv, txt};
  for (const IPv4& addr : spec.addresses) {
    Record a = base(set.hostName, kTypeA, kHostTTL, true);
    a.a = addr;
    set.records.push_back(a);
  }
  return set;
}

std::vector<std::size_t> AnswersFor(const ServiceRecords& set, const Question& q) {
  std::vector<std::size_t> out;
  if (q.qclass != kClassIN && q.qclass != 255) return out;
  for (std::size_t i = 0; i < set.records.size(); ++i) {
    const Record& r = set.records[i];
    if ((q.type == r.type || q.type == kTypeANY) && SameName(q.name, r.name)) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> AdditionalsFor(const ServiceRecords& set, const std::vector<std::size_t>& answers) {
  bool wantService = false;
  bool wantHost = false;
  for (std::size_t i : answers) {
    if (set.records[i].type == kTypePTR) wantService = wantHost = true;
    if (set.records[i].type == kTypeSRV) wantHost = true;
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < set.records.size(); ++i) {
    // Skipping what is already an answer matters for ANY: on the instance it answers with SRV and
    // TXT, so only the A records are added.
    if (contains(answers, i)) continue;
    const std::uint16_t t = set.records[i].type;
    if ((wantService && (t == kTypeSRV || t == kTypeTXT)) || (wantHost && t == kTypeA)) out.push_back(i);
  }
  return out;
}

ReplyKind ReplyKindFor(const Message& query, std::uint16_t sourcePort) {
  if (sourcePort != 5353) return ReplyKind::Legacy;
  // Starts false for a message without questions, which would otherwise count as all unicast.
  bool allUnicast = !query.questions.empty();
  for (const Question& q : query.questions) allUnicast = allUnicast && q.unicastResponse;
  return allUnicast ? ReplyKind::Unicast : ReplyKind::Multicast;
}

Message MakeResponse(const ServiceRecords& set, const std::vector<std::size_t>& answers,
                     const std::vector<std::size_t>& additionals, ReplyKind kind, const Message* query,
                     std::optional<std::uint32_t> ttlOverride) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  if (kind == ReplyKind::Legacy && query != nullptr) {
    m.id = query->id;
    m.questions = query->questions;
    for (Question& q : m.questions) q.unicastResponse = false;
  }
  auto shape = [&](std::size_t i) {
    Record r = set.records[i];
    // The override comes before the legacy cap, so a 0 stays 0, while an ordinary 4500 or 120 is
    // cut to 10.
    if (ttlOverride) r.ttl = *ttlOverride;
    if (kind == ReplyKind::Legacy) {
      r.ttl = std::min(r.ttl, kLegacyTTL);
      r.cacheFlush = false;
    }
    return r;
  };
  for (std::size_t i : answers) m.answers.push_back(shape(i));
  for (std::size_t i : additionals) m.additionals.push_back(shape(i));
  return m;
}

// Reads the timestamps without changing them; the caller must call Stamp for what it sends. A
// record never stamped passes, and one stamped exactly a second ago passes too.
std::vector<std::size_t> MulticastLimiter::Admit(const std::vector<std::size_t>& wanted,
                                                 std::chrono::steady_clock::time_point now) {
  std::vector<std::size_t> out;
  for (std::size_t i : wanted) {
    if (i >= last_.size()) continue;
    if (last_[i] && now - *last_[i] < std::chrono::seconds(1)) continue;
    out.push_back(i);
  }
  return out;
}

void MulticastLimiter::Stamp(const std::vector<std::size_t>& sent, std::chrono::steady_clock::time_point now) {
  for (std::size_t i : sent) {
    if (i < last_.size()) last_[i] = now;
  }
}

}  // namespace zelvane::mdns
