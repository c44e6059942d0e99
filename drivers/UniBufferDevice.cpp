/*
 * Provides the single instantiation that the header's extern template declaration refers to.
 */
#include "drivers/UniBufferDevice.h"

template class UniBufferDevice<TRQSPDevice, 6000>;
