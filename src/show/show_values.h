// Reading values that come from show files, scene metadata and chat.json: any JSON value as
// text, its truth value, and the caps every card map gets when it is loaded from such a file.
#pragma once

#include <string>

#include "common/json.h"

namespace show {

// A text as itself, null as "", anything else in its JSON form (5 -> "5", true -> "true").
std::string json_text(const Json& v);


// Card key -> name, every value made text and cut to 60 characters.
Json capped_labels(const Json& map);
// Card key -> colour, cut to 16 characters (the colour form is not checked here).
Json capped_colors(const Json& map);
// Card key -> group: empty or false values dropped, the rest cleaned as a group name (24).
Json capped_groups(const Json& map);

}  // namespace show
