// Errors that carry a message key and named parameters beside their English
// text, and the Message record in which texts reach the frontend.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace zelvane::localisation {

using ParameterMap = std::map<std::string, std::string>;

struct Message {
  std::string Text;
  std::string Key;
  ParameterMap Parameters;

  bool operator==(const Message&) const = default;
};

// JSON: "text" always, then "key" and "parameters" only when not empty, in
// that order.
void to_json(nlohmann::ordered_json& j, const Message& m);
// Reads the same form; a wrong type is an error.
base::Result<Message> MessageFromJSON(const nlohmann::json& j);

// Wraps err with a key and a copy of params; no error gives no error.
base::Error Identify(const base::Error& err, std::string key, const ParameterMap& params = {});

// Formats the error (Go's fmt.Errorf, %w wraps) and names its parameters by
// index: parameter names[i] = formats[i] applied to values[i], for every i
// below all three lengths.
base::Error Errorf(std::string_view key, std::string_view format, const std::vector<std::string>& names,
                   const std::vector<std::string>& formats, std::initializer_list<base::FmtArg> values);

// The common shape: one wrapped cause, parameter "err" formatted with "%v".
base::Error Wrapf(std::string_view key, std::string_view format, const base::Error& cause);

// The message of an error: its text, and its key and parameters only when
// the error itself (not something it wraps) is identified.
std::optional<Message> Describe(const base::Error& err);

Message Presentation(std::string key, const ParameterMap& params = {});
Message Generated(std::string key, std::string text, const ParameterMap& params = {});

// The English text of a key of the message table (messages.inc), or "[key]".
std::string Text(std::string_view key);

}  // namespace zelvane::localisation
