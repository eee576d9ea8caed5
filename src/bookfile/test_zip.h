// Archives for the tests: well-formed books through libzip, and hand-laid
// ZIP bytes for the hostile cases libzip would never write.
#pragma once

#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace zelvane::bookfile::testing {

struct File {
  std::string name;
  std::string data;
};

// A ZIP archive written by libzip into memory (deflated entries, "mimetype"
// stored as books keep it; every entry stored when asked, so that a test can
// look for the plain bytes).
inline base::Bytes BuildZip(const std::vector<File>& files, bool storeAll = false) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buf = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (buf == nullptr) throw std::runtime_error("zip buffer");
  zip_source_keep(buf);
  zip_t* z = zip_open_from_source(buf, ZIP_TRUNCATE, &err);
  if (z == nullptr) throw std::runtime_error("zip open");
  for (const File& f : files) {
    zip_source_t* s = zip_source_buffer(z, f.data.data(), f.data.size(), 0);
    zip_int64_t i = zip_file_add(z, f.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (i < 0) throw std::runtime_error("zip add " + f.name);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), storeAll || f.name == "mimetype" ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                             1);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip close");
  zip_stat_t st;
  zip_source_stat(buf, &st);
  base::Bytes out(st.size);
  zip_source_open(buf);
  zip_source_read(buf, out.data(), out.size());
  zip_source_close(buf);
  zip_source_free(buf);
  zip_error_fini(&err);
  return out;
}

// Raw deflate of data.
inline std::string Deflate(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A raw deflate stream of `mebibytes` MiB of zeros, made by repeating one
// flushed block, so a huge bomb costs almost nothing to build.
inline std::string ZeroBomb(std::size_t mebibytes) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string chunk(deflateBound(&zs, zeros.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
  zs.avail_in = static_cast<uInt>(zeros.size());
  zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
  zs.avail_out = static_cast<uInt>(chunk.size());
  deflate(&zs, Z_FULL_FLUSH);
  chunk.resize(zs.total_out);
  deflateEnd(&zs);
  std::string out;
  out.reserve(chunk.size() * mebibytes + 8);
  for (std::size_t i = 0; i < mebibytes; ++i) out += chunk;
  out += std::string("\x03\x00", 2);  // an empty final fixed block
  return out;
}

struct RawEntry {
  std::string name;
  std::string stored;        // the bytes as they lie in the archive
  std::uint16_t method = 0;  // 0 stored, 8 deflate, 99 AES
  std::uint64_t declared = 0;
  std::uint32_t crc = 0;
  std::uint16_t flags = 0;
  std::string extra;
};

inline RawEntry Stored(std::string name, std::string data) {
  RawEntry e;
  e.name = std::move(name);
  e.declared = data.size();
  e.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  e.stored = std::move(data);
  return e;
}

inline RawEntry Deflated(std::string name, const std::string& data) {
  RawEntry e = Stored(std::move(name), data);
  e.stored = Deflate(data);
  e.method = 8;
  return e;
}

struct Forgery {
  std::int64_t eocdEntries = -1;    // the count the end record claims
  std::int64_t zip64Entries = -1;   // when set, a ZIP64 end record with this count
};

inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// The fields the local header and the central directory share.
inline void common(std::string& s, const RawEntry& e) {
  put16(s, e.flags);
  put16(s, e.method);
  put32(s, 0);
  put32(s, e.crc);
  put32(s, static_cast<std::uint32_t>(e.stored.size()));
  put32(s, static_cast<std::uint32_t>(e.declared));
  put16(s, static_cast<std::uint16_t>(e.name.size()));
  put16(s, static_cast<std::uint16_t>(e.extra.size()));
}

inline base::Bytes BuildRawZip(const std::vector<RawEntry>& entries, Forgery forge = {}) {
  std::string out, cd;
  for (const RawEntry& e : entries) {
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    common(out, e);
    out += e.name;
    out += e.extra;
    out += e.stored;
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    common(cd, e);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, offset);
    cd += e.name;
    cd += e.extra;
  }
  std::uint64_t cdOffset = out.size();
  out += cd;
  std::uint64_t count = forge.eocdEntries >= 0 ? static_cast<std::uint64_t>(forge.eocdEntries) : entries.size();
  if (forge.zip64Entries >= 0) {
    std::uint64_t at = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, static_cast<std::uint64_t>(forge.zip64Entries));
    put64(out, static_cast<std::uint64_t>(forge.zip64Entries));
    put64(out, cd.size());
    put64(out, cdOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, at);
    put32(out, 1);
    count = 0xFFFF;
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put16(out, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, forge.zip64Entries >= 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cdOffset));
  put16(out, 0);
  return base::Bytes(out.begin(), out.end());
}

}  // namespace zelvane::bookfile::testing
