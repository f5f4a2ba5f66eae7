#pragma once
// The recorded speech beside this file, as float samples at any rate. Made with espeak-ng 1.51 and
// sox 14.4.2:
//   espeak-ng -v en-us -s 150 -w far.wav "The quarterly numbers look better than we expected, mostly because
//   the
//     new region started shipping early. Can everyone see the slides on their screen right now?"
//   espeak-ng -v en+f3 -s 160 -w near.wav "Yes, I can see them. Before we move on, could you explain the drop
//   in
//     the second month? It seems larger than the forecast."
//   sox far.wav -r 16000 -c 1 -e signed-integer -b 16 -t raw far-end-16k.s16 trim 0 8
//   sox near.wav -r 16000 -c 1 -e signed-integer -b 16 -t raw near-end-16k.s16 trim 0 4

#include "AudioProcessor.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vopra::testing_voice {

inline constexpr const char* kFarEndSpeech = "far-end-16k.s16";   // 8 s, one talker
inline constexpr const char* kNearEndSpeech = "near-end-16k.s16"; // 4 s, another talker

inline std::vector<float> loadSpeech(const char* name, double rate) {
    const auto path = std::filesystem::path(__FILE__).parent_path() / name;
    std::ifstream file(path, std::ios::binary);
    std::vector<int16_t> pcm(std::filesystem::file_size(path) / 2);
    file.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    std::vector<float> samples(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        samples[i] = float(pcm[i]) / 32768.0f;
    return rate == 16000.0 ? samples : AudioProcessor::resampleHighQuality(std::move(samples), 16000.0, rate);
}

} // namespace vopra::testing_voice
