// A value with a separate null flag, for the nullable date-time columns.
#pragma once

#include <utility>

namespace db {

template <class T>
class nullable {
public:
    nullable() = default;
    nullable(const T& v) : value_(v), null_(false) {}  // NOLINT: implicit like a plain member

    bool null() const { return null_; }
    const T& get() const { return value_; }
    T& get() { return value_; }
    void set(const T& v) {
        value_ = v;
        null_ = false;
    }
    void reset() {
        value_ = T();
        null_ = true;
    }
    nullable& operator=(const T& v) {
        set(v);
        return *this;
    }
    const T* operator->() const { return &value_; }
    const T& operator*() const { return value_; }

    friend bool operator==(const nullable& a, const nullable& b) {
        return a.null_ == b.null_ && (a.null_ || a.value_ == b.value_);
    }
    friend bool operator!=(const nullable& a, const nullable& b) { return !(a == b); }

private:
    T value_{};
    bool null_ = true;
};

}  // namespace db
