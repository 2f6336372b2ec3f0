#pragma once
// The one process instance of a service: made on first use from the settings
// given before it, then never destroyed, as its threads may run until the
// process ends. Tests build their own instances and never touch this one.
#include <atomic>
#include <mutex>
#include <utility>

namespace quillon {

struct NoInstanceSettings {};

template <class T, class Settings = NoInstanceSettings>
class ProcessInstance {
 public:
  // The settings `get` makes the instance with; false (and ignored) once it exists.
  static bool configure(Settings settings) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.instance.load()) return false;
    s.settings = std::move(settings);
    return true;
  }

  static bool created() { return state().instance.load() != nullptr; }

  // `make(settings)` returns a new instance (or one handed in); it runs once.
  template <class Make>
  static T& get(Make&& make) {
    State& s = state();
    if (T* existing = s.instance.load(std::memory_order_acquire)) return *existing;
    std::lock_guard lock(s.mutex);
    if (T* existing = s.instance.load(std::memory_order_relaxed)) return *existing;
    T* made = std::forward<Make>(make)(s.settings);
    s.instance.store(made, std::memory_order_release);
    return *made;
  }

 private:
  struct State {
    std::mutex mutex;  // guards `settings` and making the instance
    Settings settings{};
    std::atomic<T*> instance{nullptr};
  };
  // Never destroyed, like the instance, so late users at exit still find it.
  static State& state() {
    static State* s = new State();
    return *s;
  }
};

}  // namespace quillon
