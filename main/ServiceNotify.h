// What the daemon tells the service manager that started it (systemd, through
// the socket named by NOTIFY_SOCKET): that start-up is done, and that the
// refresh cycle still turns, for its watchdog. Started any other way there is
// no such socket and both calls do nothing.
#pragma once

namespace trq {

// "READY=1", once every start-up step is done.
void NotifyReady();
// "WATCHDOG=1", after each refresh pass; any thread.
void NotifyAlive();

}  // namespace trq
