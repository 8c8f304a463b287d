/*
 * Registers one handler for each of the four clip commands under its command name. The share and
 * delete handlers pass server_url(dictations) as the address that the clip endpoint is derived
 * from.
 */
#include "clip_commands.hpp"

#include "clips.hpp"
#include "dictation.hpp"
#include "history.hpp"
#include "vault.hpp"

namespace qm {

void wire_clip_commands(Dispatcher& dispatcher) {
  dispatcher.wire("clip_audio", [](Vault& vault, std::string id) { return vault.read_recording_base64(id); });
  dispatcher.wire("clip_share", [](Vault& vault, History& history, Dictations& dictations, std::string id,
                                   std::string said, bool agreed) {
    // The user's consent flag and typed text go through unchanged; clip_share checks them before
    // touching the network.
    return clip_share(vault, history, server_url(dictations), id, said, agreed);
  });
  dispatcher.wire("clip_delete_shared", [](History& history, Dictations& dictations, std::string id) {
    return clip_delete_shared(history, server_url(dictations), id);
  });
  dispatcher.wire("set_share_clips", [](Vault& vault, bool on) { return set_recording_sharing(vault, on); });
}

}  // namespace qm
