/*
 * Checks utf8SequenceAt against a table of valid and broken byte strings, reading each one at the
 * start of its own string and again from the middle of a longer one.
 */
#include "Utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace vopra;

namespace {

// Both ends of every row of the table, the bytes just outside them, and sequences cut short.
TEST(Utf8Sequence, EdgesOfTheTable) {
    // For a malformed sequence, `length` is how many bytes belong to the broken part, at least 1.
    // E2 82 7A gives 2, because 82 may follow E2 but 7A may not; E0 9F BF gives 1, because 9F may
    // not follow E0.
    struct Case {
        const char* name;
        std::string bytes;
        size_t length;
        bool wellFormed;
    };
    // The NUL row uses the counting constructor, as a string built from the literal would end at
    // the NUL and be empty.
    const Case cases[] = {
        {"NUL", std::string(1, '\0'), 1, true},
        {"highest ASCII", "\x7F", 1, true},
        {"lone continuation byte", "\x80", 1, false},
        {"overlong two-byte lead C0", "\xC0\xAF", 1, false},
        {"overlong two-byte lead C1", "\xC1\xBF", 1, false},
        {"lowest two-byte", "\xC2\x80", 2, true},
        {"highest two-byte", "\xDF\xBF", 2, true},
        {"two-byte, second byte ASCII", "\xC2\x41", 1, false},
        {"overlong three-byte", "\xE0\x9F\xBF", 1, false},
        {"lowest three-byte", "\xE0\xA0\x80", 3, true},
        {"below the surrogates", "\xED\x9F\xBF", 3, true},
        {"lowest surrogate", "\xED\xA0\x80", 1, false},
        {"highest surrogate", "\xED\xBF\xBF", 1, false},
        {"above the surrogates", "\xEE\x80\x80", 3, true},
        {"highest three-byte", "\xEF\xBF\xBF", 3, true},
        {"three-byte, third byte ASCII", "\xE2\x82\x7A", 2, false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", 1, false},
        {"lowest four-byte", "\xF0\x90\x80\x80", 4, true},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4, true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 1, false},
        {"lead F5", "\xF5\x80\x80\x80", 1, false},
        {"lead FF", "\xFF", 1, false},
        {"four-byte, fourth byte a lead", "\xF0\x9F\x98\xC3", 3, false},
        {"two-byte cut at the end", "\xC3", 1, false},
        {"three-byte cut at the end", "\xE2\x82", 2, false},
        {"four-byte cut at the end", "\xF0\x9F\x98", 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sequence = utf8SequenceAt(c.bytes, 0);
        EXPECT_EQ(sequence.length, c.length);
        EXPECT_EQ(sequence.wellFormed, c.wellFormed);
        // From a later position, the end of the view is where a sequence is cut, whatever lies past it.
        const std::string padded = "ab" + c.bytes + "\x80\x80\x80";
        // The three continuation bytes stay outside the view. Reading past its end would complete
        // a cut sequence: C3 followed by 80 would pass as a two-byte one.
        auto later = utf8SequenceAt(std::string_view(padded).substr(0, 2 + c.bytes.size()), 2);
        EXPECT_EQ(later.length, c.length);
        EXPECT_EQ(later.wellFormed, c.wellFormed);
    }
}

} // namespace
