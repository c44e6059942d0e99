// Factories of driver plug-ins. A driver library exports "get_providers",
// which appends its providers; each makes devices of one model. The folder a
// library is loaded from decides which provider class its providers must be
// (checked at run time), so these classes are defined once, in libvdevice,
// and every plug-in links against it: one type identity across dlopen.
//
// Binary contract: slots 0 and 1 the destructor pair, slot 2 create.
#pragma once

#include "vdevice/TRQPluginDevices.h"
#include "vdevice/TRQSPDevice.h"
#include "vdevice/TRQVDevice.h"

class Provider {
public:
    virtual ~Provider();
    // A new device object; the caller owns it. Must not be null.
    virtual TRQVDevice* create() = 0;
};

class TRQDIDeviceProvider : public Provider {
public:
    ~TRQDIDeviceProvider() override;
    TRQDIDevice* create() override = 0;
};

class TRQAIDeviceProvider : public Provider {
public:
    ~TRQAIDeviceProvider() override;
    TRQAIDevice* create() override = 0;
};

class TRQSPDeviceProvider : public Provider {
public:
    ~TRQSPDeviceProvider() override;
    TRQSPDevice* create() override = 0;
};

class TRQSocketDeviceProvider : public Provider {
public:
    ~TRQSocketDeviceProvider() override;
    TRQSocketDevice* create() override = 0;
};
