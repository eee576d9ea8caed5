/*
 * Carries a message key and named parameters through the ordinary error type, and converts
 * messages to and from JSON. Errorf formats an error and its parameters and hands both to
 * Identify, which wraps them in an IdentifiedError; Wrapf is a shorthand over Errorf. Describe
 * goes the other way and recovers key and parameters by a cast on the outermost error. Text stands
 * apart from errors and looks keys up in a table built on first use.
 */
#include "localisation/localisation.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

namespace zelvane::localisation {

using base::Error;

void to_json(nlohmann::ordered_json& j, const Message& m) {
  j = nlohmann::ordered_json::object();
  j["text"] = m.Text;
  // ordered_json keeps insertion order, so the order of these lines is the order of the output.
  if (!m.Key.empty()) j["key"] = m.Key;
  if (!m.Parameters.empty()) j["parameters"] = m.Parameters;
}

// A null value gives an empty Message, and a missing or null field keeps its empty default.
// Unknown fields are ignored.
base::Result<Message> MessageFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return Message{};
  if (!j.is_object()) return base::NewError("localisation: message is not an object");
  Message m;
  auto text = j.find("text");
  if (text != j.end() && !text->is_null()) {
    if (!text->is_string()) return base::NewError("localisation: message text is not a string");
    m.Text = text->get<std::string>();
  }
  auto key = j.find("key");
  if (key != j.end() && !key->is_null()) {
    if (!key->is_string()) return base::NewError("localisation: message key is not a string");
    m.Key = key->get<std::string>();
  }
  auto params = j.find("parameters");
  if (params != j.end() && !params->is_null()) {
    if (!params->is_object()) return base::NewError("localisation: message parameters are not an object");
    for (auto it = params->begin(); it != params->end(); ++it) {
      if (it->is_null()) {
        // A null parameter keeps its name with an empty value, so {"a":null} gives a = "" and not
        // a missing entry.
        m.Parameters[it.key()] = "";
        continue;
      }
      if (!it->is_string()) return base::NewError("localisation: message parameter is not a string");
      m.Parameters[it.key()] = it->get<std::string>();
    }
  }
  return m;
}

namespace {
// The error value that carries a key; callers hold it only as an Error.
class IdentifiedError final : public base::ErrorImpl {
public:
  IdentifiedError(base::Error err, std::string key, ParameterMap params);
  const std::string& key() const { return key_; }
  const ParameterMap& parameters() const { return params_; }

private:
  std::string key_;
  ParameterMap params_;
};
}  // namespace

// Takes over the text of err and lists err as the wrapped error, so the new layer changes no
// wording and base::Is still finds the cause.
IdentifiedError::IdentifiedError(Error err, std::string key, ParameterMap params)
    : ErrorImpl(err.Text(), {err}), key_(std::move(key)), params_(std::move(params)) {}

Error Identify(const Error& err, std::string key, const ParameterMap& params) {
  if (!err) return Error();
  return base::MakeError<IdentifiedError>(err, std::move(key), params);
}

Error Errorf(std::string_view key, std::string_view format, const std::vector<std::string>& names,
             const std::vector<std::string>& formats, std::initializer_list<base::FmtArg> values) {
  std::vector<base::FmtArg> args(values);
  Error underlying = base::ErrorfArgs(format, args);
  ParameterMap params;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With names {"first", "second"} and one format, index 1 is skipped and only "first" is set.
    if (i >= args.size() || i >= formats.size()) continue;
    // Each format sees just its own value, through a span of length one. A repeated name
    // overwrites the earlier value.
    params[names[i]] = base::SprintfArgs(formats[i], std::span<const base::FmtArg>(&args[i], 1));
  }
  return Identify(underlying, std::string(key), params);
}

Error Wrapf(std::string_view key, std::string_view format, const Error& cause) {
  return Errorf(key, format, {"err"}, {"%v"}, {cause});
}

std::optional<Message> Describe(const Error& err) {
  if (!err) return std::nullopt;
  Message m;
  m.Text = err.Text();
  // The cast looks at the outermost error only. An identified error wrapped by a plain one yields
  // its text without key or parameters.
  if (const auto* id = dynamic_cast<const IdentifiedError*>(err.impl())) {
    m.Key = id->key();
    m.Parameters = id->parameters();
  }
  return m;
}

Message Presentation(std::string key, const ParameterMap& params) { return Message{"", std::move(key), params}; }

Message Generated(std::string key, std::string text, const ParameterMap& params) {
  return Message{std::move(text), std::move(key), params};
}

namespace {
struct tableEntry {
  std::string_view key, text;
};

// The program's message table; the build checks the sources against it and
// writes the page's catalogue from it.
constexpr tableEntry kTable[] = {
#define ZV_MESSAGE(key, text) {key, text},
#include "localisation/messages.inc"
#undef ZV_MESSAGE
};

const std::map<std::string_view, std::string_view, std::less<>>& messageTable() {
  static const auto table = [] {
    std::map<std::string_view, std::string_view, std::less<>> t;
    // emplace keeps the first entry when a key occurs twice.
    for (const tableEntry& e : kTable) t.emplace(e.key, e.text);
    return t;
  }();
  return table;
}
}  // namespace

std::string Text(std::string_view key) {
  const auto& table = messageTable();
  auto it = table.find(key);
  if (it == table.end()) return "[" + std::string(key) + "]";
  return std::string(it->second);
}

}  // namespace zelvane::localisation
