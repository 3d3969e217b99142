/*
 * Runs config_load on small temporary files and checks its status, its messages and the global
 * settings it leaves. The fixture sets the module up before each test and tears it down after, and
 * its load helper writes the text, points opt_config at it and captures standard error.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

struct Loaded {
    int rc;
    std::string err;
};

class ConfigTest : public ::testing::Test {
protected:
    std::string path;
    void SetUp() override
    {
        char tmpl[] = "/tmp/rawctl_cfg_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique name is needed; load opens the file again by path.
        close(fd);
        path = tmpl;
        config_module_setup();
    }
    void TearDown() override
    {
        config_module_teardown();
        unlink(path.c_str());
        // opt_config points into path, which goes away with the fixture, so it is set back to the
        // constant.
        opt_config = RAWCTL_DEFAULT_CONFIG;
    }
    // Replaces the whole file on every call, so one test can load several texts in turn.
    Loaded load(const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        opt_config = path.c_str();
        testing::internal::CaptureStderr();
        int rc = config_load();
        return {rc, testing::internal::GetCapturedStderr()};
    }
};

TEST_F(ConfigTest, DefaultsWhenFileIsMissing)
{
    opt_config = "/nonexistent/corald.conf";
    EXPECT_EQ(config_load(), 0);
    EXPECT_STREQ(cfg_bind_interface, "eth0");
    EXPECT_EQ(cfg_chan_id, 0);
    EXPECT_EQ(cfg_hmac_key, nullptr);
}

TEST_F(ConfigTest, ReadsTheThreeKeys)
{
    // a key the file does not set keeps its default
    auto one = load("channel_id = 7\n");
    EXPECT_EQ(one.rc, 0) << one.err;
    EXPECT_EQ(cfg_chan_id, 7);
    EXPECT_STREQ(cfg_bind_interface, "eth0");
    EXPECT_EQ(cfg_hmac_key, nullptr);

    // Comment and blank lines are skipped, 65543 keeps its low 16 bits (7), and the quotes around
    // the key are not part of it.
    auto r = load("# comment\n; other comment\n   \nchannel_id = 65543\nbind_interface=veth1\n"
                  "hmac_key = \"a key with blanks\"\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(cfg_chan_id, 7);
    EXPECT_STREQ(cfg_bind_interface, "veth1");
    ASSERT_NE(cfg_hmac_key, nullptr);
    EXPECT_STREQ(cfg_hmac_key, "a key with blanks");
}

TEST_F(ConfigTest, KeysOtherThanTheThreeAreRefused)
{
    // The daemon's own keys are as unknown to the tool as any other; keys are case-sensitive.
    for (const char *key : {"use_eoip", "api_port", "api_ip", "syslog_ident", "pid_file", "stats_interval",
                            "Channel_id", "hmac_keys"}) {
        // The 9 stands before the refused key and the 10 after it, so a channel of 9 proves both
        // that earlier lines apply and that reading stops.
        auto r = load(std::string("channel_id = 9\n") + key + " = 1\nchannel_id = 10\n");
        EXPECT_EQ(r.rc, 1) << key;
        EXPECT_EQ(r.err, std::string("error: config_load(): Unknown config option `") + key + "'\n");
        EXPECT_EQ(cfg_chan_id, 9) << "nothing after the unknown key is applied";
        // A new setup puts the channel back to 0, so the next round's 9 comes from its own file.
        config_module_teardown();
        config_module_setup();
    }
}

TEST_F(ConfigTest, EmptyQuotedKey)
{
    auto r = load("hmac_key = \"\"\n");
    EXPECT_EQ(r.rc, 0);
    // An empty key differs from an absent one, which would leave nullptr.
    ASSERT_NE(cfg_hmac_key, nullptr);
    EXPECT_STREQ(cfg_hmac_key, "");
}

TEST_F(ConfigTest, FaultyFilesAreRefused)
{
    // The lengths sit one past each limit: 26 characters for the key, 16 for the interface name.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"hmac_key = " + std::string(26, 'k') + "\n", "Incorrect hmac_key value\n"},
        {"bind_interface = abcdefghijklmnop\n", "Incorrect bind_interface value: `abcdefghijklmnop'"},
        {"hmac_key = two words\n", "Broken config line `hmac_key = two words\n'"},
        {"  # indented comment\n", "Broken config line"},
        {"just words\n", "Broken config line"},
        {"channel_id = 1\n" + std::string(1100, 'x') + "\n", "Config line too long"},
        // a last line without its line end, whatever it holds
        {"channel_id = 1\nchannel_id = 2", "error: config_load(): Config line too long\n"},
        {"# comment", "Config line too long"},
    };
    for (const auto &c : cases) {
        auto r = load(c.text);
        EXPECT_EQ(r.rc, 1) << c.text;
        // Searches for a part of the output, since some expected messages are only fragments.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(ConfigTest, RefusedKeyIsNeverShown)
{
    // Thirty characters exceed the limit of 25, so the load takes the path that reports a bad key.
    std::string secret(30, 's');
    auto r = load("hmac_key = " + secret + "\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
}

TEST_F(ConfigTest, ErrorStopsAtTheFirstFault)
{
    auto r = load("channel_id = 3\nbad line here\nchannel_id = 4\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(cfg_chan_id, 3);
}

} // namespace
