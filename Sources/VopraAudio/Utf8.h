#pragma once
// UTF-8 well-formedness, by the table of well-formed byte sequences (Unicode, table 3-7): no overlong
// forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string_view>

namespace vopra {

struct Utf8Sequence {
    // The character's bytes; for an ill-formed one, the longest start of a character the bytes make (at
    // least one byte), which is what one replacement character stands for.
    size_t length = 0;
    bool wellFormed = false;
};

// The sequence that starts at `at`, which must be inside `text`.
Utf8Sequence utf8SequenceAt(std::string_view text, size_t at);

} // namespace vopra
