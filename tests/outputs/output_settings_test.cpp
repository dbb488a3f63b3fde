// The broker and OSC settings: what a POST may set, what is refused, and where the password
// goes (the credential store, never outputs.json; never to a broker it was not typed for).
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/settings_file.h"
#include "outputs/output_settings.h"
#include "common/credential_store.h"
#include "support/temp_dir.h"

using namespace outputs;

namespace {

// Environments are set up before the first test runs, so the variable is in place before any test
// here reaches the credential store.
struct MemoryCredentials : ::testing::Environment {
    void SetUp() override { setenv("CUELARK_CREDENTIALS", "memory", 1); }
};
// Registering from a static initialiser gets it in before the tests are run. GoogleTest owns the
// object from then on, so it must not be deleted here.
const auto* const memory_credentials = ::testing::AddGlobalTestEnvironment(new MemoryCredentials);

// The starting point for the password cases: TLS is on and the port is left at its default, so a
// body naming port 1884 or turning TLS off counts as a change of broker.
OutputSettings saved_with_pass() {
    OutputSettings s;
    s.mqtt.host = "broker.local";
    s.mqtt.user = "foh";
    s.mqtt.password = "s3cret";
    s.mqtt.tls = true;
    return s;
}

}  // namespace

// Refusals arrive as std::invalid_argument, and each row names a fragment its message must hold,
// so the wording around it may change freely.
TEST(OutputSettings, ValuesAreCheckedAndRefusedWithWords) {
    struct Case {
        const char* body;
        const char* refusal;   // "" : accepted
    } cases[] = {
        {R"({"mqtt": {"host": " 10.0.0.5 ", "port": "1884", "meter_hz": 5}})", ""},
        {R"({"mqtt": {"host": "broker;rm -rf /"}})", "character"},
        {R"({"mqtt": {"host": "a b"}})", "character"},
        {R"({"mqtt": {"port": 0}})", "1 to 65535"},
        {R"({"mqtt": {"port": "12x"}})", "whole number"},
        {R"({"mqtt": {"meter_hz": 11}})", "0 to 10"},
        {R"({"osc": {"host": "surface.local", "port": 9000}})", "IPv4"},
        {R"({"osc": {"host": "10.0.0.9", "port": 70000}})", "0 to 65535"},
        {R"([1, 2])", "JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The expected values are fixed for the one accepted row: spaces around the host are
        // dropped and a port given as the text "1884" is read as a number. Another accepted row
        // would need its own values.
        if (!*c.refusal) {
            OutputSettings s = settings_from_json(Json::parse(c.body), {});
            EXPECT_EQ(s.mqtt.host, "10.0.0.5");
            EXPECT_EQ(s.mqtt.port, 1884);
            EXPECT_EQ(s.mqtt.meter_hz, 5);
            continue;
        }
        // ADD_FAILURE records the failure and carries on, so a body wrongly accepted doesn't keep
        // the later rows from being checked.
        try {
            settings_from_json(Json::parse(c.body), {});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
    }
}

// In MQTT a slash separates topic levels and # and + are wildcards, so none of them may survive in
// a stage name. "north/#/+" shrinks to "north", an inner space becomes a hyphen, a blank name
// falls back to "stage", and 80 characters are cut to STAGE_MAX.
TEST(OutputSettings, StageIsOneTopicLevel) {
    EXPECT_EQ(clean_stage("Main Stage"), "Main-Stage");
    EXPECT_EQ(clean_stage("north/#/+"), "north");
    EXPECT_EQ(clean_stage("  "), "stage");
    EXPECT_EQ(clean_stage(std::string(80, 'x')).size(), STAGE_MAX);
}

// The saved password carries over when host, port and TLS all stay as they were. Changing any one
// of them drops it, unless the same body brings a password, which then wins. A changed stage has
// no bearing on it.
TEST(OutputSettings, SavedPasswordStaysWithItsBroker) {
    const OutputSettings saved = saved_with_pass();
    struct Case {
        const char* body;
        const char* password;
    } cases[] = {
        {R"({"mqtt": {"stage": "north"}})", "s3cret"},                             // kept
        {R"({"mqtt": {"pass": ""}})", "s3cret"},                                   // empty keeps it
        {R"({"mqtt": {"pass": "new"}})", "new"},
        {R"({"mqtt": {"clear_pass": true}})", ""},
        {R"({"mqtt": {"host": "evil.example"}})", ""},                             // another broker
        {R"({"mqtt": {"port": 1884}})", ""},
        {R"({"mqtt": {"tls": false}})", ""},                                       // would go in the clear
        {R"({"mqtt": {"host": "other.local", "pass": "s3cret"}})", "s3cret"},      // typed again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(settings_from_json(Json::parse(c.body), saved).mqtt.password, c.password);
    }
}

// Saving splits the settings in two, and loading has to join them again: the file is searched as
// text, so the password would be found under any member name, and the store is then asked for it
// directly.
TEST(OutputSettings, PasswordGoesToTheCredentialStoreNotTheFile) {
    support::TempDir dir;
    OutputSettings s = saved_with_pass();
    s.osc = {"10.0.0.9", 9000};
    ASSERT_TRUE(save_output_settings(dir.path(), s));
    const std::string file = common::dump_json(common::read_settings(dir.path() / OUTPUTS_FILE));
    EXPECT_EQ(file.find("s3cret"), std::string::npos) << file;
    // The JSON form of the settings must leave the password out as well, not just the file.
    EXPECT_EQ(settings_json(s).dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(common::credential_store().load(BROKER_CREDENTIAL_NAME), "s3cret");
    EXPECT_EQ(load_output_settings(dir.path()), s);

    // A damaged member keeps its defaults; the other member still loads.
    support::write_text(dir.path() / OUTPUTS_FILE, R"({"mqtt": {"port": "nope"}, "osc": {"host": "10.0.0.9", "port": 9000}})");
    OutputSettings damaged = load_output_settings(dir.path());
    EXPECT_FALSE(damaged.mqtt.configured());
    EXPECT_EQ(damaged.osc, s.osc);
}
