// The JSON value every record of the system is held in, and the one writer every answer and
// settings file goes through.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace common {

// The system's one output form: ", " and ": " separators, keys in insertion order, every
// character above U+007F as a \u escape (surrogate pairs above U+FFFF), true/false/null, and
// numbers in their shortest round-trip form (a fraction always shows: 1.0, 1e+16). Text that
// is not valid UTF-8 is written with U+FFFD in place of each bad byte.
std::string dump_json(const Json& value);
void append_json(std::string& out, const Json& value);

// An empty object with room for n members: records built key by key on hot paths (the live
// status, the demo cards) then never move their members while growing.
Json object_with_capacity(size_t n);

// The truth of a stored value as settings files and show files mean it: false, null, 0, "",
// [] and {} are false; everything else is true.
bool json_truthy(const Json& v);

// Parses JSON text; a parse error gives a discarded value, never an exception.
Json parse_json(const std::string& text);
// The same, with every text value longer than longest_text read as null: for documents whose
// large texts the reader would skip anyway (they are then never held, nor copied while their
// objects grow).
Json parse_json_without_long_texts(const std::string& text, size_t longest_text);

}  // namespace common
