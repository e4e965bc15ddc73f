// The mechanism plug-ins of the build tree, through the library: whole
// client-server exchanges against a real credvault file, with secrets set by
// sasl_setpass, and the server sides fed malformed client messages.
#include "mechkit_test_support.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The client application: name and password through callbacks, or, when a
// value is empty, through the interaction records.
struct Client {
    std::string name, password;
    static int value(void *context, int id, const char **result, unsigned *len) {
        auto *c = static_cast<Client *>(context);
        const std::string &v = id == MECHKIT_CB_AUTH_NAME ? c->name : c->password;
        *result = v.c_str();
        if (len) *len = static_cast<unsigned>(v.size());
        return MECHKIT_OK;
    }
    std::vector<mechkit_callback> cbs;
    const mechkit_callback *list(bool with_values = true) {
        cbs.clear();
        if (with_values) {
            cbs.push_back({MECHKIT_CB_AUTH_NAME, reinterpret_cast<mechkit_cb_fn>(value), this});
            cbs.push_back({MECHKIT_CB_PASSWORD, reinterpret_cast<mechkit_cb_fn>(value), this});
        }
        cbs.push_back({MECHKIT_CB_END, nullptr, nullptr});
        return cbs.data();
    }
};

struct Outcome {
    int server = MECHKIT_ERROR, client = MECHKIT_ERROR;
    std::string user;  // the server's authenticated user
    int steps = 0;
};

class Mechanisms : public ::testing::Test {
  protected:
    testkit::TempDir dir{"mkm"};
    mktest::App app;
    Client who;
    mechkit_conn *server = nullptr;
    void SetUp() override {
        unsetenv(MECHKIT_PLUGIN_ENV);
        app.plugin_path = testkit::build_path("MECHKIT_TEST_PLUGIN_DIR");
        app.credvault_path = dir.file("credvault2");
        ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
        ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
        ASSERT_EQ(
            sasl_server_new("imap", "host.example", "lab", nullptr, nullptr, nullptr, 0, &server),
            MECHKIT_OK);
    }
    void TearDown() override {
        sasl_dispose(&server);
        sasl_done();
    }
    void set(const char *user, const std::string &pass, unsigned flags = 0) {
        ASSERT_EQ(sasl_setpass(server, user, pass.data(), static_cast<unsigned>(pass.size()),
                               nullptr, 0, flags),
                  MECHKIT_OK)
            << sasl_errdetail(server);
    }

    // Runs one exchange of mech with the client's name and password.
    Outcome run(const char *mech, const std::string &name, const std::string &password,
                const char *external_id = nullptr) {
        Outcome o;
        who.name = name;
        who.password = password;
        mechkit_conn *client = nullptr;
        EXPECT_EQ(sasl_client_new("imap", "host.example", nullptr, nullptr, who.list(), 0, &client),
                  MECHKIT_OK);
        if (external_id) {
            sasl_setprop(client, MECHKIT_PROP_EXTERNAL_ID, external_id);
            sasl_setprop(server, MECHKIT_PROP_EXTERNAL_ID, external_id);
        }
        const char *cout = nullptr, *sout = nullptr, *chosen = nullptr;
        unsigned coutlen = 0, soutlen = 0;
        o.client = sasl_client_start(client, mech, nullptr, &cout, &coutlen, &chosen);
        if (o.client != MECHKIT_OK && o.client != MECHKIT_CONTINUE) {
            sasl_dispose(&client);
            return o;
        }
        std::string c(cout ? cout : "", coutlen);
        o.server = sasl_server_start(server, mech, cout ? c.data() : nullptr,
                                     static_cast<unsigned>(c.size()), &sout, &soutlen);
        while (o.server == MECHKIT_CONTINUE && ++o.steps < 10) {
            std::string s(sout ? sout : "", soutlen);
            o.client = sasl_client_step(client, s.data(), static_cast<unsigned>(s.size()), nullptr,
                                        &cout, &coutlen);
            if (o.client != MECHKIT_OK && o.client != MECHKIT_CONTINUE) break;
            c.assign(cout ? cout : "", coutlen);
            o.server = sasl_server_step(server, c.data(), static_cast<unsigned>(c.size()), &sout,
                                        &soutlen);
        }
        // Data sent with the server's success goes to the client too.
        if (o.server == MECHKIT_OK && o.client == MECHKIT_CONTINUE) {
            std::string s(sout ? sout : "", soutlen);
            o.client = sasl_client_step(client, s.data(), static_cast<unsigned>(s.size()), nullptr,
                                        &cout, &coutlen);
        }
        const void *user = nullptr;
        if (o.server == MECHKIT_OK && sasl_getprop(server, MECHKIT_PROP_USER, &user) == MECHKIT_OK)
            o.user = static_cast<const char *>(user);
        sasl_dispose(&client);
        return o;
    }
    // The server's answer to a client's first message.
    int server_first(const char *mech, const std::string &msg) {
        const char *sout = nullptr;
        unsigned soutlen = 0;
        return sasl_server_start(server, mech, msg.data(), static_cast<unsigned>(msg.size()), &sout,
                                 &soutlen);
    }
};

