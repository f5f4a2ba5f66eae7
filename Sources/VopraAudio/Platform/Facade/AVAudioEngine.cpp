/*
 * Typed property reads and writes on top of the variant-based AudioUnit interface. The overload
 * chosen by the argument type fixes which alternative of Value is meant: reads go through
 * unitRead, which unpacks the variant, and writes wrap the argument in a Value and return the
 * unit's own status.
 */
#include "Platform/Facade/AVAudioEngine.h"

namespace vopra {

namespace {
// Writes out only on success, so after a failed read the caller's variable keeps its old content.
// A device id returned where a stream format was asked for gives
// kAudioUnitErr_InvalidPropertyValue.
template <class T>
OSStatus unitRead(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                  T& out) {
    AudioUnit::Value value;
    const OSStatus status = unit.getProperty(id, scope, element, value);
    if (status != noErr) return status;
    if (auto* typed = std::get_if<T>(&value)) {
        out = *typed;
        return noErr;
    }
    return kAudioUnitErr_InvalidPropertyValue;
}
} // namespace

OSStatus AudioUnitGetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, AudioObjectID& outDevice) {
    return unitRead(unit, id, scope, element, outDevice);
}
OSStatus AudioUnitGetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, AudioStreamBasicDescription& outFormat) {
    return unitRead(unit, id, scope, element, outFormat);
}
OSStatus AudioUnitSetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const AudioObjectID& device) {
    return unit.setProperty(id, scope, element, AudioUnit::Value(device));
}
OSStatus AudioUnitSetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const AudioStreamBasicDescription& format) {
    return unit.setProperty(id, scope, element, AudioUnit::Value(format));
}

} // namespace vopra
