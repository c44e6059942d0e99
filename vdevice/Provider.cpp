// Out-of-line destructors: they anchor each provider class's vtable and
// type_info in this library, so the loader's type check sees one identity.
#include "vdevice/Provider.h"

Provider::~Provider() = default;
TRQDIDeviceProvider::~TRQDIDeviceProvider() = default;
TRQAIDeviceProvider::~TRQAIDeviceProvider() = default;
TRQSPDeviceProvider::~TRQSPDeviceProvider() = default;
TRQSocketDeviceProvider::~TRQSocketDeviceProvider() = default;
