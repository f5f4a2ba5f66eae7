#include "Platform/Facade/AudioHardware.h"

namespace vopra {

OSStatus AudioHardware::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           uint32_t& outSize) {
    AudioPropertyValue value;
    const OSStatus status = getPropertyData(object, address, value);
    if (status != noErr) return status;
    outSize = propertyDataSize(value);
    return noErr;
}

} // namespace vopra
