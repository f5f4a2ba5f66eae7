// The session's echo canceller run offline on a far-end (reference) and a microphone signal that are
// perfectly aligned: the same WebRTCAEC and bridge settings as a session, 10 ms frames, each reference frame
// rendered before the microphone frame of the same moment, and the true echo delay told to the module
// (a session tells it 0 ms and lines the two sources up by when their buffers reach it). The figures are
// computed by aec_benchmark.py, which makes the signals and compares this output with a session's.
//
// Usage: AecOfflineBenchmark [--module-defaults] [--rounds N] [--set field=value]... <reference.f32>
//                            <microphone.f32> <output.f32> <delay ms> [rate Hz, 16000]
// Signals are raw 32-bit float mono at the given rate; the output has the microphone's length and timing
// (the canceller's one frame of delay is taken out). --module-defaults runs the echo canceller with the
// module's own settings in place of ours; --rounds runs the whole signal N times through fresh cancellers
// and prints the least CPU time of one run. --set changes one field of the echo canceller's settings (ours,
// or the module's defaults with --module-defaults), named as in EchoCanceller3Config
// ("suppressor.dominant_nearend_detection.enr_threshold=0.2"): the candidates of a tuning sweep run without a
// rebuild (aec_sweep.py).

#include "BenchmarkParts.h"
#include "Output.h"
#include "WebRTCAEC.h"
#include "WebRTCBridgeHandle.h"

#include <api/audio/echo_canceller3_config.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace vopra;

