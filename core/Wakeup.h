// Wakeup: one thread sleeps until another wakes it, for the hand-overs
// between a serial line and its call threads. A semaphore, not a condition
// variable: it costs a system call only when the sleeper really sleeps and
// only for the side that has to, where a condition variable's wait leaves its
// mutex marked contended and costs one more call at the next unlock.
//
// Threads: one sleeper; Wake once for each time the sleeper is to go on.
#pragma once

#include <semaphore.h>

#include <cerrno>

class Wakeup {
  public:
    Wakeup() { sem_init(&sem_, 0, 0); }
    ~Wakeup() { sem_destroy(&sem_); }
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void Wake() { sem_post(&sem_); }
    void Sleep() {
        while (sem_wait(&sem_) != 0 && errno == EINTR) {
        }
    }

  private:
    sem_t sem_;
};
