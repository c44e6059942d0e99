#include "base/Fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cxxabi.h>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define TRQ_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TRQ_FIBER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRQ_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TRQ_FIBER_TSAN 1
#endif
#endif

#ifdef TRQ_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef TRQ_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace trq {

namespace {

// Boost.Context's stack switch: registers only, no system call (ucontext's
// swapcontext saves and restores the signal mask with two on every switch).
namespace bctx = boost::context::detail;

thread_local Fiber* t_current = nullptr;

std::size_t PageSize() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

struct Fiber::Context {
    // The C++ runtime keeps, per thread, the exceptions being handled (a
    // catch block in progress). A fiber that suspends inside a catch block
    // takes its own with it, so a thread never ends a catch it did not begin.
    struct EhGlobals {
        void* caught = nullptr;
        unsigned int uncaught = 0;
#ifdef __ARM_EABI_UNWINDER__
        void* propagating = nullptr;
#endif
    };
    static EhGlobals* ThreadEh() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

    bctx::fcontext_t fiber = nullptr;   // where the fiber goes on when resumed
    bctx::fcontext_t caller = nullptr;  // where it returns to when it switches out
    char* mapping = nullptr;  // the guard page, then the stack
    std::size_t mapped = 0;
    char* stack = nullptr;
    bool entered = false;  // the stack holds Loop's frame
    EhGlobals eh;          // the fiber's, while it is not running
#ifdef TRQ_FIBER_ASAN
    void* fiber_fake = nullptr;
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
#ifdef TRQ_FIBER_TSAN
    void* tsan_fiber = nullptr;
    void* tsan_caller = nullptr;
#endif

    // The fiber's first frame: from is where the first Resume() came from.
    static void Enter(bctx::transfer_t from) {
        auto* const self = static_cast<Fiber*>(from.data);
        self->ctx_->caller = from.fctx;
        self->Loop();
    }
};

Fiber::Fiber() : ctx_(std::make_unique<Context>()) {
    const std::size_t page = PageSize();
    ctx_->mapped = kStackSize + page;
    void* m = mmap(nullptr, ctx_->mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    ctx_->mapping = static_cast<char*>(m);
    ctx_->stack = ctx_->mapping + page;
    // An overflow faults on the guard page instead of writing past the stack.
    mprotect(ctx_->mapping, page, PROT_NONE);
    // The stack grows down from its top.
    ctx_->fiber = bctx::make_fcontext(ctx_->stack + kStackSize, kStackSize, &Context::Enter);
#ifdef TRQ_FIBER_TSAN
    ctx_->tsan_fiber = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
    if (busy_) {
        unwinding_ = true;
        try {
            Resume();
        } catch (...) {
            // The body's own failure while it unwound: nobody is left to take it.
        }
    }
    if (ctx_->entered) {
        ending_ = true;
        Resume();
    }
#ifdef TRQ_FIBER_TSAN
    __tsan_destroy_fiber(ctx_->tsan_fiber);
#endif
    munmap(ctx_->mapping, ctx_->mapped);
}

void Fiber::Start(Body body) {
    body_ = std::move(body);
    failure_ = nullptr;
    busy_ = true;
}

Fiber* Fiber::Current() {
    return t_current;
}

bool Fiber::Resume() {
    Fiber* const outer = t_current;
    t_current = this;
    Context::EhGlobals* const eh = Context::ThreadEh();
    const Context::EhGlobals thread_eh = *eh;
    *eh = ctx_->eh;
#ifdef TRQ_FIBER_ASAN
    void* thread_fake = nullptr;
    __sanitizer_start_switch_fiber(&thread_fake, ctx_->stack, kStackSize);
#endif
#ifdef TRQ_FIBER_TSAN
    ctx_->tsan_caller = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(ctx_->tsan_fiber, 0);
#endif
    ctx_->fiber = bctx::jump_fcontext(ctx_->fiber, this).fctx;
#ifdef TRQ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(thread_fake, nullptr, nullptr);
#endif
    ctx_->eh = *eh;
    *eh = thread_eh;
    t_current = outer;
    if (!busy_ && failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return !busy_;
}

void Fiber::Suspend() {
    Fiber* const self = Current();
    if (!self) return;
    self->SwitchOut();
    if (self->unwinding_) throw Unwind{};
}

void Fiber::SwitchOut() {
#ifdef TRQ_FIBER_ASAN
    __sanitizer_start_switch_fiber(ending_ ? nullptr : &ctx_->fiber_fake, ctx_->caller_bottom, ctx_->caller_size);
#endif
#ifdef TRQ_FIBER_TSAN
    __tsan_switch_to_fiber(ctx_->tsan_caller, 0);
#endif
    ctx_->caller = bctx::jump_fcontext(ctx_->caller, nullptr).fctx;
#ifdef TRQ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(ctx_->fiber_fake, &ctx_->caller_bottom, &ctx_->caller_size);
#endif
}

// One body after another; a body's failure goes to the Resume() that saw it
// end. Nothing in this frame needs destroying when the fiber ends for good.
void Fiber::Loop() {
#ifdef TRQ_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &ctx_->caller_bottom, &ctx_->caller_size);
#endif
    ctx_->entered = true;
    while (!ending_) {
        if (busy_) {
            try {
                body_();
            } catch (const Unwind&) {
            } catch (...) {
                failure_ = std::current_exception();
            }
            body_ = nullptr;
            unwinding_ = false;
            busy_ = false;
        }
        SwitchOut();
    }
    ctx_->entered = false;
    // Back to the destructor for good; this stack is never resumed.
    SwitchOut();
}

}  // namespace trq
