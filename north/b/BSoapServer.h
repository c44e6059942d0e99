// The B-interface server thread: serves the operator's SOAP service on
// b_mode_port with b_mode_worker workers, builds its server again 5 seconds
// after serving returns, and ends for good on an error (printed on standard
// error), such as a port it cannot open.
#pragma once

#include "north/b/DalventBService.h"

// The thread body. b_mode 1 binds the first operator edition at
// "/services/SUService", b_mode 2 the second; any other value binds nothing.
void b_soap_server();

namespace trq::b {

// The device I/O control the second edition reads devices through; set
// before the thread starts. Without one, every device refuses.
void SetBDeviceIoControl(DeviceIoControlFn io_control);

// Start-up's step: starts the thread, which runs detached for the life of
// the process (it is never joined).
void StartBSoapServer();

}  // namespace trq::b
