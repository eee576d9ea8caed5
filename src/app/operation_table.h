// The operation table as compile-time data: names, parameter types and
// result shapes, read from operations.inc. The dispatch, the table dump and
// the tests all read this one table.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelvane::app {

enum class ParamKind : std::uint8_t {
  Str,
  Secret,
  Bool,
  I64,
  U64,
  U8,
  StrList,
  Obj,
  SearchRequest,
  PlaybackUpdate,
  SavePlaybackSessionRequest,
  ReadingState,
  ImportRequests,
};

enum class Gate : std::uint8_t { None, Service, Startup, Ready };
enum class Shape : std::uint8_t { ValueError, Error, Value, Nothing };

// The areas of the table; an operation that is not bound yet answers with
// its area's "unavailable" error.
enum class Area : std::uint8_t {
  Session,
  Licence,
  Diagnostics,
  Family,
  VaultKeys,
  SharedVault,
  Workspace,
  Thumbnails,
  BackgroundService,
  ServerMode,
  NetworkServers,
  Recovery,
  Protection,
  Folders,
  MediaLifecycle,
  Organisation,
  Playback,
};
inline constexpr std::size_t kAreaCount = 17;

inline constexpr std::size_t kMaxParams = 8;

struct ParamList {
  std::array<ParamKind, kMaxParams> kinds{};
  std::size_t count = 0;
  constexpr ParamList() = default;
  template <class... K>
  constexpr ParamList(K... k) : kinds{k...}, count(sizeof...(K)) {}  // NOLINT(google-explicit-constructor)
};

struct OperationInfo {
  std::string_view name;
  Area area;
  Gate gate;
  Shape shape;
  std::string_view valueType;  // the JSON type of the value, "null" for none
  ParamList params;
};

// The operation's index in kOperations.
enum class Op : std::uint16_t {
#define ZV_OP(name, ...) name,
#include "app/operations.inc"
#undef ZV_OP
};

namespace detail {
using enum ParamKind;
inline constexpr OperationInfo kOperationRows[] = {
#define ZV_OP(name, area, gate, shape, value, ...) \
  {#name, Area::area, Gate::gate, Shape::shape, value, ParamList{__VA_ARGS__}},
#include "app/operations.inc"
#undef ZV_OP
};
}  // namespace detail

inline constexpr std::size_t kOperationCount = std::size(detail::kOperationRows);
inline constexpr std::span<const OperationInfo> kOperations{detail::kOperationRows};

constexpr bool operationTableSorted() {
  for (std::size_t i = 1; i < kOperationCount; ++i) {
    if (!(detail::kOperationRows[i - 1].name < detail::kOperationRows[i].name)) return false;
  }
  return true;
}
static_assert(operationTableSorted(), "operations.inc must be sorted by name");

inline const OperationInfo& Info(Op op) { return detail::kOperationRows[static_cast<std::size_t>(op)]; }

// The exact, case-sensitive lookup.
constexpr std::optional<Op> FindOperation(std::string_view name) {
  const auto* begin = std::begin(detail::kOperationRows);
  const auto* end = std::end(detail::kOperationRows);
  const auto* it = std::lower_bound(begin, end, name, [](const OperationInfo& o, std::string_view n) { return o.name < n; });
  if (it == end || it->name != name) return std::nullopt;
  return static_cast<Op>(it - begin);
}

// The two operations whose one argument may come from the request's task id.
constexpr bool TakesTaskID(Op op) { return op == Op::ResumeOperation || op == Op::CancelRestoreTask; }

// The type names the page's client is generated from.
constexpr std::string_view ParamTypeName(ParamKind k) {
  switch (k) {
    case ParamKind::Str:
    case ParamKind::Secret: return "string";
    case ParamKind::Bool: return "bool";
    case ParamKind::I64: return "int64";
    case ParamKind::U64: return "uint64";
    case ParamKind::U8: return "uint8";
    case ParamKind::StrList: return "string[]";
    case ParamKind::Obj: return "object";
    case ParamKind::SearchRequest: return "SearchRequest";
    case ParamKind::PlaybackUpdate: return "PlaybackUpdate";
    case ParamKind::SavePlaybackSessionRequest: return "SavePlaybackSessionRequest";
    case ParamKind::ReadingState: return "ReadingState";
    case ParamKind::ImportRequests: return "ProtectedMediaImportRequest[]";
  }
  return "";
}

constexpr std::string_view ShapeName(Shape s) {
  switch (s) {
    case Shape::ValueError: return "value+error";
    case Shape::Error: return "error";
    case Shape::Value: return "value";
    case Shape::Nothing: return "nothing";
  }
  return "";
}

constexpr std::string_view GateName(Gate g) {
  switch (g) {
    case Gate::None: return "none";
    case Gate::Service: return "service";
    case Gate::Startup: return "startup";
    case Gate::Ready: return "ready";
  }
  return "";
}

}  // namespace zelvane::app
