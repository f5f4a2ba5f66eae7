#pragma once
// The audio engine over the backends: the input node records from the source its audio unit points at
// (the default input until told otherwise), through an input stream, and hands the tap non-interleaved
// buffers of the requested frame count, stamped with the monotonic clock in ns, on the stream's thread.

#include "Platform/DeviceDirectory.h"
#include "Platform/Facade/AVAudioEngine.h"
#include "Platform/InputStream.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace vopra {

class FacadeAudioEngine final : public AVAudioEngine, private AVAudioInputNode, private AudioUnit {
public:
    FacadeAudioEngine(std::shared_ptr<DeviceDirectory> directory, std::shared_ptr<InputStreams> streams);
    ~FacadeAudioEngine() override;

    AVAudioInputNode& inputNode() override { return *this; }
    void prepare() override {}
    void start() override;
    void stop() override;
    void reset() override;
    bool isRunning() const override;

    // What the engine was told, for diagnostics and tests.
    bool tapInstalled() const { return hasTap.load(std::memory_order_acquire); }
    uint32_t tapBufferSize() const;
    std::optional<AudioObjectID> chosenDevice() const;               // set on the audio unit
    std::optional<AudioStreamBasicDescription> chosenFormat() const; // set on the audio unit

private:
    vopra::AudioUnit* audioUnit() override { return this; }
    AVAudioFormat outputFormatForBus(AVAudioNodeBus bus) override;
    void installTapOnBus(AVAudioNodeBus bus, uint32_t bufferSize, std::optional<AVAudioFormat> format,
                         AVAudioNodeTapBlock block) override;
    void removeTapOnBus(AVAudioNodeBus bus) override;
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         Value& outValue) override;
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                         const Value& value) override;

    // The source to record: the chosen one, else the default input.
    const DeviceInfo* chosenSource(const DeviceSnapshot& snapshot) const;
    void deliver(const InputBlock& block);

    std::shared_ptr<DeviceDirectory> directory;
    std::shared_ptr<InputStreams> streams;
    mutable std::mutex mutex; // device, streamFormat, stream, bufferSize
    std::optional<AudioObjectID> device;
    std::optional<AudioStreamBasicDescription> streamFormat;
    std::unique_ptr<InputStream> stream;
    uint32_t bufferSize = 0;

    // The tap, and what it is handed. The stream's thread only tries it: it is held elsewhere only while
    // the tap or the format changes, and a block that comes just then is counted and left out rather than
    // wait (the sound server's thread never waits for a lock that other code holds).
    std::mutex tapMutex;
    std::atomic<uint64_t> missedBlocks{0};
    AVAudioNodeTapBlock tap;
    std::atomic<bool> hasTap{false};          // whether `tap` is set, read without the tap's lock
    std::shared_ptr<AVAudioPCMBuffer> buffer; // made at start, refilled for every block
    double sampleTime = 0;
    double rate = 0;
};

} // namespace vopra
