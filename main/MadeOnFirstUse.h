// An object start-up owns and makes at its own step, which a server thread
// started earlier may need first (the RPC and B-interface threads serve
// before the value cache and the alarm engine are made): whichever asks
// first makes it, once. It lives as long as its holder, and start-up's
// holders are never destroyed: threads that are never joined use them until
// the process ends.
#pragma once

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
    // unmade, and the next call tries again.
    T& Get() {
        std::call_once(made_, [this] { object_ = make_(); });
        return *object_;
    }
    // The getter as a link to hand to a part; valid as long as this holder.
    std::function<T&()> Link() {
        return [this]() -> T& { return Get(); };
    }

  private:
    const std::function<std::unique_ptr<T>()> make_;
    std::once_flag made_;
    std::unique_ptr<T> object_;  // written once, under made_
};

}  // namespace trq
