#pragma once
// The audio engine port: an engine with its input node, the node's audio unit (current device, stream
// format), the output format of bus 0, one tap on bus 0, prepare/start/stop/reset.
//
// Threading: the engine's own operations are called from one thread at a time. The tap block runs on the
// provider's tap thread with non-interleaved float buffers of the requested frame count; it must not block
// nor call back into the hardware or the engine.

#include "Platform/Facade/AVAudioConverter.h"
#include "Platform/Facade/CoreAudioTypes.h"

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace vopra {

using AudioUnitPropertyID = uint32_t;
using AudioUnitScope = uint32_t;
using AudioUnitElement = uint32_t;

inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;
inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;

// The input node's audio unit. Values: a device id (current device) or a stream description.
class AudioUnit {
public:
    using Value = std::variant<AudioObjectID, AudioStreamBasicDescription>;
    virtual ~AudioUnit() = default;
    virtual OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                 Value& outValue) = 0;
    virtual OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                 const Value& value) = 0;
};

OSStatus AudioUnitGetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, AudioObjectID& outDevice);
OSStatus AudioUnitGetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, AudioStreamBasicDescription& outFormat);
OSStatus AudioUnitSetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const AudioObjectID& device);
OSStatus AudioUnitSetProperty(AudioUnit& unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const AudioStreamBasicDescription& format);

// The capture time of a tap buffer. `hostTime` is monotonic ns, 0 when unknown.
struct AVAudioTime {
    uint64_t hostTime = 0;
    bool hostTimeValid = false;
    double sampleTime = 0;
    bool sampleTimeValid = false;
    double sampleRate = 0;
};

using AVAudioNodeTapBlock = std::function<void(const AVAudioPCMBuffer& buffer, const AVAudioTime& when)>;
using AVAudioNodeBus = uint32_t;

class AVAudioInputNode {
public:
    virtual ~AVAudioInputNode() = default;
    // The node's audio unit; null when it has none.
    virtual AudioUnit* audioUnit() = 0;
    // The format the node delivers on `bus`; sample rate 0 when unknown.
    virtual AVAudioFormat outputFormatForBus(AVAudioNodeBus bus) = 0;
    // One tap per bus; installing a second replaces the first. No format: the node's output format.
    virtual void installTapOnBus(AVAudioNodeBus bus, uint32_t bufferSize, std::optional<AVAudioFormat> format,
                                 AVAudioNodeTapBlock block) = 0;
    virtual void removeTapOnBus(AVAudioNodeBus bus) = 0;
};

class AVAudioEngine {
public:
    virtual ~AVAudioEngine() = default;
    virtual AVAudioInputNode& inputNode() = 0;
    virtual void prepare() = 0;
    // Throws AudioError (engineStartFailed with the sound server's message) when it cannot start.
    virtual void start() = 0;
    // After stop returns, no tap block is running or will run.
    virtual void stop() = 0;
    virtual void reset() = 0;
    virtual bool isRunning() const = 0;
};

} // namespace vopra
