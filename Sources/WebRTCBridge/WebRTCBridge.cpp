#include "WebRTCBridge.h"

#include "WebRTCBridgeHandle.h"

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>
#include <system_wrappers/include/cpu_features_wrapper.h>

#include <cstdio>
#include <memory>

// The module picks its kernels by this check. Debian's build ships the AVX2 kernels (the echo canceller's
// delay search is the busiest of them) but compiled the AVX2 answer out of the check, so they never ran.
// Defined here, in the object every user of the bridge links, it stands in for the library's own before
// the linker looks for that in the archive. The AVX2 kernels also use FMA.
namespace webrtc {
int GetCPUInfo(CPUFeature feature) {
    __builtin_cpu_init();
    switch (feature) {
    case kSSE2:
        return __builtin_cpu_supports("sse2");
    case kSSE3:
        return __builtin_cpu_supports("sse3");
    case kAVX2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }
    return 0;
}
} // namespace webrtc

namespace {

// The module aborts on rates below its lowest native rate, and we hand it one plane per channel.
constexpr int kMinSampleRate = 8000;
constexpr int kMaxChannels = 8;

// Only the first few failures of each direction are worth a line; after that they are only counted.
constexpr int64_t kLoggedErrorsPerDirection = 5;

webrtc::AudioProcessing::Config processingConfig() {
    webrtc::AudioProcessing::Config config;
    config.pipeline.maximum_internal_processing_rate = 48000;
    config.pipeline.multi_channel_render = false;
    config.pipeline.multi_channel_capture = false;
    config.pre_amplifier.enabled = false;
    config.pre_amplifier.fixed_gain_factor = 1.0f;
    config.high_pass_filter.enabled = true;
    config.high_pass_filter.apply_in_full_band = true;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    config.echo_canceller.export_linear_aec_output = false;
    config.echo_canceller.enforce_high_pass_filtering = true;
    config.noise_suppression.enabled = true;
    config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
    config.noise_suppression.analyze_linear_aec_output_when_available = false;
    config.transient_suppression.enabled = false;

    // The first gain controller stays off; its settings are kept as documented defaults.
    auto& agc1 = config.gain_controller1;
    agc1.enabled = false;
    agc1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
    agc1.target_level_dbfs = 3;
    agc1.compression_gain_db = 9;
    agc1.enable_limiter = true;
    agc1.analog_gain_controller.enabled = true;
    agc1.analog_gain_controller.startup_min_volume = 0;
    agc1.analog_gain_controller.clipped_level_min = 70;
    agc1.analog_gain_controller.enable_digital_adaptive = true;

    // The second one with a fixed 0 dB gain and nothing adaptive: a limiter only.
    auto& agc2 = config.gain_controller2;
    agc2.enabled = true;
    agc2.fixed_digital.gain_db = 0.0f;
    agc2.adaptive_digital.enabled = false;
    agc2.adaptive_digital.max_gain_change_db_per_second = 3.0f;
    agc2.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
    return config;
}

webrtc::StreamConfig streamConfig(const WebRTCAPMHandle& handle) {
    return webrtc::StreamConfig(handle.sampleRate, static_cast<size_t>(handle.channels));
}

// The float interface takes one pointer per channel: the frame is read as consecutive planes.
struct Planes {
    Planes(const WebRTCAPMHandle& handle, float* data) {
        for (int c = 0; c < handle.channels; ++c)
            pointers[c] = data + c * handle.framesPerBuffer;
    }
    float* pointers[kMaxChannels] = {};
};

void logError(const char* call, int result, int64_t calls, int64_t& errors) {
    if (errors++ < kLoggedErrorsPerDirection) {
        std::fprintf(stderr, "[WebRTCBridge] %s error: %d (call #%ld)\n", call, result,
                     static_cast<long>(calls));
    }
}

} // namespace

