/*
 * Turns a JSON request text into one operation call and the outcome back into JSON text. Invoke
 * runs the whole path: a streaming reader splits the request into a method name, a task id and one
 * token list per argument, each list is decoded to the type the operation's parameters ask for,
 * and the bound handler's answer is wrapped as an object with a value and, on failure, an error.
 * DecodeArgument puts a single value through the same reader and decoding. An argument may be a
 * password, so token texts live in strings that wipe themselves and the stack is overwritten after
 * each parse. A request that cannot be read, matched or decoded is answered with a null value and
 * an error in the same JSON form.
 */
#include "app/dispatch.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "app/app.h"
#include "base/format.h"
#include "localisation/localisation.h"

namespace zelvane::app {

// Arg holds its JSON through a smart pointer; a unique_ptr can be destroyed or reassigned only
// where the pointed-to type is complete, as nlohmann::json is here.
Arg::Arg() = default;
Arg::~Arg() = default;
Arg::Arg(Arg&&) noexcept = default;
Arg& Arg::operator=(Arg&&) noexcept = default;

namespace {

// An allocator that wipes what it gives back, so the reader's own token
// buffer and every string it hands over leave no copy of a password behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    // The wipe has to come before the delete, and it covers all n elements allocated, not just
    // those in use. A string that grows gives its old buffer back through here, so the shorter
    // copies made while a token was read are wiped too.
    OPENSSL_cleanse(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    // The allocator has no state, so memory taken through one instance may be returned through
    // another; this lets strings hand over their heap buffer on a move instead of copying it.
    return true;
  }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes the characters a short string keeps inside the object itself.
struct WipedText {
  WipedString s;
  WipedText() = default;
  explicit WipedText(const WipedString& v) : s(v) {}
  // A short string has no heap buffer to hand over, so the move copies its characters and the
  // allocator is not involved. The source is wiped here because its inline characters could
  // otherwise remain.
  WipedText(WipedText&& o) noexcept : s(std::move(o.s)) { o.wipe(); }
  WipedText& operator=(WipedText&& o) noexcept {
    // The old text goes first: assigning over it may leave the tail of a longer value in the
    // buffer.
    wipe();
    s = std::move(o.s);
    o.wipe();
    return *this;
  }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe(); }
  void wipe() {
    // Covers the capacity rather than the size, because characters of an earlier, longer text may
    // lie beyond the current end.
    if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
  }
  std::string_view view() const { return s; }
};

// The reader's JSON type: only its string type matters (the SAX reader
// builds no tree).
using SaxJSON = nlohmann::basic_json<std::map, std::vector, WipedString>;

// Numbers keep the JSON reader's own split: 5 arrives as Uint, -5 as Int, and 5.0, 5e0 or an
// integer too large for 64 bits as Float. Integer decoding depends on this.
enum class TokenKind : std::uint8_t { Null, Bool, Int, Uint, Float, Str, BeginArray, EndArray, BeginObject, EndObject, Key };

// The kind says which one of b, i, u, f and s holds the value; the others stay at their defaults.
// Str and Key both use s.
struct Token {
  explicit Token(TokenKind k = TokenKind::Null) : kind(k) {}
  TokenKind kind;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  WipedText s;
};

using Tokens = std::vector<Token>;

// Overwrites the stack below the caller: the reader keeps short token texts
// in objects on its own frames.
[[gnu::noinline]] void scrubStack() {
  // Works only when called straight after the parse and from the same function, so that this frame
  // lies over the stack the parser has just left. Inlined, the array would sit in the caller's own
  // frame instead. It reaches about 16384 bytes down.
  volatile unsigned char area[16384];
  OPENSSL_cleanse(const_cast<unsigned char*>(area), sizeof(area));
}

// The JSON text's events, read without building a tree.
template <class Reader>
bool readEvents(std::string_view text, Reader& reader) {
  auto input = nlohmann::detail::input_adapter(text);
  // No callback and no comment support: a comment in the text is a syntax error.
  nlohmann::detail::parser<SaxJSON, decltype(input)> parser(std::move(input), nullptr, true, false);
  // The strict flag makes anything but whitespace after the value a failure. Parsing also stops as
  // soon as a reader method returns false, so the reason stored by fail() is not replaced by a
  // later syntax error.
  return parser.sax_parse(&reader, true);
}

// Records the events of JSON values. Used for the whole request (keys
// "method", "args" and "taskId" at the top) and for one value alone.
class RequestReader {
public:
  // One reader serves one text: depth, current field and collected tokens are not reset between
  // parses.
  explicit RequestReader(bool wholeRequest) : whole_(wholeRequest) {}

