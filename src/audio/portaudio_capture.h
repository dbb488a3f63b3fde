// The host's inputs through PortAudio.
#pragma once

#include <memory>

#include "audio/capture.h"

namespace audio {

// Starts PortAudio; a system whose supported() is false when it cannot start. Device lists
// are read again on each lists() call while no stream is open, so inputs plugged in after
// start show up. The system must outlive every stream it opened.
std::unique_ptr<CaptureSystem> make_portaudio_system();

}  // namespace audio
