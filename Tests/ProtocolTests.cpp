#include "Output.h"
#include "Protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vopra;
using namespace vopra::cli;

// Whole doubles print without a fraction and negative zero loses its sign. Floats go through
// widenShortest first, because a plain cast of 0.1f to double would print as 0.10000000149011612.
// Object keys keep the order they were given in, here b before a.
TEST(Encoder, ValueRules) {
    struct Case {
        JsonValue value;
        const char* text;
    };
    const Case cases[] = {
        {2.0, "2"},
        {-0.0, "0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {widenShortest(0.1f), "0.1"},
        {widenShortest(1.0f), "1"},
        {widenShortest(0.333333343f), "0.33333334"},
        {1e300, "1e+300"},
        {int64_t(-42), "-42"},
        {uint64_t(18446744073709551615ULL), "18446744073709551615"},
        {"a/b", R"("a\/b")"},
        {"quote\" back\\ nl\n tab\t bell\x07", R"("quote\" back\\ nl\n tab\t bell\u0007")"},
        {"é ✓", "\"é ✓\""},
        // Ill-formed UTF-8 (a parse error quoting half a character) comes out as U+FFFD, still escaped after.
        {"[\xEF", "\"[\xEF\xBF\xBD\""},
        {"é\xEF\xBF\"/\x01", "\"é\xEF\xBF\xBD\\\"\\/\\u0001\""},
        {"a\xE2\x82", "\"a\xEF\xBF\xBD\""},
        {JsonValue::array(), "[]"},
        {JsonValue::object(), "{}"},
        {JsonValue{{"b", true}, {"a", nullptr}, {"n", {1.0, 2.5}}}, R"({"b":true,"a":null,"n":[1,2.5]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encodeJson(c.value), c.text);
    }
}

TEST(Encoder, NonFiniteNumbers) {
    for (double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        JsonValue nested{{"outer", {{"inner", bad}}}};
        EXPECT_THROW(encodeJson(nested), EncodingError);
        // A record holding one converts to null, and the message around it still encodes.
        EXPECT_TRUE(convertRecord(nested).is_null());
        OutgoingMessage message{"id-1", MessageType::response, convertRecord(nested)};
        EXPECT_EQ(encode(message), R"({"id":"id-1","type":"response","payload":null})");
    }
}

TEST(Records, JsonForms) {
    EXPECT_EQ(encodeJson(toJson(PingResponse{})), R"({"pong":true,"version":")" VOPRA_AUDIO_VERSION R"("})");
    EXPECT_EQ(encodeJson(toJson(FrontmostAppResult{})), R"({"success":true})");
    EXPECT_EQ(encodeJson(toJson(BrowserMeetingTabResult{false, {}, {}, {}, true})),
              R"({"found":false,"permissionGranted":true})");
    EXPECT_EQ(encodeJson(toJson(std::vector<AudioDevice>{})), "[]");
    EXPECT_EQ(encodeJson(toJson(LevelEvent{0.0f, 1.0f, AudioSourceType::microphone})),
              R"({"rms":0,"peak":1,"source":"microphone"})");
    EXPECT_EQ(encodeJson(toJson(StopSessionResponse{{{"mic", "/tmp/a.m4a"}}})),
              R"({"success":true,"outputURLs":{"mic":"\/tmp\/a.m4a"}})");
    EXPECT_EQ(encodeJson(toJson(VADEvent{true, 0.7f, 1700000000.5})),
              R"({"isSpeech":true,"probability":0.7,"timestamp":1700000000.5})");
    EXPECT_TRUE(convertRecord(toJson(LevelEvent{std::nanf(""), 0, AudioSourceType::systemAudio})).is_null());
}

TEST(Decoder, AcceptsRequests) {
    // An empty id is valid, the unknown key "extra" is ignored, and a null flag counts as not
    // given.
    auto decoded = decodeIncomingMessage(
        R"({"id":"","command":"start","extra":[1],"config":{"sampleRate":48000,"enableAEC":false,"enableVAD":null}})");
    ASSERT_TRUE(std::holds_alternative<IncomingMessage>(decoded));
    const auto& message = std::get<IncomingMessage>(decoded);
    EXPECT_EQ(message.id, "");
    EXPECT_EQ(message.command, Command::start);
    ASSERT_TRUE(message.config);
    EXPECT_EQ(message.config->sampleRate, 48000.0);
    // The flag is optional, so this fails for a missing value as well as for true; an explicit
    // false must stay distinct from "not given".
    EXPECT_EQ(message.config->enableAEC, false);
    EXPECT_FALSE(message.config->enableVAD);
    EXPECT_FALSE(message.config->enableMicrophone);

    // 8000 and 192000 are both inside the allowed range; FailureCases holds 7999.5 and 192001 just
    // outside it. std::to_string writes 8000.000000, so the rate arrives as a number with a
    // fraction.
    for (double rate : {8000.0, 44100.0, 192000.0}) {
        SCOPED_TRACE(rate);
        auto edge = decodeIncomingMessage(R"({"id":"r","command":"setConfig","config":{"sampleRate":)" +
                                          std::to_string(rate) + "}}");
        ASSERT_TRUE(std::holds_alternative<IncomingMessage>(edge));
        EXPECT_EQ(std::get<IncomingMessage>(edge).config->sampleRate, rate);
    }

    auto nullConfig = decodeIncomingMessage(R"({"id":"x","command":"ping","config":null})");
    ASSERT_TRUE(std::holds_alternative<IncomingMessage>(nullConfig));
    EXPECT_FALSE(std::get<IncomingMessage>(nullConfig).config);

    // Round trip of each command through its raw name. The cast needs the enumerators to run from
    // 0 to commandCount - 1 without gaps.
    for (size_t i = 0; i < commandCount; ++i) {
        auto name = rawValue(Command(i));
        EXPECT_EQ(commandFromRaw(name), Command(i)) << name;
    }
}

TEST(Decoder, FailureCases) {
    const char* lines[] = {
        "",
        "   ",
        "[1,2]",
        "\"ping\"",
        "{\"id\":\"a\",\"command\":\"ping\"",
        R"({"command":"ping"})",
        R"({"id":"a"})",
        R"({"id":1,"command":"ping"})",
        R"({"id":null,"command":"ping"})",
        R"({"id":"a","command":"Ping"})",
        R"({"id":"a","command":"shutdown"})",
        R"({"id":"a","command":"start","config":[]})",
        R"({"id":"a","command":"start","config":{"sampleRate":"48000"}})",
        R"({"id":"a","command":"setConfig","config":{"enableAGC":1}})",
        R"({"id":"a","command":"ping","config":{"enableMicrophone":"yes"}})",
        R"({"id":"a","command":"start","config":{"sampleRate":1e400}})", // beyond a double: the parser's
                                                                         // failure
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        auto decoded = decodeIncomingMessage(line);
        ASSERT_TRUE(std::holds_alternative<DecodeFailure>(decoded));
        const auto& failure = std::get<DecodeFailure>(decoded);
        EXPECT_FALSE(failure.description.empty());
        auto reply = rejection(failure);
        EXPECT_EQ(reply.id, "unknown");
        EXPECT_TRUE(reply.payload["message"].get<std::string>().starts_with("Failed to parse message: "));
    }
}

// A rate out of range is not a line the program failed to read: the host hears which request was refused.
TEST(Decoder, RefusedSampleRateKeepsTheRequestId) {
    const struct {
        const char* line;
        const char* id;
        const char* shown;
    } cases[] = {
        {R"({"id":"a","command":"start","config":{"sampleRate":0}})", "a", "0"},
        {R"({"id":"b","command":"start","config":{"sampleRate":-16000,"enableAGC":true}})", "b", "-16000"},
        {R"({"id":"c","command":"setConfig","config":{"sampleRate":7999.5}})", "c", "7999.5"},
        {R"({"id":"","command":"setConfig","config":{"sampleRate":192001}})", "", "192001"},
        {R"({"id":"e","command":"start","config":{"sampleRate":1e300}})", "e", "1e+300"},
    };
    for (const auto& [line, id, shown] : cases) {
        SCOPED_TRACE(line);
        auto decoded = decodeIncomingMessage(line);
        ASSERT_TRUE(std::holds_alternative<DecodeFailure>(decoded));
        auto reply = rejection(std::get<DecodeFailure>(decoded));
        EXPECT_EQ(reply.id, id);
        EXPECT_EQ(reply.type, MessageType::error);
        EXPECT_EQ(reply.payload["message"],
                  std::string("Invalid config: \"sampleRate\" must be from 8000 to 192000 Hz, but is ") +
                      shown);
    }
    // A command that does not apply a config does not judge it.
    auto ping = decodeIncomingMessage(R"({"id":"p","command":"ping","config":{"sampleRate":0}})");
    ASSERT_TRUE(std::holds_alternative<IncomingMessage>(ping));
    EXPECT_EQ(std::get<IncomingMessage>(ping).command, Command::ping);
}

TEST(Decoder, FailureDescriptionsStayShortForHugeLines) {
    const std::string huge(3'000'000, 'a');
    std::vector<std::string> lines = {"\"" + huge, R"({"id":"a","command":")" + huge + "\"}"};
    std::string euros;
    for (int i = 0; i < 1000; ++i)
        euros += "\xE2\x82\xAC";
    for (size_t shift = 0; shift < 3; ++shift)
        lines.push_back("\"" + std::string(shift, 'a') + euros); // every cut alignment
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 40));
        auto decoded = decodeIncomingMessage(line);
        ASSERT_TRUE(std::holds_alternative<DecodeFailure>(decoded));
        const std::string& description = std::get<DecodeFailure>(decoded).description;
        EXPECT_LE(description.size(), 303u);
        EXPECT_TRUE(description.ends_with("\u2026"));
        EXPECT_EQ(replaceInvalidUTF8(description), description); // not cut inside a character
    }
}

