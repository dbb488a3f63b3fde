/*
 * Drives the chat log through adding, reading back, saving and loading, with each message's time
 * passed in by hand so that no test has to wait. A message is checked against the rate limit,
 * cleaned, numbered, and with a folder given also written to chat.json. Loading runs the other
 * way: stored entries are normalised and numbered afresh from 1, so ids hold only within one run.
 */
#include "show/chat.h"

#include <gtest/gtest.h>

#include "common/settings_file.h"
#include "support/temp_dir.h"

namespace show {
namespace {

TEST(Chat, RateLimitIsPerSenderOverTenSeconds) {
    ChatLog chat;
    const double t0 = 1000;
    // Ten messages from 1000 to 1004.5 use up the allowance, so the eleventh at 1005 is refused.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(chat.add("Ana", "m" + std::to_string(i), false, "10.0.0.5", t0 + i * 0.5)) << i;
    EXPECT_FALSE(chat.add("Ana", "eleventh", false, "10.0.0.5", t0 + 5));
    EXPECT_TRUE(chat.add("Ben", "another phone", false, "10.0.0.6", t0 + 5));
    EXPECT_FALSE(chat.add("Ana", "still", false, "10.0.0.5", t0 + 10.0));    // the oldest is exactly 10 s old
    EXPECT_TRUE(chat.add("Ana", "again", false, "10.0.0.5", t0 + 10.01));    // now it is older
    // Ten from Ana, one from Ben and Ana's last make 12: a refused message uses up no id.
    EXPECT_EQ(chat.last_id(), 12);
}

TEST(Chat, TextAndSenderAreCleaned) {
    ChatLog chat;
    EXPECT_FALSE(chat.add("Ana", "   ", false, "a", 1));
    // Spaces, angle brackets, slashes and dots drop out of the name but letters inside the tags
    // stay, hence "bAnabx".
    auto m = chat.add("  <b>Ana</b>/../x  ", "  hello  ", false, "a", 2);
    ASSERT_TRUE(m);
    EXPECT_EQ(common::dump_json(*m), R"({"id": 1, "ts": 2.0, "from": "bAnabx", "host": false, "text": "hello"})");
    // A name with nothing left after cleaning falls back on the host flag: "Host" or "Phone".
    EXPECT_EQ((*chat.add("!!!", "hi", true, "127.0.0.1", 3))["from"], "Host");
    EXPECT_EQ((*chat.add("", "hi", false, "b", 3))["from"], "Phone");
    EXPECT_EQ((*chat.add(std::string(30, 'n'), std::string(600, 't'), false, "c", 3))["text"], std::string(500, 't'));
    // Four messages were accepted, and since(3) returns only ids above 3.
    EXPECT_EQ(chat.since(3).size(), 1u);
    EXPECT_EQ(chat.since(chat.last_id()), Json::array());
}

TEST(Chat, KeepsTheNewest500AndMarksTheShow) {
    support::TempDir t;
    ChatLog chat(t.path());
    int marks = 0;
    chat.on_message([&] { ++marks; });
    // One name at one moment, yet none is refused, because each message comes from its own
    // address.
    for (int i = 0; i < 501; ++i) ASSERT_TRUE(chat.add("P", "m", false, "10.0.0." + std::to_string(i), 5));
    Json all = chat.messages();
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front()["id"], 2);
    EXPECT_EQ(all.back()["id"], 501);
    EXPECT_EQ(marks, 501);
    // The revision counts additions, not kept messages, and loading leaves it at 0.
    EXPECT_EQ(chat.revision(), 501);
    EXPECT_EQ(common::read_settings(t.path() / "chat.json").size(), 500u);

    ChatLog again(t.path());   // a restart renumbers from 1
    again.load();
    EXPECT_EQ(again.last_id(), 500);
    EXPECT_EQ(again.revision(), 0);
}

TEST(Chat, NormalisingKeepsOnlyMessages) {
    Json list = common::parse_json(R"([
        {"id": 7, "ts": 10, "from": "Ana", "host": 1, "text": "one"},
        {"id": 8, "ts": "abc", "from": "<>", "text": "two"},
        {"ts": 12, "from": "Ben"},
        {"text": ""},
        "not a message",
        {"ts": "13.5", "from": 42, "host": "", "text": 5}
    ])");
    // 99 stands in for the unreadable "abc" time; entries with missing or empty text go, and the
    // rest close up to ids 1 to 3.
    Json got = chat_norm(list, 99);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(common::dump_json(got[0]), R"({"id": 1, "ts": 10.0, "from": "Ana", "host": true, "text": "one"})");
    EXPECT_EQ(common::dump_json(got[1]), R"({"id": 2, "ts": 99.0, "from": "?", "host": false, "text": "two"})");
    EXPECT_EQ(common::dump_json(got[2]), R"({"id": 3, "ts": 13.5, "from": "42", "host": false, "text": "5"})");
    EXPECT_EQ(chat_norm(Json::object(), 1), Json::array());

    support::TempDir t;
    support::write_text(t.path() / "chat.json", "{\"not\": \"a list\"}");
    ChatLog chat(t.path());
    chat.load();
    EXPECT_EQ(chat.last_id(), 0);
}

TEST(Chat, AStoredChatFileLoadsAndIsWrittenBackInItsForm) {
    support::TempDir t;
    support::write_text(t.path() / "chat.json", R"([
        {"id": 41, "ts": 1700000000.5, "from": "Ana", "host": false, "text": "stage left mic 3?"},
        {"id": 42, "ts": 1700000002, "from": "Host", "host": true, "text": "swapped"}
    ])");
    ChatLog chat(t.path());
    chat.load();
    const char* const kept = R"([{"id": 1, "ts": 1700000000.5, "from": "Ana", "host": false, "text": "stage left mic 3?"}, )"
                             R"({"id": 2, "ts": 1700000002.0, "from": "Host", "host": true, "text": "swapped"}])";
    EXPECT_EQ(common::dump_json(chat.messages()), kept);
    EXPECT_EQ(common::dump_json(chat.since(1)[0]), R"({"id": 2, "ts": 1700000002.0, "from": "Host", "host": true, "text": "swapped"})");
    ASSERT_TRUE(chat.add("Ben", "thanks", false, "10.0.0.7", 1700000010));
    EXPECT_EQ(chat.last_id(), 3);

    ChatLog again(t.path());
    again.load();
    // Equal because the add had already saved the file, and renumbering gives the same 1 to 3.
    EXPECT_EQ(again.messages(), chat.messages());
    EXPECT_EQ(common::read_settings(t.path() / "chat.json")[2]["text"], "thanks");
}

}  // namespace
}  // namespace show
