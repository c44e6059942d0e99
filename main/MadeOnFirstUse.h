// An object start-up owns and makes at its own step, which a server thread
// started earlier may need first (the RPC and B-interface threads serve
// before the value cache and the alarm engine are made): whichever asks
// first makes it, once. It lives as long as its holder, and start-up's
// holders are never destroyed: threads that are never joined use them until
// the process ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace trq {

template <typename T>
class MadeOnFirstUse {
  public:
    explicit MadeOnFirstUse(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
    MadeOnFirstUse(const MadeOnFirstUse&) = delete;
    MadeOnFirstUse& operator=(const MadeOnFirstUse&) = delete;

    // Makes the object on the first call; a make that throws leaves it
    // unmade, and the next call tries again. (Not std::call_once: a make
    // that throws through it leaves the flag taken under ThreadSanitizer.)
    T& Get() {
        if (T* made = made_.load(std::memory_order_acquire)) return *made;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!object_) {
            object_ = make_();
            made_.store(object_.get(), std::memory_order_release);
        }
        return *object_;
    }
    // The getter as a link to hand to a part; valid as long as this holder.
    std::function<T&()> Link() {
        return [this]() -> T& { return Get(); };
    }

  private:
    const std::function<std::unique_ptr<T>()> make_;
    std::mutex mutex_;
    std::unique_ptr<T> object_;      // set once, under mutex_
    std::atomic<T*> made_{nullptr};  // object_ once it is set
};

}  // namespace trq
