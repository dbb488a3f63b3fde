// Audio solo: capture of one input channel for a phone to listen to.
#pragma once

#include "common/json.h"

namespace audio {

// Whether audio capture can run on this host. This build has no capture library.
inline bool audio_available() { return false; }

// The hub's patch map (card key -> input); empty when no hub can be made.
inline Json audio_patches() { return Json::object(); }

}  // namespace audio
