#include "main/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include "base/PrintLine.h"

namespace trq {

// A failed send is not reported: the service manager acts on what it does
// not hear, and the daemon's output stays what it is without one.
// What start-up printed is out before it says it is ready.
void NotifyReady() {
    FlushOutput();
    sd_notify(0, "READY=1");
}

void NotifyAlive() {
    sd_notify(0, "WATCHDOG=1");
}

}  // namespace trq