// The reply to a line that does not decode quotes the bytes the parser stopped at; a character cut there
// must not leave a broken byte in the line (found by fuzzing).
TEST(Decoder, FailureReplyIsUTF8) {
    for (std::string line :
         {"{\"id\":3,\"command\":\xA1stop\"}", "tru\xE2\x82\xAC", "[1,\xF0\x9F\x98\x80]"}) {
        SCOPED_TRACE(line);
        auto decoded = decodeIncomingMessage(replaceInvalidUTF8(line));
        ASSERT_TRUE(std::holds_alternative<DecodeFailure>(decoded));
        auto reply = encode(rejection(std::get<DecodeFailure>(decoded)));
        EXPECT_TRUE(nlohmann::json::accept(reply)) << reply; // the parser rejects broken UTF-8
    }
}

TEST(Framing, ABatchHoldsItsStdoutLinesUntilItEnds) {
    std::vector<std::string> seen;
    setOutputCaptureForTesting([&](OutputStream stream, std::string_view line) {
        seen.push_back((stream == OutputStream::out ? "out " : "err ") + std::string(line));
    });
    {
        const OutputBatch batch;
        printOut("{\"a\":1}");
        printErr("diagnostic");
        printOut("{\"b\":2}");
        EXPECT_EQ(seen, std::vector<std::string>{"err diagnostic"}); // stderr is never held
    }
    printOut("after");
    setOutputCaptureForTesting(nullptr);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"err diagnostic", "out {\"a\":1}", "out {\"b\":2}", "out after"}));
}

