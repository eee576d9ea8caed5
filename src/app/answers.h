// How a bound operation turns a library result into its answer: the value
// as JSON text, and on an error the type's zero value beside it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "base/result.h"

namespace zelvane::app {

template <class T>
std::string encode(const T& v) {
  nlohmann::ordered_json j = v;
  return j.dump();
}

template <class T>
Answer answer(const base::Result<T>& r) {
  Answer a;
  if (r.ok()) {
    a.value = encode(*r);
  } else {
    a.value = encode(T{});
    a.err = r.error();
  }
  return a;
}

}  // namespace zelvane::app