// The module's echo canceller is tuned for calls, where echo heard back is worse than a clipped word. A
// recording is read or transcribed afterwards: while both sides talk, the local talker must stay whole, and a
// little residual echo under them is the lesser harm. Every other field keeps the module's default.
webrtc::EchoCanceller3Config webrtcBridgeEchoConfig() {
    webrtc::EchoCanceller3Config config;
    // Into the near-end state after 8 blocks (32 ms) of near-end dominance, not 12: a word's first syllable
    // otherwise meets the harder tuning. Quicker (6 blocks) let the echo of a loud ceiling loudspeaker pass
    // for a talker with the far end alone, and let echo through for seconds after the echo path moved.
    config.suppressor.dominant_nearend_detection.trigger_threshold = 8;
    // Once in, the near-end state lasts 100 blocks (0.4 s) past the last dominant block, not 50: the talker's
    // pauses between words are mostly shorter, and each word after one otherwise met the harder tuning again.
    config.suppressor.dominant_nearend_detection.hold_duration = 100;
    // ...and it ends as soon as the echo estimate is 7 dB over the near end, not 10: the near-end tuning
    // must not carry into the far end's next sentence, the more so with the quicker gains below.
    config.suppressor.dominant_nearend_detection.enr_exit_threshold = 5.0f;
    // In the near-end state a band's gain may rise fourfold a block (6 dB in 4 ms), not twofold: a band cut
    // for the echo opens again within a few milliseconds when the talker's next syllable comes.
    config.suppressor.nearend_tuning.max_inc_factor = 4.0f;
    // Outside it, threefold (4.8 dB a block): when the talker starts over the far end, the bands cut for the
    // echo open before the near-end state is entered.
    config.suppressor.normal_tuning.max_inc_factor = 3.0f;
    // In the near-end state, from 1 kHz up a band is cut fully only once the echo estimate is 3 dB under the
    // near end, not 5: consonants, which carry the words, sit there and are quieter than the vowels.
    config.suppressor.nearend_tuning.mask_hf.enr_suppress = 0.5f;
    // The suppressor weighs the echo estimate against its input averaged over 2 blocks (8 ms), not 4: the
    // input then follows the residual echo's own peaks and dips, and more echo is removed with the far end
    // alone, which pays for the quicker gains above.
    config.suppressor.nearend_average_blocks = 2;
    // In the near-end state the modelled reverberant tail of the echo halves in power every 4 ms block (60 dB
    // in 80 ms); the default, 0.83 a block, takes 0.3 s and masks the talker's words after the far end's.
    config.ep_strength.nearend_len = 0.5f;
    return config;
}

WebRTCAPMHandle* webrtcBridgeCreate(int sample_rate, int channels, const webrtc::EchoCanceller3Config* echo) {
    // The module logs through its own logger to stderr; keep that for real trouble only.
    rtc::LogMessage::LogToDebug(rtc::LS_WARNING);

    if (sample_rate < kMinSampleRate || channels < 0 || channels > kMaxChannels) {
        std::fprintf(stderr, "[WebRTCBridge] ERROR: Unsupported format: %d Hz, %d channels\n", sample_rate,
                     channels);
        return nullptr;
    }

    webrtc::AudioProcessingBuilder builder;
    // Without a factory the module builds its echo canceller with its own defaults.
    if (echo) builder.SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(*echo));
    rtc::scoped_refptr<webrtc::AudioProcessing> instance = builder.Create();
    if (!instance) {
        std::fprintf(stderr, "[WebRTCBridge] ERROR: Failed to create AudioProcessing\n");
        return nullptr;
    }
    instance->ApplyConfig(processingConfig());

    const webrtc::StreamConfig mono(sample_rate, 1);
    webrtc::ProcessingConfig streams;
    streams.input_stream() = mono;
    streams.output_stream() = mono;
    streams.reverse_input_stream() = mono;
    streams.reverse_output_stream() = mono;
    if (int code = instance->Initialize(streams); code != 0) {
        std::fprintf(stderr, "[WebRTCBridge] ERROR: Initialize failed: %d\n", code);
        return nullptr;
    }

    auto* handle = new WebRTCAPMHandle;
    handle->instance = instance.release(); // keeps the reference the scoped pointer held
    handle->sampleRate = sample_rate;
    handle->channels = channels;
    handle->framesPerBuffer = sample_rate / 100;
    return handle;
}

extern "C" {

WebRTCAPMHandle* webrtc_apm_create(int sample_rate, int channels) {
    const auto echo = webrtcBridgeEchoConfig();
    return webrtcBridgeCreate(sample_rate, channels, &echo);
}

int webrtc_apm_process_render(WebRTCAPMHandle* handle, float* data) {
    if (!handle || !handle->instance || !data) return -1;
    const auto config = streamConfig(*handle);
    Planes planes(*handle, data);
    int result = handle->instance->ProcessReverseStream(planes.pointers, config, config, planes.pointers);
    handle->renderCalls += 1;
    handle->lastRenderResult = result;
    if (result != 0) logError("ProcessReverseStream", result, handle->renderCalls, handle->renderErrors);
    return result;
}

int webrtc_apm_process_capture(WebRTCAPMHandle* handle, float* data) {
    if (!handle || !handle->instance || !data) return -1;
    const auto config = streamConfig(*handle);
    Planes planes(*handle, data);
    int result = handle->instance->ProcessStream(planes.pointers, config, config, planes.pointers);
    handle->captureCalls += 1;
    handle->lastCaptureResult = result;
    if (result != 0) logError("ProcessStream", result, handle->captureCalls, handle->captureErrors);
    return result;
}

void webrtc_apm_set_stream_delay(WebRTCAPMHandle* handle, int delay_ms) {
    if (!handle || !handle->instance) return;
    handle->instance->set_stream_delay_ms(delay_ms);
}

void webrtc_apm_destroy(WebRTCAPMHandle* handle) {
    if (!handle) return;
    if (handle->instance) handle->instance->Release();
    delete handle;
}

} // extern "C"
