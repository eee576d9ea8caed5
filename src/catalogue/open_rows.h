// Lists of sealed records read with one statement and opened on the cores.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/large_buffer.h"
#include "base/parallel.h"
#include "base/result.h"
#include "catalogue/sealed.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

// The column to append to a list's statement that counts the rows the
// statement gives: a subquery with no reference to the outer row, which
// SQLite runs once, over the same FROM and WHERE (the same parameters).
inline std::string rowCountColumn(std::string_view fromWhere) {
  return ", (SELECT count(*) " + std::string(fromWhere) + ")";
}

// Where a row falls in a list ordered by creation time, then id, as
// SQLite's ORDER BY created_ms, id (integers, then texts byte by byte;
// a NULL id first). The first 16 bytes of the id are held in two words so
// that most comparisons need no look at the id itself.
struct listOrderKey {
  std::int64_t created = 0;
  std::uint64_t hi = 0, lo = 0;
  std::string_view id;
  bool nullID = false;
  std::size_t index = 0;

  static listOrderKey Of(std::int64_t created, std::string_view id, bool nullID, std::size_t index) {
    listOrderKey k;
    k.created = created;
    k.id = id;
    k.nullID = nullID;
    k.index = index;
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint64_t b = i < id.size() ? static_cast<unsigned char>(id[i]) : 0;
      (i < 8 ? k.hi : k.lo) |= b << (8 * (7 - i % 8));
    }
    return k;
  }
  bool operator<(const listOrderKey& o) const {
    if (created != o.created) return created < o.created;
    if (nullID != o.nullID) return nullID;
    if (hi != o.hi) return hi < o.hi;
    if (lo != o.lo) return lo < o.lo;
    return id < o.id;
  }
};

// Reads a list's rows in batches packed into storage reused from one batch
// to the next, and opens each batch on the cores into its place in the
// list: a copy of every row, or a second list of whole records, would be
// fresh memory, slow to touch for a large library. The statement's last
// column is rowCountColumn's, so the list is sized once. open(opener, row)
// opens one row; each group of rows shares one opener (one cipher).
//
// The list comes out ordered by creation time, then id (T's CreatedUnixMS
// and ID, read from the columns createdCol and idCol): the statement has
// no ORDER BY, because SQLite's sort of a long list copies every sealed
// record once more into fresh memory, while ordering the opened records
// moves each one at most once.
//
// The answer is as if every row were read in that order first and then
// opened: a failed step (given to wrapStep) before the failed open that
// comes first in the list's order.
template <class T, class Open, class WrapStep>
base::Result<std::vector<T>> openRowsInBatches(sql::Rows& rows, const secureblob::Key& key, Open open,
                                               WrapStep wrapStep, std::size_t createdCol, std::size_t idCol) {
  constexpr std::size_t kBatch = 4096;
  constexpr std::size_t kGroup = 32;
  std::vector<T> out;
  // Two batches in turn: the caller steps the statement into one while the
  // other threads open the one before it.
  sql::RowBatch batches[2];
  std::vector<base::Error> failures(kBatch);
  // A failed row's place in the order and its error.
  struct failedRow {
    std::int64_t created = 0;
    std::string id;
    bool nullID = false;
    base::Error err;
  };
  std::vector<failedRow> failed;
  auto got = batches[0].Fill(rows, kBatch);
  if (!got.ok()) return wrapStep(got.error());
  for (std::size_t turn = 0; *got > 0; ++turn) {
    const sql::RowBatch& batch = batches[turn % 2];
    sql::RowBatch& following = batches[(turn + 1) % 2];
    const std::size_t n = *got;
    if (turn == 0) {
      const sql::RowView row = batch.at(0);
      auto count = row.Int64(row.size() - 1);
      if (count.ok() && *count > 0) {
        out.reserve(static_cast<std::size_t>(*count));
        // Storage of this size is fresh from the kernel: faulted in at
        // once, on huge pages where it can be, not per 4 KiB as it fills.
        base::PopulateForWrite(out.data(), out.capacity() * sizeof(T));
      }
    }
    // Sized before any row is opened into it: the list never moves while
    // rows are opened.
    const std::size_t base = out.size();
    out.resize(base + n);
    // A short batch was the statement's last.
    const bool more = n == kBatch;
    got = std::size_t{0};
    const std::size_t groups = (n + kGroup - 1) / kGroup;
    base::ParallelForBeside(
        groups,
        [&](std::size_t g) {
          const std::size_t from = g * kGroup, to = std::min(n, from + kGroup);
          auto opener = RecordOpener::New(key);
          for (std::size_t i = from; i < to; ++i) {
            failures[i] = base::Error();
            if (!opener.ok()) {
              failures[i] = opener.error();
              continue;
            }
            base::Result<T> r = open(*opener, batch.at(i));
            if (r.ok()) {
              out[base + i] = std::move(*r);
            } else {
              failures[i] = r.error();
            }
          }
        },
        [&] {
          if (more) got = following.Fill(rows, kBatch);
        },
        0, 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (!failures[i]) continue;
      const sql::RowView row = batch.at(i);
      failedRow f;
      f.err = failures[i];
      auto created = row.Int64(createdCol);
      if (created.ok()) f.created = *created;
      auto id = row.Text(idCol);
      if (id.ok()) {
        f.id = std::string(*id);
      } else {
        f.nullID = true;
      }
      failed.push_back(std::move(f));
    }
    if (!got.ok()) return wrapStep(got.error());
  }
  rows.Close();
  if (!failed.empty()) {
    std::size_t firstFailed = 0;
    for (std::size_t i = 1; i < failed.size(); ++i) {
      const failedRow& a = failed[i];
      const failedRow& b = failed[firstFailed];
      if (listOrderKey::Of(a.created, a.id, a.nullID, 0) < listOrderKey::Of(b.created, b.id, b.nullID, 0)) {
        firstFailed = i;
      }
    }
    return failed[firstFailed].err;
  }
  // The order, then each record moved once into its place along the
  // permutation's cycles.
  std::vector<listOrderKey> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) order[i] = listOrderKey::Of(out[i].CreatedUnixMS, out[i].ID, false, i);
  std::sort(order.begin(), order.end());
  constexpr std::size_t kPlaced = static_cast<std::size_t>(-1);
  for (std::size_t start = 0; start < out.size(); ++start) {
    if (order[start].index == kPlaced || order[start].index == start) continue;
    T held = std::move(out[start]);
    std::size_t at = start;
    while (order[at].index != start) {
      const std::size_t from = order[at].index;
      out[at] = std::move(out[from]);
      order[at].index = kPlaced;
      at = from;
    }
    out[at] = std::move(held);
    order[at].index = kPlaced;
  }
  return out;
}

}  // namespace zelvane::catalogue
