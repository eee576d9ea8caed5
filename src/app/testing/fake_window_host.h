// A window host for tests: records every event and call, answers file
// dialogs from a queue, and never blocks.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/window_host.h"
#include "base/mutex.h"

namespace zelvane::app::testing {

class FakeWindowHost final : public WindowHost {
public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emit(std::string_view name, std::string payloadJson) override {
    {
      base::MutexLock held(mu);
      events_.push_back({std::string(name), std::move(payloadJson)});
    }
    if (onEmit) onEmit(name);
  }
  // Called after each event is recorded, outside the host's lock; set
  // before the App starts (crash tests end the process here).
  std::function<void(std::string_view name)> onEmit;
  base::Result<std::string> showFileDialog(const FileDialogRequest& request) override {
    base::MutexLock held(mu);
    dialogs_.push_back(request);
    if (dialogAnswers_.empty()) return std::string();
    auto next = std::move(dialogAnswers_.front());
    dialogAnswers_.pop_front();
    return next;
  }
  base::Error openExternal(std::string_view uriOrPath) override {
    base::MutexLock held(mu);
    opened_.emplace_back(uriOrPath);
    return {};
  }
  base::Result<WindowGeometry> geometry() override {
    base::MutexLock held(mu);
    return geometry_;
  }
  void setSize(int64_t width, int64_t height) override {
    base::MutexLock held(mu);
    geometry_.width = width;
    geometry_.height = height;
  }
  void setPosition(int64_t x, int64_t y) override {
    base::MutexLock held(mu);
    geometry_.x = x;
    geometry_.y = y;
  }
  void maximise() override {
    base::MutexLock held(mu);
    geometry_.maximised = true;
  }
  void show() override {
    base::MutexLock held(mu);
    shown_ = true;
  }
  void quit() override {
    base::MutexLock held(mu);
    quitRequested_ = true;
  }

  // Queues the answer of the next dialog (a path, "" or an error).
  void queueDialogAnswer(base::Result<std::string> answer) {
    base::MutexLock held(mu);
    dialogAnswers_.push_back(std::move(answer));
  }
  std::vector<Event> events() const {
    base::MutexLock held(mu);
    return events_;
  }
  // The payloads of the events of one name, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    base::MutexLock held(mu);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  void clearEvents() {
    base::MutexLock held(mu);
    events_.clear();
  }
  std::vector<FileDialogRequest> dialogs() const {
    base::MutexLock held(mu);
    return dialogs_;
  }
  std::vector<std::string> opened() const {
    base::MutexLock held(mu);
    return opened_;
  }
  bool shown() const {
    base::MutexLock held(mu);
    return shown_;
  }
  bool quitRequested() const {
    base::MutexLock held(mu);
    return quitRequested_;
  }

private:
  mutable base::Mutex mu;
  std::vector<Event> events_ GUARDED_BY(mu);
  std::deque<base::Result<std::string>> dialogAnswers_ GUARDED_BY(mu);
  std::vector<FileDialogRequest> dialogs_ GUARDED_BY(mu);
  std::vector<std::string> opened_ GUARDED_BY(mu);
  WindowGeometry geometry_ GUARDED_BY(mu);
  bool shown_ GUARDED_BY(mu) = false;
  bool quitRequested_ GUARDED_BY(mu) = false;
};

}  // namespace zelvane::app::testing