namespace {

int trueDelayMs = 0;

void assign(float& field, const std::string& value) {
    field = std::stof(value);
}
void assign(size_t& field, const std::string& value) {
    field = std::stoul(value);
}
void assign(int& field, const std::string& value) {
    field = std::stoi(value);
}
void assign(bool& field, const std::string& value) {
    field = value == "true" || value == "1";
}

using Setter = std::function<void(webrtc::EchoCanceller3Config&, const std::string&)>;
#define FIELD(path)                                                                                          \
    {                                                                                                        \
#path, [](webrtc::EchoCanceller3Config & c, const std::string& v) { assign(c.path, v); }             \
    }

// The fields a sweep may change: the linear filter, the echo model, the near-end detection and the
// suppressor.
const std::map<std::string, Setter> fields = {
    FIELD(filter.refined.length_blocks),
    FIELD(filter.refined.leakage_converged),
    FIELD(filter.refined.leakage_diverged),
    FIELD(filter.refined.error_floor),
    FIELD(filter.refined.error_ceil),
    FIELD(filter.coarse.length_blocks),
    FIELD(filter.coarse.rate),
    FIELD(filter.refined_initial.length_blocks),
    FIELD(filter.coarse_initial.length_blocks),
    FIELD(filter.config_change_duration_blocks),
    FIELD(filter.initial_state_seconds),
    FIELD(filter.conservative_initial_phase),
    FIELD(filter.enable_coarse_filter_output_usage),
    FIELD(filter.use_linear_filter),
    FIELD(filter.high_pass_filter_echo_reference),
    FIELD(erle.min),
    FIELD(erle.max_l),
    FIELD(erle.max_h),
    FIELD(erle.onset_detection),
    FIELD(erle.num_sections),
    FIELD(erle.clamp_quality_estimate_to_zero),
    FIELD(erle.clamp_quality_estimate_to_one),
    FIELD(ep_strength.default_gain),
    FIELD(ep_strength.default_len),
    FIELD(ep_strength.nearend_len),
    FIELD(ep_strength.echo_can_saturate),
    FIELD(ep_strength.bounded_erl),
    FIELD(ep_strength.erle_onset_compensation_in_dominant_nearend),
    FIELD(ep_strength.use_conservative_tail_frequency_response),
    FIELD(echo_audibility.low_render_limit),
    FIELD(echo_audibility.normal_render_limit),
    FIELD(echo_audibility.floor_power),
    FIELD(echo_audibility.audibility_threshold_lf),
    FIELD(echo_audibility.audibility_threshold_mf),
    FIELD(echo_audibility.audibility_threshold_hf),
    FIELD(echo_audibility.use_stationarity_properties),
    FIELD(echo_audibility.use_stationarity_properties_at_init),
    FIELD(echo_removal_control.has_clock_drift),
    FIELD(echo_removal_control.linear_and_stable_echo_path),
    FIELD(echo_model.model_reverb_in_nonlinear_mode),
    FIELD(echo_model.render_pre_window_size),
    FIELD(echo_model.render_post_window_size),
    FIELD(suppressor.nearend_average_blocks),
    FIELD(suppressor.normal_tuning.mask_lf.enr_transparent),
    FIELD(suppressor.normal_tuning.mask_lf.enr_suppress),
    FIELD(suppressor.normal_tuning.mask_lf.emr_transparent),
    FIELD(suppressor.normal_tuning.mask_hf.enr_transparent),
    FIELD(suppressor.normal_tuning.mask_hf.enr_suppress),
    FIELD(suppressor.normal_tuning.mask_hf.emr_transparent),
    FIELD(suppressor.normal_tuning.max_inc_factor),
    FIELD(suppressor.normal_tuning.max_dec_factor_lf),
    FIELD(suppressor.nearend_tuning.mask_lf.enr_transparent),
    FIELD(suppressor.nearend_tuning.mask_lf.enr_suppress),
    FIELD(suppressor.nearend_tuning.mask_lf.emr_transparent),
    FIELD(suppressor.nearend_tuning.mask_hf.enr_transparent),
    FIELD(suppressor.nearend_tuning.mask_hf.enr_suppress),
    FIELD(suppressor.nearend_tuning.mask_hf.emr_transparent),
    FIELD(suppressor.nearend_tuning.max_inc_factor),
    FIELD(suppressor.nearend_tuning.max_dec_factor_lf),
    FIELD(suppressor.lf_smoothing_during_initial_phase),
    FIELD(suppressor.last_permanent_lf_smoothing_band),
    FIELD(suppressor.last_lf_smoothing_band),
    FIELD(suppressor.last_lf_band),
    FIELD(suppressor.first_hf_band),
    FIELD(suppressor.dominant_nearend_detection.enr_threshold),
    FIELD(suppressor.dominant_nearend_detection.enr_exit_threshold),
    FIELD(suppressor.dominant_nearend_detection.snr_threshold),
    FIELD(suppressor.dominant_nearend_detection.hold_duration),
    FIELD(suppressor.dominant_nearend_detection.trigger_threshold),
    FIELD(suppressor.dominant_nearend_detection.use_during_initial_phase),
    FIELD(suppressor.dominant_nearend_detection.use_unbounded_echo_spectrum),
    FIELD(suppressor.use_subband_nearend_detection),
    FIELD(suppressor.subband_nearend_detection.nearend_average_blocks),
    FIELD(suppressor.subband_nearend_detection.subband1.low),
    FIELD(suppressor.subband_nearend_detection.subband1.high),
    FIELD(suppressor.subband_nearend_detection.subband2.low),
    FIELD(suppressor.subband_nearend_detection.subband2.high),
    FIELD(suppressor.subband_nearend_detection.nearend_threshold),
    FIELD(suppressor.subband_nearend_detection.snr_threshold),
    FIELD(suppressor.high_bands_suppression.enr_threshold),
    FIELD(suppressor.high_bands_suppression.max_gain_during_echo),
    FIELD(suppressor.floor_first_increase),
    FIELD(suppressor.conservative_hf_suppression),
};
#undef FIELD

std::vector<float> readSamples(const char* path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    const auto bytes = size_t(file.tellg());
    std::vector<float> samples(bytes / sizeof(float));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    return samples;
}

// The canceller's output for `microphone`, frame by frame beside `reference`, on the microphone's timeline.
std::vector<float> cancel(const std::vector<float>& reference, const std::vector<float>& microphone, int rate,
                          bool moduleDefaults, const std::vector<std::string>& changes,
                          WebRTCAEC::Bridge bridge) {
    static webrtc::EchoCanceller3Config echo;
    echo = moduleDefaults ? webrtc::EchoCanceller3Config() : webrtcBridgeEchoConfig();
    for (const auto& change : changes) {
        const auto equals = change.find('=');
        fields.at(change.substr(0, equals))(echo, change.substr(equals + 1));
    }
    if (moduleDefaults && changes.empty()) {
        bridge.create = [](int sampleRate, int channels) {
            return webrtcBridgeCreate(sampleRate, channels, nullptr);
        };
    } else if (!changes.empty()) {
        bridge.create = [](int sampleRate, int channels) {
            return webrtcBridgeCreate(sampleRate, channels, &echo);
        };
    }
    WebRTCAEC aec(rate, bridge);

    const size_t frame = size_t(aec.frameSize);
    // One frame more than the microphone holds, to get its last frame out past the canceller's delay.
    const size_t frames = (microphone.size() + frame - 1) / frame + 1;
    std::vector<float> output;
    output.reserve(frames * frame);
    std::vector<float> piece(frame);
    for (size_t index = 0; index < frames; ++index) {
        const size_t at = index * frame;
        std::fill(piece.begin(), piece.end(), 0.0f);
        if (at < reference.size()) {
            std::copy_n(reference.begin() + std::ptrdiff_t(at), std::min(frame, reference.size() - at),
                        piece.begin());
        }
        aec.feedReference(piece);
        std::fill(piece.begin(), piece.end(), 0.0f);
        if (at < microphone.size()) {
            std::copy_n(microphone.begin() + std::ptrdiff_t(at), std::min(frame, microphone.size() - at),
                        piece.begin());
        }
        aec.process(piece);
        output.insert(output.end(), piece.begin(), piece.end());
    }
    // Drop the canceller's first frame of silence so that output sample t belongs to microphone sample t.
    output.erase(output.begin(), output.begin() + std::ptrdiff_t(frame));
    output.resize(microphone.size());
    return output;
}

} // namespace

