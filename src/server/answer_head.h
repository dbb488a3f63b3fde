// The head of an answer as it goes on the wire: status line, headers and the blank line, and
// whether the connection ends after the answer. Used by the frame's writers; encode_head and
// reason_phrase (http_frame.h) are its public face.
#pragma once

#include <string>

#include "server/http_frame.h"

namespace server {

// Appends the header block; closing says whether the connection ends after this answer.
void append_head(std::string& out, const Response& r, bool with_length, bool closing);

// The connection ends after r: asked to close, or a stream of no announced length.
bool closes_after(const Response& r);

}  // namespace server
