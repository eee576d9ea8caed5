// Lists of sealed records read with one statement and opened on the cores.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/result.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

// Every row the statement gives, then closed. A failed step is returned
// unwrapped.
inline base::Result<std::vector<sql::Row>> readAllRows(sql::Rows& rows) {
  std::vector<sql::Row> raw;
  for (;;) {
    auto more = rows.Next();
    if (!more.ok()) return more.error();
    if (!*more) break;
    raw.push_back(rows.Current());
  }
  rows.Close();
  return raw;
}

// Opens each row into its place in the list. Opening the records is most
// of the work, and each is independent; a second list of whole records
// would be fresh memory, slow to touch for a large library. The answer is
// the first failure in list order.
template <class T, class Open>
base::Result<std::vector<T>> openRowsInPlace(const std::vector<sql::Row>& raw, Open open) {
  std::vector<T> out(raw.size());
  std::vector<base::Error> failures(raw.size());
  base::ParallelFor(raw.size(), [&](std::size_t i) {
    base::Result<T> r = open(raw[i]);
    if (r.ok()) {
      out[i] = std::move(*r);
    } else {
      failures[i] = r.error();
    }
  });
  for (const base::Error& err : failures) {
    if (err) return err;
  }
  return out;
}

}  // namespace zelvane::catalogue
