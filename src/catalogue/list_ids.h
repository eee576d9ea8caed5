// Reading a list of ids to its end, so that the cursor is closed before any
// record is read by id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/result.h"
#include "catalogue/errors.h"
#include "catalogue/sqlite.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue {

// The wrap texts (each with one %w) of a store whose list names its steps;
// null leaves that step's error unchanged.
struct IDListErrors {
  const char* query;
  const char* scan;
  const char* rows;
};

base::Result<std::vector<std::string>> readIDs(const base::Context& ctx, sql::Conn& conn, std::string_view query,
                                               const IDListErrors* wrap, const sql::Args& args = {});

// Reads each id's record with get; a row whose seal does not open or whose
// record does not decode is damaged and set apart in out.Unreadable (the
// first such error kept), so one damaged row never stops a resume of every
// other. Any other failure (the database) is returned. recordInvalid is the
// record kind's own decoding error.
template <typename Listing, typename Get>
base::Status readSettingAsideUnreadable(const std::vector<std::string>& ids, Get get, const base::Error& recordInvalid,
                                        Listing& out) {
  out.Records.reserve(ids.size());
  for (const auto& id : ids) {
    auto r = get(id);
    if (!r.ok()) {
      const bool damaged = base::Is(r.error(), ErrInvalidRecord) || base::Is(r.error(), recordInvalid) ||
                           base::Is(r.error(), secureblob::ErrInvalidFormat) ||
                           base::Is(r.error(), secureblob::ErrAuthenticationFailed);
      if (!damaged) return r.error();
      if (out.Unreadable.empty()) out.FirstUnreadable = r.error();
      out.Unreadable.push_back(id);
      continue;
    }
    out.Records.push_back(std::move(*r));
  }
  return base::Ok();
}

}  // namespace zelvane::catalogue
