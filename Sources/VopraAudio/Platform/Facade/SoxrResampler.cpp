/*
 * Wraps one soxr stream handle behind the Resampler interface, with interleaved 32-bit floats in
 * and out. The factory creates the handle and passes it to the object, which owns it until its
 * destructor. The filter state lives in that handle, so the pieces of a stream must be passed to
 * one object in order.
 */
#include "Platform/Facade/Resampler.h"

#include <soxr.h>

#include <cmath>

namespace vopra {

namespace {

BackendError soxrError(const char* message) {
    return BackendError{BackendError::Kind::failed, "soxr", 0, message ? message : "unknown error"};
}

class SoxrResampler final : public Resampler {
public:
    SoxrResampler(soxr_t soxr, double ratio, unsigned channels)
        : soxr(soxr), ratio(ratio), channels(channels) {}
    ~SoxrResampler() override { soxr_delete(soxr); }

    // Runs soxr until it has taken every frame (or, flushing, until nothing more comes out).
    BackendStatus process(const float* input, size_t frames, std::vector<float>& output) override {
        size_t offered = 0;
        while (true) {
            // Room for the expected output of the remaining input plus 256 spare frames, so it is
            // never zero, not even in a flush. From 48 to 96 kHz, 480 frames give 960 + 256 =
            // 1216.
            const size_t room = size_t(std::ceil(double(frames - offered) * ratio)) + 256;
            if (scratch.size() < room * channels) scratch.resize(room * channels);
            size_t taken = 0, made = 0;
            const soxr_error_t error =
                input ? soxr_process(soxr, input + offered * channels, frames - offered, &taken,
                                     scratch.data(), room, &made)
                      : soxr_process(soxr, nullptr, 0, nullptr, scratch.data(), room, &made);
            if (error) return soxrError(error);
            output.insert(output.end(), scratch.begin(), scratch.begin() + long(made * channels));
            offered += taken;
            // With input, a completely filled buffer may mean that more output is waiting, so
            // another pass runs even when every frame is taken. That pass offers 0 frames through
            // a non-null pointer, which soxr does not treat as a flush.
            if (input ? offered >= frames && made < room : made == 0) return {};
        }
    }

    void clear() override { soxr_clear(soxr); }

private:
    soxr_t soxr;
    // Output frames per input frame, used only to size the buffer.
    const double ratio;
    const unsigned channels;
    std::vector<float> scratch; // kept: a steady stream converts without allocating here
};

} // namespace

BackendResult<std::unique_ptr<Resampler>> makeSoxrResampler(double fromRate, double toRate, unsigned channels,
                                                            ResamplerPhase phase) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality =
        soxr_quality_spec(SOXR_HQ, phase == ResamplerPhase::minimum ? SOXR_MINIMUM_PHASE : 0);
    soxr_t created = soxr_create(fromRate, toRate, channels, &error, &io, &quality, nullptr);
    if (error) {
        if (created) soxr_delete(created);
        return soxrError(error);
    }
    return std::unique_ptr<Resampler>(std::make_unique<SoxrResampler>(created, toRate / fromRate, channels));
}

} // namespace vopra
