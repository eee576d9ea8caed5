// Record identifiers and the opaque file names of protected objects.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::catalogue {

// A new record id: 16 bytes of the system's cryptographic random source as
// 32 lower-case hexadecimal digits. Stops the program when the source fails.
std::string NewID();
std::string randomID();

// Exactly 32 bytes, each a hexadecimal digit of either case.
bool validID(std::string_view id);

// 32 hexadecimal digits followed by ".bak", in any letter case.
bool validOpaqueBasename(std::string_view name);

// At most limit entries, each a valid id, no two equal as texts.
bool validUniqueIDs(const std::vector<std::string>& ids, std::size_t limit);

// The name trimmed of surrounding Unicode white space, then lower-cased
// (simple mapping, per code point).
std::string normalisePrivateName(std::string_view name);

}  // namespace zelvane::catalogue
