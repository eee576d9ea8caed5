// What the catalogue benchmarks share: a fresh database path in a private
// temporary folder, removed when the program ends, a fixed catalogue key,
// and the plain reference of a list read.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "catalogue/open_rows.h"
#include "catalogue/sqlite.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue::bench {

// This run's folder. A static: it goes when main returns or exit is
// called, after every benchmark (a skipped one too) and after the statics
// made later that hold its databases open.
inline const std::filesystem::path& scratchFolder() {
  struct owner {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zelvane-catalogue-bench-" + std::to_string(::getpid()));
    owner() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      std::filesystem::create_directories(path);
    }
    ~owner() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const owner o;
  return o.path;
}

inline std::string freshDatabasePath(const char* name) {
  std::string path = (scratchFolder() / name).string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return path;
}

inline secureblob::Key fixedKey() {
  secureblob::Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

// A listed row with its sealed record left as it is: every column copied.
struct PlainRow {
  std::string ID;
  std::int64_t CreatedUnixMS = 0;
  std::vector<std::string> texts;
  std::vector<std::int64_t> numbers;
  base::Bytes sealed;
};

// What the catalogue's list reads do, less the unsealing: one statement
// with the row count, its rows read in batches and copied out on the cores,
// then ordered by creation time and id. kinds gives each column's type in
// order: 't' text, 'i' integer, 'b' the sealed blob.
inline base::Result<std::vector<PlainRow>> listPlain(sql::Database& db, std::string_view columns,
                                                      std::string_view kinds, std::string_view table,
                                                      std::size_t createdCol, std::size_t idCol) {
  const std::string fromWhere = "FROM " + std::string(table) + " ";
  auto rows = db.Query(base::Context(), "SELECT " + std::string(columns) + rowCountColumn(fromWhere) + " " + fromWhere);
  if (!rows.ok()) return rows.error();
  static const secureblob::Key key = fixedKey();
  return openRowsInBatches<PlainRow>(
      *rows, key,
      [&](RecordOpener&, const sql::RowView& r) -> base::Result<PlainRow> {
        PlainRow p;
        for (std::size_t c = 0; c < kinds.size(); ++c) {
          if (kinds[c] == 't') {
            ZV_ASSIGN_OR_RETURN(std::string_view t, r.Text(c));
            if (c == idCol) {
              p.ID = std::string(t);
            } else {
              p.texts.emplace_back(t);
            }
          } else if (kinds[c] == 'b') {
            ZV_ASSIGN_OR_RETURN(base::ByteView b, r.Blob(c));
            p.sealed.assign(b.begin(), b.end());
          } else {
            ZV_ASSIGN_OR_RETURN(std::int64_t i, r.Int64(c));
            if (c == createdCol) p.CreatedUnixMS = i;
            p.numbers.push_back(i);
          }
        }
        return p;
      },
      [](const base::Error& err) { return err; }, createdCol, idCol);
}

}  // namespace zelvane::catalogue::bench