TEST_F(Mechanisms, PasswordMechanismsWithRightAndWrongPasswordsAndUnknownUsers) {
    set("alice", "correct horse");
    for (const char *mech : {"PLAIN", "LOGIN"}) {
        Outcome ok = run(mech, "alice", "correct horse");
        EXPECT_EQ(ok.server, MECHKIT_OK) << mech << ": " << sasl_errdetail(server);
        EXPECT_EQ(ok.client, MECHKIT_OK) << mech;
        EXPECT_EQ(ok.user, "alice") << mech;
        EXPECT_EQ(run(mech, "alice", "correct horsE").server, MECHKIT_REJECTED) << mech;
        EXPECT_EQ(run(mech, "alice", "correct horse ").server, MECHKIT_REJECTED) << mech;
        EXPECT_EQ(run(mech, "mallory", "correct horse").server, MECHKIT_NO_USER) << mech;
        const void *user = nullptr;
        EXPECT_EQ(sasl_getprop(server, MECHKIT_PROP_USER, &user), MECHKIT_UNFINISHED) << mech;
    }
    // No password ever reaches a log line.
    for (const auto &l : app.log) EXPECT_EQ(l.text.find("horse"), std::string::npos) << l.text;
}

TEST_F(Mechanisms, PlainRefusesMalformedMessagesAndActingForOthers) {
    set("alice", "pw");
    const std::string nul(1, '\0');
    struct Case {
        std::string msg;
        int code;
    } cases[] = {
        {nul + "alice" + nul + "pw", MECHKIT_OK},
        {"alice" + nul + "alice" + nul + "pw", MECHKIT_OK},
        {"bob" + nul + "alice" + nul + "pw", MECHKIT_REJECTED},  // no proxy rights exist
        {"", MECHKIT_PROTOCOL_ERROR},
        {nul + "alice", MECHKIT_PROTOCOL_ERROR},                                 // truncated
        {nul + "alice" + nul, MECHKIT_PROTOCOL_ERROR},                           // empty password
        {nul + nul + "pw", MECHKIT_PROTOCOL_ERROR},                              // empty name
        {nul + "alice" + nul + "pw" + nul, MECHKIT_PROTOCOL_ERROR},              // a third NUL
        {nul + "alice" + nul + std::string(2000, 'x'), MECHKIT_PROTOCOL_ERROR},  // over-long
    };
    for (const auto &c : cases) EXPECT_EQ(server_first("PLAIN", c.msg), c.code) << c.msg.size();
    // Without an initial response the server asks for one.
    const char *sout = nullptr;
    unsigned soutlen = 0;
    ASSERT_EQ(sasl_server_start(server, "PLAIN", nullptr, 0, &sout, &soutlen), MECHKIT_CONTINUE);
    std::string m = nul + "alice" + nul + "pw";
    EXPECT_EQ(sasl_server_step(server, m.data(), static_cast<unsigned>(m.size()), &sout, &soutlen),
              MECHKIT_OK);
}

