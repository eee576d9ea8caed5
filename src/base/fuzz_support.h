// What the fuzz programs share. Seed corpora: a fuzz program started with
// ZELVANE_FUZZ_SEEDS=<folder> writes its seeds there and ends, so every
// corpus is made from the code it feeds instead of being kept as files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::base {

struct FuzzSeed {
  std::string name;
  std::string bytes;
};

// Called from LLVMFuzzerInitialize: does nothing unless seeds are asked
// for, then writes what make returns and ends the program.
inline void WriteFuzzSeedsIfAsked(const std::function<std::vector<FuzzSeed>()>& make) {
  const char* dir = std::getenv("ZELVANE_FUZZ_SEEDS");
  if (dir == nullptr || *dir == '\0') return;
  std::filesystem::create_directories(dir);
  for (const FuzzSeed& s : make()) {
    std::ofstream out(std::filesystem::path(dir) / s.name, std::ios::binary | std::ios::trunc);
    out.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write seed %s\n", s.name.c_str());
      std::exit(1);
    }
  }
  std::exit(0);
}

// One selector byte followed by the payload.
inline std::string FuzzSelect(std::uint8_t selector, std::string_view payload) {
  std::string s(1, static_cast<char>(selector));
  s.append(payload);
  return s;
}

// An ISO base-media box (size, type, body), and the "ftyp" box most seeds
// of MP4 readers start with.
inline std::string FuzzBox(std::string_view type, std::string_view body) {
  const std::uint32_t n = static_cast<std::uint32_t>(8 + body.size());
  std::string s{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  s.append(type);
  s.append(body);
  return s;
}
inline std::string FuzzFtypBox() { return FuzzBox("ftyp", std::string("isom\0\0\x02\0isomiso2", 16)); }

// A broken property: says which and stops, so the fuzzer keeps the input.
[[noreturn]] inline void FuzzFail(std::string_view program, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(), static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace zelvane::base
