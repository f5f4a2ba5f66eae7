#pragma once
// The audio engine over the sound server: the input node records float32 from the source its audio unit
// points at (the default source until told otherwise) and hands the tap non-interleaved buffers of the
// requested frame count, stamped with the monotonic clock in ns, on the sound server's thread.

#include "Platform/AVAudioEngine.h"
#include "Platform/Linux/PulseDeviceDirectory.h"

#include <memory>
#include <mutex>
#include <optional>

namespace vopra {

class PulseAudioEngine final : public AVAudioEngine, private AVAudioInputNode, private AudioUnit {
public:
    explicit PulseAudioEngine(std::shared_ptr<PulseDeviceDirectory> directory);
    ~PulseAudioEngine() override;

    AVAudioInputNode& inputNode() override { return *this; }
    void prepare() override {}
    void start() override;
    void stop() override;
    void reset() override;
    bool isRunning() const override;

private:
    vopra::AudioUnit* audioUnit() override { return this; }
    AVAudioFormat outputFormatForBus(AVAudioNodeBus bus) override;
    void installTapOnBus(AVAudioNodeBus bus, uint32_t bufferSize, std::optional<AVAudioFormat> format,
                         AVAudioNodeTapBlock block) override;
    void removeTapOnBus(AVAudioNodeBus bus) override;
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, Value& outValue) override;
    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const Value& value) override;

    // The source to record: the chosen one, else the default input.
    const PulseDevice* chosenSource(const PulseSnapshot& snapshot) const;
    static void streamRead(pa_stream* stream, size_t bytes, void* userdata);

    std::shared_ptr<PulseDeviceDirectory> directory;
    PulseConnection& connection;
    mutable std::mutex mutex; // device and streamFormat
    std::optional<AudioObjectID> device;
    std::optional<AudioStreamBasicDescription> streamFormat;

    // Touched under the loop lock only.
    AVAudioNodeTapBlock tap;
    uint32_t bufferSize = 0;
    pa_stream* stream = nullptr;
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t framesPerBuffer = 0;
    std::vector<float> pending; // interleaved
    double sampleTime = 0;
};

} // namespace vopra