TEST(Framing, InvalidUTF8BecomesReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xC3", "\xEF\xBF\xBD"},                                 // truncated sequence at the end
        {"\xE2\x82z", "\xEF\xBF\xBDz"},                           // one replacement for a cut-off sequence
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate: each byte on its own
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong solidus
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(replaceInvalidUTF8(c.in), c.out);
    }
}

TEST(Encodings, Base64) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    };
    const Case cases[] = {{{}, ""},
                          {{'f'}, "Zg=="},
                          {{'f', 'o'}, "Zm8="},
                          {{'f', 'o', 'o'}, "Zm9v"},
                          {{0xFF, 0xFE, 0x00, 0x01, 0x80, 0x7F}, "//4AAYB/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Encode(c.bytes), c.text);
    }
}

TEST(Encodings, IdentifiersAndDates) {
    auto uuid = makeUUID();
    ASSERT_EQ(uuid.size(), 36u);
    for (size_t i = 0; i < uuid.size(); ++i) {
        // The dashes split the text into groups of 8, 4, 4, 4 and 12; letters must be upper case.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(uuid[i], '-');
        } else {
            EXPECT_TRUE(std::isdigit(uuid[i]) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << uuid;
        }
    }
    EXPECT_NE(makeUUID(), makeUUID());
    // Seconds since 1970 are rendered in UTC with zero-padded fields, and with hyphens in place of
    // the colons in the time.
    EXPECT_EQ(sessionIdentifier(1741356309), "2025-03-07T14-05-09Z");
}

TEST(Ready, ExactLine) {
    EXPECT_EQ(
        readyLine(),
        R"({"id":"init","type":"event","payload":{"type":"ready","data":{"version":")" VOPRA_AUDIO_VERSION
        R"(","systemAudioAvailable":true}}})");
    EXPECT_EQ(
        readyLine(false),
        R"({"id":"init","type":"event","payload":{"type":"ready","data":{"version":")" VOPRA_AUDIO_VERSION
        R"(","systemAudioAvailable":false}}})");
}
