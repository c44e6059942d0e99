#include "main/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace trq {

// A failed send is not reported: the service manager acts on what it does
// not hear, and the daemon's output stays what it is without one.
void NotifyReady() {
    sd_notify(0, "READY=1");
}

void NotifyAlive() {
    sd_notify(0, "WATCHDOG=1");
}

}  // namespace trq
