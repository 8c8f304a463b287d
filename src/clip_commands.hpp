#pragma once
// The commands of the kept recordings and clip sharing: clip_audio,
// clip_share, clip_delete_shared and set_share_clips.
#include "dispatcher.hpp"

namespace qm {

void wire_clip_commands(Dispatcher& dispatcher);

}  // namespace qm
