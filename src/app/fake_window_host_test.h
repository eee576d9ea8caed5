// A window host for the shell's tests: records what it was asked and
// reports the geometry the test sets.
#pragma once

#include <string>
#include <vector>

#include "app/window_host.h"
#include "base/mutex.h"

namespace zelvane::app {

// Stands in for the real window: requests are appended to lists in the order they arrive, and
// geometry() gives back whatever was last set. The code under test may call from several threads,
// so every method takes mu. A test that reads the lists directly must hold mu as well, and must
// let go of it before calling a method here.
class RecordingWindowHost final : public WindowHost {
public:
  void emit(std::string_view name, std::string payloadJson) override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    // Name and payload are joined by one space, so a test compares a single string, such as
    // "security-lock null".
    events.emplace_back(std::string(name) + " " + payloadJson);
  }
  base::Result<std::string> showFileDialog(const FileDialogRequest& request) override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    dialogs.push_back(request);
    // With no answer queued the result is a successful empty string, not an error. Queued answers
    // are used up from the front, one for each dialog, and an answer may itself be an error.
    if (dialogAnswers.empty()) return std::string();
    auto a = dialogAnswers.front();
    dialogAnswers.erase(dialogAnswers.begin());
    return a;
  }
  base::Error openExternal(std::string_view target) override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    opened.emplace_back(target);
    return base::Error();
  }
  base::Result<WindowGeometry> geometry() override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return current;
  }
  void setSize(int64_t w, int64_t h) override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    // The new size is stored as well as recorded, so a later geometry() agrees with it:
    // setSize(800, 600) logs "size 800x600" and then reports 800 by 600.
    current.width = w;
    current.height = h;
  }
  void setPosition(int64_t x, int64_t y) override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    calls.push_back("position " + std::to_string(x) + "," + std::to_string(y));
    current.x = x;
    current.y = y;
  }
  void maximise() override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    calls.push_back("maximise");
    // Only the flag changes. Width, height and position keep their earlier values.
    current.maximised = true;
  }
  void show() override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    calls.push_back("show");
  }
  void quit() override EXCLUDES(mu) {
    base::MutexLock lock(mu);
    calls.push_back("quit");
  }
  // Replaces the whole geometry without adding to calls, so a test can act as the user moving the
  // window and still see just the code's own requests.
  void set(const WindowGeometry& g) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    current = g;
  }

  base::Mutex mu;
  WindowGeometry current GUARDED_BY(mu);
  std::vector<std::string> calls GUARDED_BY(mu);
  std::vector<std::string> events GUARDED_BY(mu);
  std::vector<std::string> opened GUARDED_BY(mu);
  std::vector<FileDialogRequest> dialogs GUARDED_BY(mu);
  std::vector<base::Result<std::string>> dialogAnswers GUARDED_BY(mu);
};

}  // namespace zelvane::app