TEST_F(Mechanisms, LoginAsksNameThenPasswordAndTakesTheNameAsInitialResponse) {
    set("alice", "pw");
    const char *sout = nullptr;
    unsigned soutlen = 0;
    ASSERT_EQ(sasl_server_start(server, "LOGIN", nullptr, 0, &sout, &soutlen), MECHKIT_CONTINUE);
    EXPECT_EQ(std::string(sout, soutlen), "Username:");
    ASSERT_EQ(sasl_server_step(server, "alice", 5, &sout, &soutlen), MECHKIT_CONTINUE);
    EXPECT_EQ(std::string(sout, soutlen), "Password:");
    EXPECT_EQ(sasl_server_step(server, "pw", 2, &sout, &soutlen), MECHKIT_OK);
    ASSERT_EQ(sasl_server_start(server, "LOGIN", "alice", 5, &sout, &soutlen), MECHKIT_CONTINUE);
    EXPECT_EQ(std::string(sout, soutlen), "Password:");
    EXPECT_EQ(sasl_server_step(server, "", 0, &sout, &soutlen), MECHKIT_PROTOCOL_ERROR);
    ASSERT_EQ(sasl_server_start(server, "LOGIN", nullptr, 0, &sout, &soutlen), MECHKIT_CONTINUE);
    EXPECT_EQ(sasl_server_step(server, "a\0b", 3, &sout, &soutlen), MECHKIT_PROTOCOL_ERROR);
}

TEST_F(Mechanisms, ExternalTakesOnlyTheIdentityProvenOutside) {
    // Without an outside identity the mechanism cannot start.
    EXPECT_EQ(server_first("EXTERNAL", ""), MECHKIT_NO_MECHANISM);
    Outcome o = run("EXTERNAL", "", "", "alice");
    EXPECT_EQ(o.server, MECHKIT_OK);
    EXPECT_EQ(o.user, "alice");
    EXPECT_EQ(server_first("EXTERNAL", "alice"), MECHKIT_OK);
    EXPECT_EQ(server_first("EXTERNAL", "root"), MECHKIT_REJECTED);
    EXPECT_EQ(server_first("EXTERNAL", std::string("al\0ice", 6)), MECHKIT_PROTOCOL_ERROR);
}

TEST_F(Mechanisms, MissingClientCallbacksBecomeInteractions) {
    set("alice", "pw");
    mechkit_conn *client = nullptr;
    ASSERT_EQ(
        sasl_client_new("imap", "host.example", nullptr, nullptr, who.list(false), 0, &client),
        MECHKIT_OK);
    const char *out = nullptr, *mech = nullptr;
    unsigned outlen = 0;
    // Without a place for prompts the mechanism is not usable.
    EXPECT_EQ(sasl_client_start(client, "PLAIN", nullptr, &out, &outlen, &mech),
              MECHKIT_NO_MECHANISM);
    mechkit_interact *prompts = nullptr;
    ASSERT_EQ(sasl_client_start(client, "PLAIN", &prompts, &out, &outlen, &mech), MECHKIT_INTERACT);
    ASSERT_NE(prompts, nullptr);
    std::vector<unsigned long> ids;
    for (mechkit_interact *p = prompts; p->id != MECHKIT_CB_END; ++p) {
        ids.push_back(p->id);
        EXPECT_NE(p->prompt, nullptr);
        p->result = p->id == MECHKIT_CB_AUTH_NAME ? "alice" : "pw";
        p->len = p->id == MECHKIT_CB_AUTH_NAME ? 5 : 2;
    }
    EXPECT_EQ(ids, (std::vector<unsigned long>{MECHKIT_CB_AUTH_NAME, MECHKIT_CB_PASSWORD}));
    ASSERT_EQ(sasl_client_start(client, "PLAIN", &prompts, &out, &outlen, &mech), MECHKIT_OK);
    EXPECT_EQ(prompts, nullptr);
    const char *sout = nullptr;
    unsigned soutlen = 0;
    std::string msg(out, outlen);
    EXPECT_EQ(sasl_server_start(server, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()),
                                &sout, &soutlen),
              MECHKIT_OK);
    // An unanswered prompt is refused, not sent as nothing.
    ASSERT_EQ(sasl_client_start(client, "PLAIN", &prompts, &out, &outlen, &mech), MECHKIT_INTERACT);
    EXPECT_EQ(sasl_client_start(client, "PLAIN", &prompts, &out, &outlen, &mech),
              MECHKIT_BAD_ARGUMENT);
    sasl_dispose(&client);
}

}  // namespace