  WipedText method;
  WipedText taskID;
  // Tells an empty list from no list: "args":[] sets it, while an absent or null "args" leaves it
  // false. Invoke fills in the task id only in the second case.
  bool argsPresent = false;
  std::vector<Tokens> args;
  Tokens single;
  std::string failure;

  bool null() { return scalar(Token{TokenKind::Null}); }
  bool boolean(bool v) {
    Token t{TokenKind::Bool};
    t.b = v;
    return scalar(std::move(t));
  }
  bool number_integer(std::int64_t v) {
    Token t{TokenKind::Int};
    t.i = v;
    return scalar(std::move(t));
  }
  bool number_unsigned(std::uint64_t v) {
    Token t{TokenKind::Uint};
    t.u = v;
    return scalar(std::move(t));
  }
  bool number_float(double v, const WipedString&) {
    Token t{TokenKind::Float};
    t.f = v;
    return scalar(std::move(t));
  }
  bool string(WipedString& v) {
    Token t{TokenKind::Str};
    // Copied, since the string belongs to the parser; both copies use the wiping allocator.
    t.s = WipedText(v);
    return scalar(std::move(t));
  }
  bool binary(SaxJSON::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(TokenKind::BeginObject); }
  bool end_object() { return close(TokenKind::EndObject); }
  bool start_array(std::size_t) { return open(TokenKind::BeginArray); }
  bool end_array() { return close(TokenKind::EndArray); }
  bool key(WipedString& k) {
    // Top-level keys only choose where the next value goes and are not recorded as tokens. Keys
    // deeper inside an argument are recorded, and those inside ignored fields are dropped by
    // record().
    if (whole_ && depth_ == 1) {
      field_ = Field::Other;
      if (k == "method") field_ = Field::Method;
      else if (k == "args") field_ = Field::Args;
      else if (k == "taskId") field_ = Field::TaskID;
      return true;
    }
    Token t{TokenKind::Key};
    t.s = WipedText(k);
    return record(std::move(t));
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The reader's own message quotes the text it read: only the position.
    failure = fmt::format("syntax error at byte {}", position);
    return false;
  }

private:
  enum class Field { None, Method, Args, TaskID, Other };

  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }

  // Where the value being read belongs.
  Tokens* target() {
    // In a whole request only values inside the "args" list are kept, in the newest argument's
    // list. A null result means the token is read and dropped, which is how unknown fields are
    // skipped.
    if (!whole_) return &single;
    if (field_ == Field::Args && depth_ >= 2 && !args.empty()) return &args.back();
    return nullptr;
  }
  bool record(Token t) {
    if (Tokens* out = target()) out->push_back(std::move(t));
    return true;
  }

  bool scalar(Token t) {
    // Only whole requests have a top level to interpret. There a null counts as an absent field
    // and also undoes an earlier value of a repeated key.
    if (!whole_) return record(std::move(t));
    if (depth_ == 0) return fail("the request is not a JSON object");
    if (depth_ == 1) {
      switch (field_) {
        case Field::Method:
          if (t.kind == TokenKind::Str) method = std::move(t.s);
          else if (t.kind == TokenKind::Null) method = WipedText();
          else return fail("\"method\" is not a string");
          return true;
        case Field::TaskID:
          if (t.kind == TokenKind::Str) taskID = std::move(t.s);
          else if (t.kind == TokenKind::Null) taskID = WipedText();
          else return fail("\"taskId\" is not a string");
          return true;
        case Field::Args:
          if (t.kind != TokenKind::Null) return fail("\"args\" is not a list");
          argsPresent = false;
          args.clear();
          return true;
        default:
          return true;
      }
    }
    // At depth 2 the value is a direct element of "args", so it starts a new argument; deeper
    // values join the one already started.
    if (field_ == Field::Args && depth_ == 2) args.emplace_back();
    return record(std::move(t));
  }

  bool open(TokenKind kind) {
    // Example for a whole request, {"args":[5,{"a":1}]}: the outer brace makes depth 1 and the
    // bracket depth 2, neither recorded. 5 becomes argument 0. The inner brace starts argument 1,
    // is recorded and makes depth 3, so "a" and 1 join it. Its closing brace returns to depth 2
    // and is recorded; the bracket returns to depth 1 and is not.
    if (!whole_) {
      ++depth_;
      return record(Token{kind});
    }
    if (depth_ == 0) {
      if (kind != TokenKind::BeginObject) return fail("the request is not a JSON object");
      ++depth_;
      return true;
    }
    if (depth_ == 1 && field_ == Field::Args) {
      if (kind != TokenKind::BeginArray) return fail("\"args\" is not a list");
      argsPresent = true;
      // Drops what an earlier "args" key collected, so the last one wins.
      args.clear();
      ++depth_;
      return true;
    }
    if (depth_ == 1 && (field_ == Field::Method || field_ == Field::TaskID)) {
      return fail(field_ == Field::Method ? "\"method\" is not a string" : "\"taskId\" is not a string");
    }
    // Must run before the depth goes up: the test for a direct element of "args" and the list that
    // record() picks both depend on it.
    if (field_ == Field::Args && depth_ == 2) args.emplace_back();
    ++depth_;
    return record(Token{kind});
  }

