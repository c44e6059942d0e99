// The connection cap of one listener: a listener takes a slot for each
// connection it serves and closes a connection for which none is left, so a
// flood of clients cannot take the descriptors the database, the serial ports
// and the cache need.
//
// Threads: every member is safe from any thread. A Slot is owned by one
// connection and gives its place back when destroyed (or Release()d); it keeps
// the counter alive, so a connection may outlive its listener.
#pragma once

#include <atomic>
#include <memory>

namespace trq {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
  public:
    class Slot {
      public:
        Slot() = default;
        explicit Slot(std::shared_ptr<ConnectionSlots> owner) : owner_(std::move(owner)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                Release();
                owner_ = std::move(other.owner_);
            }
            return *this;
        }
        ~Slot() { Release(); }
        explicit operator bool() const { return owner_ != nullptr; }
        void Release() {
            if (owner_) owner_->in_use_.fetch_sub(1);
            owner_.reset();
        }

      private:
        std::shared_ptr<ConnectionSlots> owner_;
    };

    // cap: connections served at once (at least 1).
    static std::shared_ptr<ConnectionSlots> Make(int cap) {
        return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(cap < 1 ? 1 : cap));
    }

    // A slot, or an empty one when the cap is reached.
    Slot TryTake() {
        int used = in_use_.load();
        while (used < cap_) {
            if (in_use_.compare_exchange_weak(used, used + 1)) return Slot(shared_from_this());
        }
        return Slot();
    }

    int cap() const { return cap_; }
    int in_use() const { return in_use_.load(); }

  private:
    explicit ConnectionSlots(int cap) : cap_(cap) {}

    const int cap_;
    std::atomic<int> in_use_{0};
};

}  // namespace trq
