#include "localisation/localisation.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace zelvane::localisation {

using base::Error;

void to_json(nlohmann::ordered_json& j, const Message& m) {
  j = nlohmann::ordered_json::object();
  j["text"] = m.Text;
  if (!m.Key.empty()) j["key"] = m.Key;
  if (!m.Parameters.empty()) j["parameters"] = m.Parameters;
}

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
    if (i >= args.size() || i >= formats.size()) continue;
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
// The native dialogs' titles ("heading") and file-filter names
// ("status_message").
constexpr const char* kBuiltinTable =
    "{\r\n"
    "  \"settings.heading.export_sensitive_developer_diagnostics\": \"Export Sensitive developer diagnostics\",\r\n"
    "  \"backend.export_developer_diagnostics.status_message.json_lines_diagnostics\": \"JSON Lines diagnostics\",\r\n"
    "  \"manage_media.heading.choose_a_folder_containing_media\": \"Choose a folder containing media\",\r\n"
    "  \"recovery.heading.choose_an_empty_folder_for_readable_external-player_media\": \"Choose an empty folder for readable external-player media\",\r\n"
    "  \"other.heading.choose_a_separately_installed_media_player\": \"Choose a separately installed media player\",\r\n"
    "  \"backend.choose_external_player.status_message.windows_applications\": \"Windows applications\",\r\n"
    "  \"settings.heading.choose_a_separately_installed_ffmpeg_executable\": \"Choose a separately installed FFmpeg executable\",\r\n"
    "  \"backend.choose_thumbnail_provider.status_message.ffmpeg_executable\": \"FFmpeg executable\",\r\n"
    "  \"recovery.heading.save_your_zelvane_recovery_file\": \"Save your Zelvane recovery file\",\r\n"
    "  \"backend.choose_recovery_destination.status_message.zelvane_recovery_file\": \"Zelvane recovery file\",\r\n"
    "  \"recovery.heading.choose_your_zelvane_recovery_file\": \"Choose your Zelvane recovery file\",\r\n"
    "  \"backend.choose_recovery_file.status_message.zelvane_recovery_file\": \"Zelvane recovery file\",\r\n"
    "  \"recovery.heading.choose_a_folder_or_drive_containing_the_moved_encrypted_library\": \"Choose a folder or drive containing the moved encrypted library\",\r\n"
    "  \"settings.heading.choose_an_encrypted_thumbnail_cache_folder\": \"Choose an encrypted thumbnail cache folder\"\r\n"
    "}\r\n";

const std::map<std::string, std::string, std::less<>>& builtinTable() {
  static const auto table = [] {
    std::map<std::string, std::string, std::less<>> t;
    try {
      auto j = nlohmann::json::parse(kBuiltinTable);
      if (!j.is_object()) throw std::runtime_error("not an object");
      for (auto it = j.begin(); it != j.end(); ++it) t[it.key()] = it->get<std::string>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "localisation: built-in table: %s\n", e.what());
      std::abort();
    }
    return t;
  }();
  return table;
}

// Parsed when the program starts, so a broken table stops it at once.
[[maybe_unused]] const bool tableReady = !builtinTable().empty();
}  // namespace

std::string Text(std::string_view key) {
  const auto& table = builtinTable();
  auto it = table.find(key);
  if (it == table.end()) return "[" + std::string(key) + "]";
  return it->second;
}

}  // namespace zelvane::localisation