int main(int argc, char** argv) {
    bool moduleDefaults = false;
    int rounds = 1;
    std::vector<std::string> changes;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        if (std::strcmp(argv[first], "--module-defaults") == 0) {
            moduleDefaults = true;
        } else if (std::strcmp(argv[first], "--rounds") == 0 && first + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++first]));
        } else if (std::strcmp(argv[first], "--set") == 0 && first + 1 < argc) {
            const std::string change = argv[++first];
            if (!fields.count(change.substr(0, change.find('=')))) {
                std::fprintf(stderr, "unknown or unsupported field: %s\n", change.c_str());
                return 2;
            }
            changes.push_back(change);
        } else {
            break;
        }
    }
    if (argc - first < 4) {
        std::fprintf(stderr,
                     "usage: %s [--module-defaults] [--rounds N] [--set field=value]... <reference.f32> "
                     "<microphone.f32> <output.f32> "
                     "<delay ms> [rate Hz]\n",
                     argv[0]);
        return 2;
    }
    char** args = argv + first;
    trueDelayMs = std::atoi(args[3]);
    const int rate = argc - first > 4 ? std::atoi(args[4]) : 16000;
    // The component's own diagnostics would mix with this program's line.
    setOutputCaptureForTesting([](OutputStream, std::string_view) {});

    const auto reference = readSamples(args[0]);
    const auto microphone = readSamples(args[1]);

    // The session's canceller, with the one difference that the module is told the true delay.
    auto bridge = WebRTCAEC::Bridge::webrtc();
    bridge.setStreamDelay = [](WebRTCAPMHandle* handle, int) {
        webrtc_apm_set_stream_delay(handle, trueDelayMs);
    };
    std::vector<float> output;
    double cpu = std::numeric_limits<double>::infinity();
    for (int round = 0; round < rounds; ++round) {
        const double start = bench::cpuSeconds();
        output = cancel(reference, microphone, rate, moduleDefaults, changes, bridge);
        cpu = std::min(cpu, bench::cpuSeconds() - start);
    }
    setOutputCaptureForTesting({});

    std::ofstream file(args[2], std::ios::binary);
    file.write(reinterpret_cast<const char*>(output.data()), std::streamsize(output.size() * sizeof(float)));
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", args[2]);
        return 1;
    }
    std::printf(
        "aec offline (%s%s): %zu samples at %d Hz, stream delay %d ms; CPU %.4f s for %.1f s of audio "
        "(best of %d)\n",
        moduleDefaults ? "module defaults" : "ours", changes.empty() ? "" : " with changes",
        microphone.size(), rate, trueDelayMs, cpu, double(microphone.size()) / rate, rounds);
    return 0;
}
