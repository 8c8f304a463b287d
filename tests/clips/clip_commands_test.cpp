// The recording commands as the pages call them, through the dispatcher.
#include <gtest/gtest.h>

#include "base64.hpp"
#include "command_handlers.hpp"
#include "flac_support.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "support/data_folder.hpp"
#include "support/temp_dir.hpp"
#include "vault.hpp"

namespace qm {
namespace {

using test::read_file;
using test::TempDir;

class ClipCommandsTest : public ::testing::Test {
 protected:
  // Points the process-wide data folder at the temporary directory first, so the clips folder and
  // settings.json land inside it. The vault is registered with the managed states before the
  // handlers are wired.
  void SetUp() override {
    test::use_data_folder(dir.path());
    vault = std::make_shared<Vault>(clips_folder_path(), true);
    states.manage(vault);
    wire_command_handlers(dispatcher);
  }

  // Sends one command and returns its reply. The dereference relies on the reply callback having
  // run before answer returns, which the inline executor given to the dispatcher provides.
  CommandReply call(std::string name, std::string arguments) {
    std::optional<CommandReply> reply;
    dispatcher.answer(CommandCall{std::move(name), std::move(arguments), nullptr,
                                  [&](CommandReply r) { reply = std::move(r); }});
    return *reply;
  }

  TempDir dir;
  std::shared_ptr<Vault> vault;
  ManagedStates states;
  // Declared after states, which it is given, so states is built first. The last argument runs
  // each handed-over task at once on the calling thread.
  Dispatcher dispatcher{states, runtime(), [](std::function<void()> f) { f(); }};
};

TEST_F(ClipCommandsTest, ClipAudioRepliesTheDataUrlOrTheSentence) {
  // Thirty-two lower-case hex digits make a valid recording id.
  const std::string id(32, 'e');
  ASSERT_TRUE(vault->save_recording_flac(id, test::test_audio(8000)));
  const auto reply = call("clip_audio", R"({"id":")" + id + R"("})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "\"data:audio/flac;base64," + base64_encode(read_file(dir / "clips" / (id + ".flac"))) + "\"");
  // Path characters, a dot, or 65 characters all break the id rule, so these ids are refused
  // before any file lookup.
  for (const std::string& bad : {std::string("../x"), std::string("a.b"), std::string(65, 'a')})
    EXPECT_EQ(call("clip_audio", R"({"id":")" + bad + R"("})").error(), "not a recording name") << bad;
  // "abc" passes the id rule but has no file, so the reply is the sentence for a missing
  // recording.
  EXPECT_EQ(call("clip_audio", R"({"id":"abc"})").error(), "The recording is no longer on this computer.");
}

TEST_F(ClipCommandsTest, SetShareClipsSavesTheSwitchAndOffDeletesTheRecordings) {
  ASSERT_TRUE(vault->save_recording_flac("ab", test::test_audio(100)));
  EXPECT_EQ(*call("set_share_clips", R"({"on":true})"), "null");
  EXPECT_TRUE(settings_snapshot().share_clips);
  EXPECT_TRUE(vault->has_recording("ab"));
  // Switching off both saves the setting and deletes kept recordings. The file check below shows
  // the setting reached settings.json.
  EXPECT_EQ(*call("set_share_clips", R"({"on":false})"), "null");
  EXPECT_FALSE(settings_snapshot().share_clips);
  EXPECT_FALSE(vault->has_recording("ab"));
  EXPECT_NE(read_file(dir / "settings.json").find(R"("share_clips": false)"), std::string::npos);
}

}  // namespace
}  // namespace qm
