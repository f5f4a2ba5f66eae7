/*
 * Checks the plain audio value types: what they derive from their fields, which raw strings and
 * JSON they accept, and the exact texts and keys they write. The tests share no state and can run
 * in any order. Most work from small tables, with SCOPED_TRACE naming the row that failed. Raw
 * strings and JSON are tested both ways, so a renamed key, enumerator or message breaks a test
 * here before it breaks stored data or a reader.
 */
#include "AudioTypes.h"

#include <gtest/gtest.h>

using namespace vopra;
using nlohmann::json;

TEST(AudioFormat, BytesPerSampleTruncates) {
    // Whole bytes only: 12 / 8 gives 1 and 7 / 8 gives 0. The first element spells out std::pair
    // so that the bare braces after it take the same type.
    for (auto [bits, bytes] : {std::pair{16, 2}, {12, 1}, {32, 4}, {7, 0}}) {
        SCOPED_TRACE(bits);
        // The outer parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        EXPECT_EQ((AudioFormat{48000, 2, bits}.bytesPerSample()), bytes);
    }
}

TEST(AudioFormat, PresetsAndEquality) {
    EXPECT_EQ(AudioFormat::standard, (AudioFormat{16000, 1, 32}));
    EXPECT_NE(AudioFormat::standard, AudioFormat::highQuality);
    EXPECT_EQ(AudioFormat::highQuality.sampleRate, 48000.0);
}

TEST(AudioBuffer, DurationIgnoresChannels) {
    AudioBuffer stereo{std::vector<float>(480), AudioFormat{48000, 2, 32}, 0};
    // 480 samples / 48000 Hz = 0.01 s; dividing by the two channels as well would give 0.005.
    EXPECT_DOUBLE_EQ(stereo.duration(), 0.01);
    AudioBuffer empty{{}, AudioFormat::standard, 0};
    EXPECT_EQ(empty.duration(), 0.0);
    EXPECT_TRUE(empty.isEmpty());
}

TEST(RawValues, ParseExactlyTheKnownStrings) {
    EXPECT_EQ(audioSourceTypeFromRaw("microphone"), AudioSourceType::microphone);
    EXPECT_EQ(audioSourceTypeFromRaw("systemAudio"), AudioSourceType::systemAudio);
    // A wrong case, a shortened name and no text at all must each give an empty optional, not a
    // default enumerator.
    for (const char* bad : {"Microphone", "system", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(audioSourceTypeFromRaw(bad));
        EXPECT_FALSE(audioPermissionStatusFromRaw(bad));
    }
    // The list is kept by hand: a new status has to be added here to have its round trip tested.
    for (auto status : {AudioPermissionStatus::notDetermined, AudioPermissionStatus::granted,
                        AudioPermissionStatus::denied, AudioPermissionStatus::restricted}) {
        EXPECT_EQ(audioPermissionStatusFromRaw(rawValue(status)), status);
    }
}

TEST(AudioError, Descriptions) {
    struct Case {
        AudioError error;
        const char* description;
    };
    // An empty detail still leaves the prefix with its colon and trailing space.
    const Case cases[] = {
        {AudioError::captureError("device lost"), "Audio capture error: device lost"},
        {AudioError::captureError(""), "Audio capture error: "},
        {AudioError::engineStartFailed("x"), "Failed to start audio engine: x"},
        {AudioError::processingError("y"), "Audio processing error: y"},
        {AudioError::permissionDenied(), "Microphone or screen recording permission was denied"},
        {AudioError::deviceNotFound(), "Audio device not found"},
        {AudioError::deviceUnavailable(), "Audio device is unavailable"},
        {AudioError::formatNotSupported(), "Audio format is not supported"},
        {AudioError::systemAudioNotAvailable(), "System audio capture is not available"},
        {AudioError::screenCaptureNotAvailable(), "Screen capture is not available on this system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

TEST(JsonForms, RoundTripInDeclaredKeyOrder) {
    AudioFormat format{44100.5, 2, 16};
    // Plain nlohmann::json sorts object keys, so the text comes out alphabetically.
    EXPECT_EQ(json(format).dump(), R"({"bitsPerSample":16,"channels":2,"sampleRate":44100.5})");
    EXPECT_EQ(json(format).get<AudioFormat>(), format);

    AudioDevice device{"mic-1", "USB Mic", true, true};
    EXPECT_EQ(json(device).get<AudioDevice>(), device);

    VoiceActivityResult result{true, 0.1f, 1700000000.25};
    json encoded = result;
    EXPECT_EQ(encoded["probability"].get<double>(), 0.1); // the float's shortest form, not 0.10000000149...
    // Reading 0.1 back as a float must give exactly 0.1f again, since the comparison covers the
    // whole struct.
    EXPECT_EQ(encoded.get<VoiceActivityResult>(), result);

    EXPECT_EQ(json(AudioSourceType::systemAudio), "systemAudio");
    EXPECT_EQ(json("granted").get<AudioPermissionStatus>(), AudioPermissionStatus::granted);
}

TEST(JsonForms, ReadingIsStrict) {
    const char* bad[] = {
        R"({"sampleRate":16000,"channels":1})",                       // missing key
        R"({"sampleRate":"16000","channels":1,"bitsPerSample":32})",  // string for number
        R"({"sampleRate":16000,"channels":1.5,"bitsPerSample":32})",  // fraction for integer
        R"({"sampleRate":16000,"channels":true,"bitsPerSample":32})", // boolean for integer
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(json::parse(text).get<AudioFormat>(), json::exception);
    }
    // The number 1 does not count as true.
    EXPECT_THROW((json::parse(R"({"id":"a","name":"b","isDefault":1,"isInput":true})").get<AudioDevice>()),
                 json::exception);
    EXPECT_THROW(json("Microphone").get<AudioSourceType>(), json::exception);
    EXPECT_THROW(json(3).get<AudioPermissionStatus>(), json::exception);
}