  bool close(TokenKind kind) {
    // Lowered first, so the checks below see the depth of the enclosing container, matching the
    // depth at which open() was entered.
    --depth_;
    if (!whole_) return record(Token{kind});
    if (depth_ == 0) return true;
    if (depth_ == 1) return true;  // the end of "args" or of an ignored value
    return record(Token{kind});
  }

  const bool whole_;
  int depth_ = 0;
  Field field_ = Field::None;
};

// The three number kinds share one word because the split between them is the reader's, not
// something the sender wrote.
std::string_view tokenKindName(TokenKind k) {
  switch (k) {
    case TokenKind::Null: return "null";
    case TokenKind::Bool: return "bool";
    case TokenKind::Int:
    case TokenKind::Uint:
    case TokenKind::Float: return "number";
    case TokenKind::Str: return "string";
    case TokenKind::BeginArray: return "array";
    case TokenKind::BeginObject: return "object";
    default: return "value";
  }
}

// Errors name the argument's position and the types, never the value.
base::Error decodeError(std::size_t position, ParamKind kind, std::string_view what) {
  // Positions count from 0 in the code and from 1 in messages, so position 0 reads as "argument
  // 1".
  return base::NewError(fmt::format("localised action: argument {} ({}): {}", position + 1, ParamTypeName(kind), what));
}
base::Error wrongType(std::size_t position, ParamKind kind, TokenKind got) {
  return decodeError(position, kind, fmt::format("cannot decode {}", tokenKindName(got)));
}

// Builds a plain JSON value from the tokens at i (records and objects,
// which carry no secret).
nlohmann::json buildValue(const Tokens& t, std::size_t& i) {
  // Reads one value and leaves i just past it: for the tokens of [7], i goes from 0 to 3. The
  // loops below have no bounds check; they rely on tokens from a text the parser accepted in full,
  // where each opening token has its closing one.
  const Token& tok = t[i++];
  switch (tok.kind) {
    case TokenKind::Null: return nullptr;
    case TokenKind::Bool: return tok.b;
    case TokenKind::Int: return tok.i;
    case TokenKind::Uint: return tok.u;
    case TokenKind::Float: return tok.f;
    case TokenKind::Str: return std::string(tok.s.view());
    case TokenKind::BeginArray: {
      nlohmann::json a = nlohmann::json::array();
      while (t[i].kind != TokenKind::EndArray) a.push_back(buildValue(t, i));
      ++i;
      return a;
    }
    case TokenKind::BeginObject: {
      nlohmann::json o = nlohmann::json::object();
      while (t[i].kind != TokenKind::EndObject) {
        std::string k(t[i++].s.view());
        o[k] = buildValue(t, i);  // a repeated key: the last one wins
      }
      ++i;
      return o;
    }
    default: return nullptr;
  }
}

