// The dispatch behind invokeLocalisedAction: reads the bridge message with
// a SAX reader (a password never sits in a JSON tree), decodes each argument
// into its parameter's type from the operation table, calls the bound
// operation and shapes {"value", "error"}. Bound operations are registered
// in bindings.cpp; every other name of the table answers, after its gate,
// its zero value and its area's "unavailable" error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/operation_table.h"
#include "base/error.h"
#include "base/secret.h"

namespace zelvane::app {

class App;

inline const base::Error ErrUnknownOperation = base::NewError("localised action: unknown operation");
inline const base::Error ErrIncorrectArgumentCount = base::NewError("localised action: incorrect argument count");
inline const base::Error ErrInvalidRequest = base::NewError("localised action: invalid request");

// One decoded argument; only the member of its parameter kind is set.
struct Arg {
  Arg();
  ~Arg();
  Arg(Arg&&) noexcept;
  Arg& operator=(Arg&&) noexcept;

  ParamKind kind = ParamKind::Str;
  std::string str;
  base::SecretBuffer secret;
  bool boolean = false;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  std::vector<std::string> list;
  // Obj and the named records: the JSON value (an object, or null).
  std::unique_ptr<nlohmann::json> json;

  std::string_view secretView() const {
    return {reinterpret_cast<const char*>(secret.data()), secret.size()};
  }
};
using Args = std::vector<Arg>;

// What an operation answers: the JSON text of its value ("null" for none)
// and its error.
struct Answer {
  std::string value = "null";
  base::Error err;
};

using Handler = Answer (*)(App& app, Args& args);

// The bound operation of a name, or null while it is not bound.
Handler BoundHandler(Op op);

// The zero value of an operation's value type as JSON text: null for no
// value and for lists, "" for strings, {} for records.
std::string ZeroValueJSON(const OperationInfo& info);

// The "unavailable" error of an area, one value per area.
const base::Error& AreaUnavailable(Area area);

// The gate of the operation as the table names it.
base::Error ApplyGate(App& app, Gate gate);

// The whole call: request text in, result text out. Wipes nothing itself;
// the caller wipes the request text.
std::string Invoke(App& app, std::string_view requestText);

// Pieces exposed for tests and the bench.
struct ParsedRequest;
base::Status DecodeArgument(std::size_t position, ParamKind kind, std::string_view jsonText, Arg& out);
std::string ShapeResult(const OperationInfo& info, const Answer& answer);

}  // namespace zelvane::app
