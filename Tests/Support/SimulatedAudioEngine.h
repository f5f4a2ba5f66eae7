#pragma once
// Simulated audio engines for unit tests: the facade's engine over the simulated device directory and a
// simulated input stream, with faults on top. Components create engines through the installed factory;
// the test reaches them through `SimulatedAudioEngines`, scripts how they behave (starts that fail, formats,
// audio unit statuses) and hands in the buffers their taps deliver, on the test's own thread. What an
// engine was told (tap, device, format) is read from the facade's engine, never kept beside it.
//
// Like SimulatedAudioHardware, test support above the facade, not a backend: the statuses and errors it
// forces are the facade's, which no backend error stands for one to one.

#include "Platform/Facade/AVAudioEngine.h"
#include "Platform/Facade/FacadeAudioEngine.h"
#include "Platform/Simulated/SimulatedInputStream.h"
#include "Support/SimulatedAudioHardware.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vopra {

class SimulatedAudioEngine;

class SimulatedAudioEngines {
public:
    explicit SimulatedAudioEngines(std::shared_ptr<SimulatedAudioHardware> hardware);

    std::shared_ptr<AVAudioEngine> make();
    std::vector<std::shared_ptr<SimulatedAudioEngine>> engines() const;
    std::shared_ptr<SimulatedAudioEngine> latest() const;

    // The next `count` starts (every start when negative) throw engineStartFailed(message).
    void failStarts(int count, std::string message = "The operation couldn't be completed");
    // The format every input node reports on bus 0, instead of the one from its device.
    void setOutputFormat(std::optional<AVAudioFormat> format);
    // Gets and sets of this audio unit property fail with `status` (noErr clears).
    void failAudioUnitProperty(AudioUnitPropertyID id, OSStatus status);
    // Input nodes without an audio unit.
    void setHasAudioUnit(bool hasUnit);

private:
    friend class SimulatedAudioEngine;
    struct Script {
        int failingStarts = 0;
        std::string failureMessage;
        std::optional<AVAudioFormat> outputFormat;
        std::map<AudioUnitPropertyID, OSStatus> failedUnitProperties;
        bool hasAudioUnit = true;
    };
    std::shared_ptr<SimulatedAudioHardware> hardware;
    mutable std::mutex mutex;
    Script script;
    std::vector<std::shared_ptr<SimulatedAudioEngine>> created;
};

class SimulatedAudioEngine final : public AVAudioEngine, private AVAudioInputNode, private AudioUnit {
public:
    SimulatedAudioEngine(SimulatedAudioEngines& owner, std::shared_ptr<SimulatedAudioHardware> hardware);

    // Calls the tap with these channels (one array each) when the engine runs and a tap is installed.
    // Returns whether the tap was called.
    bool deliver(const std::vector<std::vector<float>>& channels, uint64_t hostTime = 0);
    bool tapInstalled() const;
    uint32_t tapBufferSize() const;
    // "prepare", "start", "stop", "reset", "installTap", "removeTap", in order.
    std::vector<std::string> calls() const;
    std::optional<AudioObjectID> currentDevice() const;
    std::optional<AudioStreamBasicDescription> streamFormatSet() const;

    AVAudioInputNode& inputNode() override { return *this; }
    void prepare() override;
    void start() override;
    void stop() override;
    void reset() override;
    bool isRunning() const override;

private:
    // AVAudioInputNode
    vopra::AudioUnit* audioUnit() override;
    AVAudioFormat outputFormatForBus(AVAudioNodeBus bus) override;
    void installTapOnBus(AVAudioNodeBus bus, uint32_t bufferSize, std::optional<AVAudioFormat> format,
                         AVAudioNodeTapBlock block) override;
    void removeTapOnBus(AVAudioNodeBus bus) override;
    // AudioUnit
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         Value& outValue) override;
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         const Value& value) override;

    // The unit property's forced status, or noErr.
    OSStatus forced(AudioUnitPropertyID id) const;

    SimulatedAudioEngines& owner;
    std::shared_ptr<SimulatedInputStreams> streams = std::make_shared<SimulatedInputStreams>();
    FacadeAudioEngine engine;
    mutable std::mutex mutex;
    std::vector<std::string> callLog;
};

} // namespace vopra