// Null decodes as 0. For an 8-bit target 255 passes and 256 is out of range; for a signed 64-bit
// one the limit is 9223372036854775807. A whole number written as 1.0 or 1e3 is refused, because
// it arrives as a Float.
template <class T>
base::Status checkedInteger(std::size_t position, ParamKind kind, const Token& t, T& out) {
  if (t.kind == TokenKind::Null) {
    out = 0;
    return {};
  }
  if (t.kind == TokenKind::Float) return decodeError(position, kind, "cannot decode a fractional or exponent number");
  if (t.kind == TokenKind::Uint) {
    if (t.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return decodeError(position, kind, "number out of range");
    }
    out = static_cast<T>(t.u);
    return {};
  }
  if (t.kind == TokenKind::Int) {
    if constexpr (std::is_unsigned_v<T>) {
      if (t.i < 0) return decodeError(position, kind, "number out of range");
      out = static_cast<T>(t.i);
      if (static_cast<std::uint64_t>(t.i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return decodeError(position, kind, "number out of range");
      }
    } else {
      out = static_cast<T>(t.i);
    }
    return {};
  }
  return wrongType(position, kind, t.kind);
}

// Expects a fresh Arg: null leaves a string, secret, boolean or list argument untouched, and list
// elements are appended. For the kinds that carry JSON, null becomes an empty array or object, so
// a handler finds a value there rather than an empty pointer.
base::Status decodeTokens(std::size_t position, ParamKind kind, const Tokens& t, Arg& out) {
  out.kind = kind;
  if (t.empty()) return decodeError(position, kind, "missing value");
  const Token& first = t.front();
  switch (kind) {
    case ParamKind::Str:
      if (first.kind == TokenKind::Null) return {};
      if (first.kind != TokenKind::Str) return wrongType(position, kind, first.kind);
      out.str.assign(first.s.view());
      return {};
    case ParamKind::Secret: {
      if (first.kind == TokenKind::Null) return {};
      if (first.kind != TokenKind::Str) return wrongType(position, kind, first.kind);
      auto v = first.s.view();
      // Goes from the wiping token directly into the SecretBuffer; a std::string in between would
      // be freed with the password still in it.
      out.secret = base::SecretBuffer::CopyOf(base::ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
      return {};
    }
    case ParamKind::Bool:
      if (first.kind == TokenKind::Null) return {};
      if (first.kind != TokenKind::Bool) return wrongType(position, kind, first.kind);
      out.boolean = first.b;
      return {};
    case ParamKind::I64: return checkedInteger(position, kind, first, out.i64);
    case ParamKind::U64: return checkedInteger(position, kind, first, out.u64);
    case ParamKind::U8: {
      // Decoded into a real 8-bit variable so that the range check uses its limit, then widened
      // into the shared unsigned field.
      std::uint8_t v = 0;
      auto st = checkedInteger(position, kind, first, v);
      out.u64 = v;
      return st;
    }
    case ParamKind::StrList: {
      if (first.kind == TokenKind::Null) return {};
      if (first.kind != TokenKind::BeginArray) return wrongType(position, kind, first.kind);
      // Starts at 1 to pass the opening bracket. A null element becomes an empty string, so
      // ["a",null] gives two entries. Each accepted element adds one entry, so size plus one is
      // the number of the failing element: ["a",5] reports element 2.
      for (std::size_t i = 1; i < t.size() && t[i].kind != TokenKind::EndArray; ++i) {
        if (t[i].kind == TokenKind::Null) {
          out.list.emplace_back();
        } else if (t[i].kind == TokenKind::Str) {
          out.list.emplace_back(t[i].s.view());
        } else {
          return decodeError(position, kind, fmt::format("element {}: cannot decode {}", out.list.size() + 1,
                                                         tokenKindName(t[i].kind)));
        }
      }
      return {};
    }
    case ParamKind::ImportRequests: {
      if (first.kind == TokenKind::Null) {
        out.json = std::make_unique<nlohmann::json>(nlohmann::json::array());
        return {};
      }
      if (first.kind != TokenKind::BeginArray) return wrongType(position, kind, first.kind);
      std::size_t i = 0;
      auto v = buildValue(t, i);
      // Only the outer form is checked here: null elements are let through as null, and the fields
      // of each object are not looked at.
      for (std::size_t e = 0; e < v.size(); ++e) {
        if (!v[e].is_object() && !v[e].is_null()) {
          return decodeError(position, kind, fmt::format("element {}: cannot decode {}", e + 1,
                                                         v[e].is_array() ? "array" : "a value that is not an object"));
        }
      }
      out.json = std::make_unique<nlohmann::json>(std::move(v));
      return {};
    }
    case ParamKind::Obj:
    case ParamKind::SearchRequest:
    case ParamKind::PlaybackUpdate:
    case ParamKind::SavePlaybackSessionRequest:
    case ParamKind::ReadingState: {
      if (first.kind == TokenKind::Null) {
        out.json = std::make_unique<nlohmann::json>(nlohmann::json::object());
        return {};
      }
      if (first.kind != TokenKind::BeginObject) return wrongType(position, kind, first.kind);
      std::size_t i = 0;
      out.json = std::make_unique<nlohmann::json>(buildValue(t, i));
      return {};
    }
  }
  return decodeError(position, kind, "unknown parameter type");
}

std::string describeJSON(const base::Error& err) {
  auto m = localisation::Describe(err);
  nlohmann::ordered_json j = *m;
  return j.dump();
}

}  // namespace

base::Status DecodeArgument(std::size_t position, ParamKind kind, std::string_view jsonText, Arg& out) {
  RequestReader reader(false);
  bool ok = readEvents(jsonText, reader);
  // Runs before the result is looked at, so a failed parse is scrubbed as well.
  scrubStack();
  if (!ok) return decodeError(position, kind, reader.failure.empty() ? "invalid JSON" : reader.failure);
  return decodeTokens(position, kind, reader.single, out);
}

// Gives the value returned beside an error when an operation has no handler bound. A list type
// such as "string[]" gives null, not an empty list.
std::string ZeroValueJSON(const OperationInfo& info) {
  std::string_view t = info.valueType;
  if (t == "null" || t.ends_with("[]")) return "null";
  if (t == "string") return "\"\"";
  return "{}";
}

const base::Error& AreaUnavailable(Area area) {
  // Built once, on first use, so the returned reference stays valid for the rest of the program.
  static const std::array<base::Error, kAreaCount> errors = [] {
    // Labels match Area by numeric position, so a new or moved Area needs its label in the same
    // slot. A missing one still compiles and leaves an empty name in the message.
    constexpr std::array<std::string_view, kAreaCount> labels = {
        "Start-up and session",      "The licence agreement",   "Diagnostics",
        "The Family Library",        "Vault keys and devices",  "The Shared Vault",
        "The External Workspace",    "Thumbnails",              "The background service",
        "Server mode",               "Network servers",         "Recovery of moved and removed media",
        "Protection and restore",    "Folders and storage roots", "Media lifecycle",
        "Organisation",              "Playback",
    };
    std::array<base::Error, kAreaCount> out;
    for (std::size_t i = 0; i < kAreaCount; ++i) {
      out[i] = localisation::Identify(base::NewError(fmt::format("{} is not available in this build", labels[i])),
                                      "errors.other.feature_is_not_available_in_this_build",
                                      {{"feature", std::string(labels[i])}});
    }
    return out;
  }();
  return errors[static_cast<std::size_t>(area)];
}

// The answer's value is pasted in unparsed, so for the two value shapes it must already be
// complete JSON; an empty string would give {"value":}, which does not parse. The other two shapes
// ignore it and write null. An error is added whatever the shape.
std::string ShapeResult(const OperationInfo& info, const Answer& answer) {
  std::string out;
  out.reserve(answer.value.size() + 32);
  out += "{\"value\":";
  switch (info.shape) {
    case Shape::ValueError:
    case Shape::Value: out += answer.value; break;
    case Shape::Error:
    case Shape::Nothing: out += "null"; break;
  }
  if (answer.err) {
    out += ",\"error\":";
    out += describeJSON(answer.err);
  }
  out += '}';
  return out;
}

std::string Invoke(App& app, std::string_view requestText) {
  RequestReader reader(true);
  bool ok = readEvents(requestText, reader);
  scrubStack();
  auto plainFailure = [](const base::Error& err) {
    return std::string("{\"value\":null,\"error\":") + describeJSON(err) + "}";
  };
  if (!ok) {
    return plainFailure(base::Errorf("%w: %s", ErrInvalidRequest, reader.failure.empty() ? "invalid JSON" : reader.failure));
  }
  auto op = FindOperation(reader.method.view());
  if (!op) return plainFailure(ErrUnknownOperation);
  const OperationInfo& info = Info(*op);

  // The task-id rule: absent or null arguments of the two task operations
  // become the one task id.
  if (!reader.argsPresent && TakesTaskID(*op)) {
    Tokens t;
    Token tok{TokenKind::Str};
    // An absent task id becomes an empty string argument, so the count check below still sees one
    // argument.
    tok.s.s.assign(reader.taskID.view());
    t.push_back(std::move(tok));
    reader.args.clear();
    reader.args.push_back(std::move(t));
  }
  // Also guards the loop below, which indexes the token lists by the parameter count.
  if (reader.args.size() != info.params.count) {
    Answer a;
    a.err = ErrIncorrectArgumentCount;
    a.value = "null";
    return plainFailure(a.err);
  }
  Args args(info.params.count);
  for (std::size_t i = 0; i < info.params.count; ++i) {
    if (auto st = decodeTokens(i, info.params.kinds[i], reader.args[i], args[i]); !st.ok()) {
      return plainFailure(st.error());
    }
  }
  // Wipes the token copies before the handler runs, which may take long; from here on the decoded
  // Args hold the values.
  reader.args.clear();

  Answer answer;
  if (Handler h = BoundHandler(*op)) {
    answer = h(app, args);
  } else {
    answer.value = ZeroValueJSON(info);
    // The gate is asked first, so its refusal is reported ahead of the message that the area is
    // unavailable. Without a handler the answer is an error either way.
    answer.err = ApplyGate(app, info.gate);
    if (!answer.err) answer.err = AreaUnavailable(info.area);
  }
  return ShapeResult(info, answer);
}

}  // namespace zelvane::app
