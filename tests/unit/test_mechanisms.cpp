// The mechanism plug-ins of the build tree, through the library: whole
// client-server exchanges against a real credvault file, with secrets set by
// sasl_setpass, and the server sides fed malformed client messages.
#include "mechkit_test_support.h"
#include "mechutil.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The client application: name and password through callbacks, or, when a
// value is empty, through the interaction records.
struct Client {
    // The strings must stay unchanged while the library may still use a result, because value()
    // hands out pointers into them.
    std::string name, password;
    // One function serves both callback ids. The context is the Client registered in list(), and
    // the id picks which string to return. An id other than the name id yields the password, which
    // is enough because list() registers only these two.
    static int value(void *context, int id, const char **result, unsigned *len) {
        auto *c = static_cast<Client *>(context);
        const std::string &v = id == MECHKIT_CB_AUTH_NAME ? c->name : c->password;
        *result = v.c_str();
        // The length pointer may be null, so it is written only when the caller passed one.
        if (len) *len = static_cast<unsigned>(v.size());
        return MECHKIT_OK;
    }
    std::vector<mechkit_callback> cbs;
    // Rebuilds the array on each call and returns a pointer into cbs. A later call on the same
    // Client overwrites that array. With with_values false only the end marker is left, whatever
    // the strings hold, so the library finds no callback to ask.
    const mechkit_callback *list(bool with_values = true) {
        cbs.clear();
        if (with_values) {
            // The entry carries this as its context, so the Client must stay at the same address
            // for as long as the library can call back. The cast is needed because the table holds
            // one generic function pointer type for all ids.
            cbs.push_back({MECHKIT_CB_AUTH_NAME, reinterpret_cast<mechkit_cb_fn>(value), this});
            cbs.push_back({MECHKIT_CB_PASSWORD, reinterpret_cast<mechkit_cb_fn>(value), this});
        }
        // The array has no separate count. This entry is what ends it.
        cbs.push_back({MECHKIT_CB_END, nullptr, nullptr});
        return cbs.data();
    }
};

using Outcome = mktest::Exchange;

class Mechanisms : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so each test gets its own directory
    // and its own credvault file.
    testkit::TempDir dir{"mkm"};
    mktest::App app;
    Client who;
    // The one server connection that set(), run() and server_first() share. Tests run many
    // exchanges on it in a row, so they also check that a new start is not affected by how the
    // last exchange ended.
    mechkit_conn *server = nullptr;
    void SetUp() override {
        // Cleared first, so that a value inherited from the shell that runs the tests cannot reach
        // the library.
        unsetenv(MECHKIT_PLUGIN_ENV);
        app.plugin_path = testkit::build_path("MECHKIT_TEST_PLUGIN_DIR");
        app.credvault_path = dir.file("credvault2");
        // The paths above must be in app before this call. If one of these assertions fails,
        // GoogleTest skips the test body but still runs TearDown.
        ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
        ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
        ASSERT_EQ(
            sasl_server_new("imap", "host.example", "lab", nullptr, nullptr, nullptr, 0, &server),
            MECHKIT_OK);
    }
    // The connection goes before the library is shut down, the reverse of the order in SetUp.
    void TearDown() override {
        sasl_dispose(&server);
        sasl_done();
    }
    // Stores a password through the shared connection. ASSERT_EQ only returns from this helper, so
    // after a failure the test body carries on, and the error detail printed here is the best clue
    // to the later failures.
    void set(const char *user, const std::string &pass, unsigned flags = 0) {
        ASSERT_EQ(sasl_setpass(server, user, pass.data(), static_cast<unsigned>(pass.size()),
                               nullptr, 0, flags),
                  MECHKIT_OK)
            << sasl_errdetail(server);
    }

    // Runs a whole client-server exchange on the shared server and returns both result codes and
    // the user name. A null external_id and an empty one are different cases: the EXTERNAL test
    // passes an empty string on purpose.
    Outcome run(const char *mech, const std::string &name, const std::string &password,
                const char *external_id = nullptr) {
        return mktest::exchange(server, mech, name, password, external_id);
    }
    // The server's answer to a client's first message.
    int server_first(const char *mech, const std::string &msg) {
        // The reply is dropped and only the code is returned. The message is a std::string so that
        // it can hold NUL bytes. An empty one still gives a non-null pointer with length 0, which
        // is an empty initial response and not the same as none: PLAIN answers the first with a
        // protocol error and the second with MECHKIT_CONTINUE.
        const char *sout = nullptr;
        unsigned soutlen = 0;
        return sasl_server_start(server, mech, msg.data(), static_cast<unsigned>(msg.size()), &sout,
                                 &soutlen);
    }
};

// The setpass flag test builds its set of all password mechanisms from this list, so an entry
// added here must also work there with a freshly created user.
const char *const PASSWORD_MECHS[] = {"PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"};

TEST_F(Mechanisms, PasswordMechanismsWithRightAndWrongPasswordsAndUnknownUsers) {
    set("alice", "correct horse");
    // Each mechanism makes eight exchanges on the same connection: one good, six near misses and
    // one unknown user. The good one comes first, so the failures that follow also show that an
    // earlier login does not carry over.
    for (const char *mech : PASSWORD_MECHS) {
        Outcome ok = run(mech, "alice", "correct horse");
        EXPECT_EQ(ok.server, MECHKIT_OK) << mech << ": " << sasl_errdetail(server);
        EXPECT_EQ(ok.client, MECHKIT_OK) << mech;
        EXPECT_EQ(ok.user, "alice") << mech;
        // Near misses: one character more, one less, one changed.
        for (const char *near : {"correct horse ", "correct horsex", "correct hors", "orrect horse",
                                 "correct horsE", "Correct horse"})
            EXPECT_EQ(run(mech, "alice", near).server, MECHKIT_REJECTED) << mech << ": " << near;
        // The server side tells an unknown name from a wrong password by its code, so the two must
        // not be swapped.
        EXPECT_EQ(run(mech, "mallory", "correct horse").server, MECHKIT_NO_USER) << mech;
        const void *user = nullptr;
        // alice logged in on this connection earlier in the loop. After a failed exchange her name
        // must no longer be readable as the authenticated user.
        EXPECT_EQ(sasl_getprop(server, MECHKIT_PROP_USER, &user), MECHKIT_UNFINISHED) << mech;
    }
    // No password ever reaches a log line.
    for (const auto &l : app.log) EXPECT_EQ(l.text.find("horse"), std::string::npos) << l.text;
}

TEST_F(Mechanisms, PlainRefusesMalformedMessagesAndActingForOthers) {
    set("alice", "pw");
    // Messages are joined from pieces with this string, because a literal such as "\0alice" would
    // end at its first NUL when turned into a std::string. The layout is identity to act for, NUL,
    // login name, NUL, password.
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
    // The size is printed instead of the text because the messages contain NUL bytes. It still
    // tells the rows apart: the first good message has 1+5+1+2 = 9 bytes, the one from bob has 12.
    for (const auto &c : cases) EXPECT_EQ(server_first("PLAIN", c.msg), c.code) << c.msg.size();
    // Without an initial response the server asks for one.
    const char *sout = nullptr;
    unsigned soutlen = 0;
    // The null pointer matters here: it says that the client sent no initial response, where the
    // empty message in the table above is a response and is refused.
    ASSERT_EQ(sasl_server_start(server, "PLAIN", nullptr, 0, &sout, &soutlen), MECHKIT_CONTINUE);
    std::string m = nul + "alice" + nul + "pw";
    // The same nine bytes that pass as an initial response must pass as the answer to the server's
    // empty-handed start.
    EXPECT_EQ(sasl_server_step(server, m.data(), static_cast<unsigned>(m.size()), &sout, &soutlen),
              MECHKIT_OK);
}

TEST_F(Mechanisms, LoginAsksNameThenPasswordAndTakesTheNameAsInitialResponse) {
    set("alice", "pw");
    const char *sout = nullptr;
    unsigned soutlen = 0;
    // With no initial response the exchange has two prompts: the name, then the password.
    ASSERT_EQ(sasl_server_start(server, "LOGIN", nullptr, 0, &sout, &soutlen), MECHKIT_CONTINUE);
    EXPECT_EQ(std::string(sout, soutlen), "Username:");
    ASSERT_EQ(sasl_server_step(server, "alice", 5, &sout, &soutlen), MECHKIT_CONTINUE);
    EXPECT_EQ(std::string(sout, soutlen), "Password:");
    EXPECT_EQ(sasl_server_step(server, "pw", 2, &sout, &soutlen), MECHKIT_OK);
    // A new start on the same connection. The name arrives with it, so the first prompt is skipped
    // and the server goes straight to the password.
    ASSERT_EQ(sasl_server_start(server, "LOGIN", "alice", 5, &sout, &soutlen), MECHKIT_CONTINUE);
    EXPECT_EQ(std::string(sout, soutlen), "Password:");
    // An empty password is a malformed message, not a wrong password, so the code is a protocol
    // error and not MECHKIT_REJECTED.
    EXPECT_EQ(sasl_server_step(server, "", 0, &sout, &soutlen), MECHKIT_PROTOCOL_ERROR);
    ASSERT_EQ(sasl_server_start(server, "LOGIN", nullptr, 0, &sout, &soutlen), MECHKIT_CONTINUE);
    // The explicit length of 3 carries the NUL through to the server. A name cut at the NUL would
    // look like a plain "a" and be taken.
    EXPECT_EQ(sasl_server_step(server, "a\0b", 3, &sout, &soutlen), MECHKIT_PROTOCOL_ERROR);
}

TEST_F(Mechanisms, ExternalTakesOnlyTheIdentityProvenOutside) {
    // Without an outside identity the mechanism cannot start.
    EXPECT_EQ(server_first("EXTERNAL", ""), MECHKIT_NO_MECHANISM);
    // This run gives the server alice as its outside identity. The direct server_first() calls
    // below rely on that identity still being set on the connection.
    Outcome o = run("EXTERNAL", "", "", "alice");
    EXPECT_EQ(o.server, MECHKIT_OK);
    EXPECT_EQ(o.user, "alice");
    // The message names the identity to act as. Asking for the proven one is allowed, asking for
    // another is rejected, and a NUL inside the name is malformed before any comparison counts.
    EXPECT_EQ(server_first("EXTERNAL", "alice"), MECHKIT_OK);
    EXPECT_EQ(server_first("EXTERNAL", "root"), MECHKIT_REJECTED);
    EXPECT_EQ(server_first("EXTERNAL", std::string("al\0ice", 6)), MECHKIT_PROTOCOL_ERROR);

    // An empty identity proves nobody: not offered, not started, on either side.
    mechkit_conn *client = nullptr;
    // A client connection of its own is needed here, since the checks below must hold for both
    // sides and not just for the server.
    ASSERT_EQ(sasl_client_new("imap", "host.example", nullptr, nullptr, who.list(), 0, &client),
              MECHKIT_OK);
    // Setting the property to an empty string replaces the identity alice that the server held
    // from the run above.
    for (mechkit_conn *c : {server, client}) {
        ASSERT_EQ(sasl_setprop(c, MECHKIT_PROP_EXTERNAL_ID, ""), MECHKIT_OK);
        const char *text = nullptr;
        // Prefix, separator and suffix are all commas, so every name in the list has a comma on
        // both sides. The search for ",EXTERNAL," then matches a whole name even at the start or
        // end of the list.
        ASSERT_EQ(sasl_listmech(c, nullptr, ",", ",", ",", &text, nullptr, nullptr), MECHKIT_OK);
        EXPECT_EQ(std::string(text).find(",EXTERNAL,"), std::string::npos) << text;
    }
    const char *out = nullptr;
    unsigned outlen = 0;
    EXPECT_EQ(sasl_client_start(client, "EXTERNAL", nullptr, &out, &outlen, nullptr),
              MECHKIT_NO_MECHANISM);
    sasl_dispose(&client);
    // Asking for alice fails as well, although she was proven earlier on this connection: once the
    // property is empty, the old identity must not be used.
    for (const char *authz : {"", "alice"}) {
        EXPECT_EQ(server_first("EXTERNAL", authz), MECHKIT_NO_MECHANISM) << authz;
        const void *user = nullptr;
        EXPECT_EQ(sasl_getprop(server, MECHKIT_PROP_USER, &user), MECHKIT_UNFINISHED) << authz;
    }
    // The whole exchange with an empty identity stops at the client, so its code is the one
    // checked, and no user name may come out.
    o = run("EXTERNAL", "", "", "");
    EXPECT_EQ(o.client, MECHKIT_NO_MECHANISM);
    EXPECT_EQ(o.user, "");
}

TEST_F(Mechanisms, MissingClientCallbacksBecomeInteractions) {
    set("alice", "pw");
    mechkit_conn *client = nullptr;
    // list(false) passes only the end marker, so neither the name nor the password can come from a
    // callback.
    ASSERT_EQ(
        sasl_client_new("imap", "host.example", nullptr, nullptr, who.list(false), 0, &client),
        MECHKIT_OK);
    const char *out = nullptr, *mech = nullptr;
    unsigned outlen = 0;
    // Prompts never make EXTERNAL usable without an outside identity.
    mechkit_interact *none = nullptr;
    // The result is MECHKIT_NO_MECHANISM and not MECHKIT_INTERACT: no prompt could supply what is
    // missing, because an outside identity is not something the user can type.
    EXPECT_EQ(sasl_client_start(client, "EXTERNAL", &none, &out, &outlen, &mech),
              MECHKIT_NO_MECHANISM);
    // Without a place for prompts the mechanism is not usable.
    EXPECT_EQ(sasl_client_start(client, "PLAIN", nullptr, &out, &outlen, &mech),
              MECHKIT_NO_MECHANISM);
    mechkit_interact *prompts = nullptr;
    // The first of two calls. It sends nothing yet but hands back the list of open questions,
    // which the caller fills in before calling again with the same pointer.
    ASSERT_EQ(sasl_client_start(client, "PLAIN", &prompts, &out, &outlen, &mech), MECHKIT_INTERACT);
    ASSERT_NE(prompts, nullptr);
    std::vector<unsigned long> ids;
    // The list has no count and ends at the record with the end id. Both result and len must be
    // filled, and the string literals used here outlive the second call.
    for (mechkit_interact *p = prompts; p->id != MECHKIT_CB_END; ++p) {
        ids.push_back(p->id);
        EXPECT_NE(p->prompt, nullptr);
        p->result = p->id == MECHKIT_CB_AUTH_NAME ? "alice" : "pw";
        p->len = p->id == MECHKIT_CB_AUTH_NAME ? 5 : 2;
    }
    // Comparing vectors checks the order too, and that no question is asked twice.
    EXPECT_EQ(ids, (std::vector<unsigned long>{MECHKIT_CB_AUTH_NAME, MECHKIT_CB_PASSWORD}));
    // Repeating the call with the answers filled in produces the message. The prompt pointer is
    // then null again, so a caller that loops while prompts are set will stop.
    ASSERT_EQ(sasl_client_start(client, "PLAIN", &prompts, &out, &outlen, &mech), MECHKIT_OK);
    EXPECT_EQ(prompts, nullptr);
    const char *sout = nullptr;
    unsigned soutlen = 0;
    // Copied out of the library's buffer, so that the message does not depend on the client
    // connection any more.
    std::string msg(out, outlen);
    EXPECT_EQ(sasl_server_start(server, "PLAIN", msg.data(), static_cast<unsigned>(msg.size()),
                                &sout, &soutlen),
              MECHKIT_OK);
    // An unanswered prompt is refused, not sent as nothing.
    ASSERT_EQ(sasl_client_start(client, "PLAIN", &prompts, &out, &outlen, &mech), MECHKIT_INTERACT);
    // The prompts go back untouched, with no result filled in. Sending an empty password instead
    // would turn a caller's mistake into a failed login.
    EXPECT_EQ(sasl_client_start(client, "PLAIN", &prompts, &out, &outlen, &mech),
              MECHKIT_BAD_ARGUMENT);
    sasl_dispose(&client);
}

// Published examples: RFC 2195 (CRAM-MD5), RFC 5802 (SCRAM-SHA-1) and
// RFC 7677 (SCRAM-SHA-256).
TEST(MechanismVectors, PublishedExamples) {
    EXPECT_EQ(mku_b64_encode(mku_hmac(EVP_md5(), "tanstaaftanstaaf",
                                      "<1896.697170952@postoffice.reston.mci.net>")),
              mku_b64_encode(std::string("\xb9\x13\xa6\x02\xc7\xed\xa7\xa4\x95\xb4\xe6\xe7"
                                         "\x33\x4d\x38\x90",
                                         16)));
    struct Case {
        const EVP_MD *md;
        const char *salt, *cnonce, *snonce, *proof, *verifier;
    } cases[] = {
        {EVP_sha1(), "QSXCR+Q6sek8bf92", "fyko+d2lbbFgONRv9qkxdawL",
         "fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j",
         "v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=", "rmF9pqV8S7suAoZWja4dJRkFsKQ="},
        {EVP_sha256(), "W22ZaJ0SNY7soEsUEjb6gQ==", "rOprNGfwEbeRWgbNEkqO",
         "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0",
         "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
         "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
    };
    for (const auto &c : cases) {
        std::string salt;
        ASSERT_TRUE(mku_b64_decode(c.salt, salt));
        mku_scram_keys keys;
        ASSERT_TRUE(mku_scram_derive(c.md, "pencil", salt, 4096, keys));
        std::string auth = std::string("n=user,r=") + c.cnonce + ",r=" + c.snonce + ",s=" + c.salt +
                           ",i=4096,c=biws,r=" + c.snonce;
        std::string sig = mku_hmac(c.md, keys.stored_key, auth), proof = keys.client_key;
        for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ sig[i]);
        EXPECT_EQ(mku_b64_encode(proof), c.proof);
        EXPECT_EQ(mku_b64_encode(mku_hmac(c.md, keys.server_key, auth)), c.verifier);
    }
    // Strict base64.
    std::string out;
    for (const char *bad : {"abc", "ab=c", "a===", "ab c", "ab\nc==", "====", "Zg=\0"})
        EXPECT_FALSE(mku_b64_decode(bad, out)) << bad;
    EXPECT_TRUE(mku_b64_decode("Zm9vYg==", out));
    EXPECT_EQ(out, "foob");
}

// RFC 4013's examples and the profile's refusals, stored and in an exchange.
TEST(MechanismUtilities, SaslprepMapsNormalisesAndRefuses) {
    struct Case {
        std::string in;
        const char *stored, *exchange;  // prepared, or null when refused
    } cases[] = {
        {"user pass~", "user pass~", "user pass~"},
        {"I\xc2\xadX", "IX", "IX"},    // soft hyphen maps to nothing
        {"\xc2\xaa", "a", "a"},        // NFKC
        {"\xe2\x85\xa8", "IX", "IX"},  // roman numeral nine
        {"a\xe2\x80\x80"
         "b",
         "a b", "a b"},                                 // non-ASCII space
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},  // already prepared
        {"\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",
         "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c",
         "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c"},
        {"\x07", nullptr, nullptr},  // control character
        {"tab\there", nullptr, nullptr},
        {"del\x7f", nullptr, nullptr},
        {"\xd8\xa7"
         "1",
         nullptr, nullptr},              // RAL then L-less digit at the end
        {"\xc2\xad", nullptr, nullptr},  // prepares to nothing
        {"", nullptr, nullptr},
        {std::string("a\0b", 3), nullptr, nullptr},
        {"caf\xe9", nullptr, nullptr},           // Latin-1, not UTF-8
        {"\xc0\xaf", nullptr, nullptr},          // overlong
        {"\xed\xa0\x80", nullptr, nullptr},      // a surrogate
        {"\xe0\xa0", nullptr, nullptr},          // cut short
        {"\xf3\xa0\x80\x81", nullptr, nullptr},  // language tag, prohibited
        {"x\xc8\xa1", nullptr, "x\xc8\xa1"},     // U+0221: unassigned in Unicode 3.2
    };
    for (const auto &c : cases) {
        for (bool stored : {true, false}) {
            const char *want = stored ? c.stored : c.exchange;
            std::string out = "stale";
            const char *why = nullptr;
            bool ok = mku_saslprep(c.in, stored, out, &why);
            EXPECT_EQ(ok, want != nullptr) << testing::PrintToString(c.in) << " stored " << stored;
            if (want) {
                EXPECT_EQ(out, want) << testing::PrintToString(c.in);
                EXPECT_EQ(why, nullptr);
            } else {
                EXPECT_EQ(out, "");
                EXPECT_NE(why, nullptr);
            }
        }
    }
}

TEST_F(Mechanisms, CramMd5ClientAnswersThePublishedChallenge) {
    // The callbacks read these fields only when the library asks, so they have to be set before
    // the client starts.
    who.name = "tim";
    who.password = "tanstaaftanstaaf";
    mechkit_conn *client = nullptr;
    ASSERT_EQ(sasl_client_new("imap", "h", nullptr, nullptr, who.list(), 0, &client), MECHKIT_OK);
    const char *out = nullptr;
    unsigned outlen = 0;
    // The server speaks first in CRAM-MD5, so the start has no challenge to answer yet and can
    // only return MECHKIT_CONTINUE.
    ASSERT_EQ(sasl_client_start(client, "CRAM-MD5", nullptr, &out, &outlen, nullptr),
              MECHKIT_CONTINUE);
    // The challenge goes straight into the client, with no server involved. A real server makes a
    // new one each time, so its answer could not be compared with a fixed text.
    std::string challenge = "<1896.697170952@postoffice.reston.mci.net>";
    ASSERT_EQ(sasl_client_step(client, challenge.data(), static_cast<unsigned>(challenge.size()),
                               nullptr, &out, &outlen),
              MECHKIT_OK);
    // The answer is the name, one space and the 16-byte digest as 32 lower-case hex digits.
    EXPECT_EQ(std::string(out, outlen), "tim b913a602c7eda7a495b4e6e7334d3890");
    sasl_dispose(&client);
}

TEST_F(Mechanisms, CramMd5ServerRefusesMalformedResponses) {
    set("tim", "tanstaaftanstaaf");
    // Thirty-two hex digits have the right form, so each row below breaks one other thing: 31
    // digits, 33 digits, no name, a "g" among the digits, or a name that is too long.
    const std::string digest(32, 'a');
    const std::string cases[] = {
        "",
        "tim",
        "tim " + digest.substr(1),
        "tim " + digest + "a",
        " " + digest,
        "tim " + std::string(31, 'a') + "g",
        std::string(2000, 'x') + " " + digest,
    };
    for (const auto &c : cases) {
        const char *sout = nullptr;
        unsigned soutlen = 0;
        // A refused answer ends the exchange, so each row needs a fresh start and gets a fresh
        // challenge.
        ASSERT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &sout, &soutlen),
                  MECHKIT_CONTINUE);
        EXPECT_EQ(std::string(sout, 1), "<");
        EXPECT_EQ(
            sasl_server_step(server, c.data(), static_cast<unsigned>(c.size()), &sout, &soutlen),
            MECHKIT_PROTOCOL_ERROR)
            << c;
    }
    // A well-formed answer computed for another challenge.
    const char *sout = nullptr;
    unsigned soutlen = 0;
    ASSERT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &sout, &soutlen), MECHKIT_CONTINUE);
    // This is the right answer for the right name and password, but to the published challenge and
    // not to the one just sent. The form is correct, so the code is MECHKIT_REJECTED. Accepting it
    // would let an old answer be used again.
    std::string r = "tim b913a602c7eda7a495b4e6e7334d3890";
    EXPECT_EQ(sasl_server_step(server, r.data(), static_cast<unsigned>(r.size()), &sout, &soutlen),
              MECHKIT_REJECTED);
    // The server speaks first: an initial response is a protocol error.
    EXPECT_EQ(server_first("CRAM-MD5", r), MECHKIT_PROTOCOL_ERROR);
}

// Hex is case-blind: RFC 2195 writes the digest in lower case, some clients
// send upper case. A digest one digit off is a wrong password in either.
TEST_F(Mechanisms, CramMd5DigestInEitherCase) {
    set("tim", "tanstaaftanstaaf");
    // Writes two lower-case digits per byte, so 0xb9 becomes "b9". The loop variable must be
    // unsigned: a negative char shifted right would index before the digit table.
    auto hex = [](const std::string &bytes) {
        const char *digits = "0123456789abcdef";
        std::string out;
        for (unsigned char b : bytes) out += {digits[b >> 4], digits[b & 15]};
        return out;
    };
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas in the table must not capture anything. They
        // take the digest by value and may change their copy.
        std::string (*shape)(std::string lower_hex);
        int code;
    } cases[] = {
        {"lower case", [](std::string d) { return d; }, MECHKIT_OK},
        {"upper case",
         [](std::string d) {
             // toupper is defined only for unsigned char values and EOF, hence the inner cast.
             for (char &c : d) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
             return d;
         },
         MECHKIT_OK},
        {"mixed case",
         [](std::string d) {
             for (size_t i = 0; i < d.size(); i += 2)
                 d[i] = static_cast<char>(toupper(static_cast<unsigned char>(d[i])));
             return d;
         },
         MECHKIT_OK},
        {"lower case, last digit off",
         [](std::string d) { return d.back() = d.back() == '0' ? '1' : '0', d; }, MECHKIT_REJECTED},
        {"upper case, first digit off",
         [](std::string d) {
             for (char &c : d) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
             // The replacement is always a different digit that is still valid hex, so the answer
             // stays well formed and fails as a wrong password. After the assignment the comma
             // operator returns the changed string.
             return d[0] = d[0] == '0' ? '1' : '0', d;
         },
         MECHKIT_REJECTED},
    };
    for (const Case &c : cases) {
        const char *sout = nullptr;
        unsigned soutlen = 0;
        ASSERT_EQ(sasl_server_start(server, "CRAM-MD5", nullptr, 0, &sout, &soutlen),
                  MECHKIT_CONTINUE);
        // The digest has to be computed inside the loop, from the challenge of this very start,
        // and before the next step call writes to sout again.
        const std::string digest =
            hex(mku_hmac(EVP_md5(), "tanstaaftanstaaf", std::string(sout, soutlen)));
        const std::string r = "tim " + c.shape(digest);
        EXPECT_EQ(
            sasl_server_step(server, r.data(), static_cast<unsigned>(r.size()), &sout, &soutlen),
            c.code)
            << c.what << ": " << r;
    }
}

TEST_F(Mechanisms, ScramServerRefusesMalformedClientMessages) {
    set("user", "pencil");
    struct First {
        std::string msg;
        int code;
    } firsts[] = {
        {"n,,n=user,r=abc", MECHKIT_CONTINUE},
        {"y,,n=user,r=abc", MECHKIT_CONTINUE},  // the client could bind, we offer none
        {"n,a=user,n=user,r=abc", MECHKIT_CONTINUE},
        {"n,,n=user,r=abc,x=ext", MECHKIT_CONTINUE},
        {"p=tls-unique,,n=user,r=abc", MECHKIT_PROTOCOL_ERROR},  // channel binding
        {"", MECHKIT_PROTOCOL_ERROR},
        {"n,,", MECHKIT_PROTOCOL_ERROR},
        {"n,,n=user", MECHKIT_PROTOCOL_ERROR},  // truncated
        {"n,,n=user,r=", MECHKIT_PROTOCOL_ERROR},
        {"x,,n=user,r=abc", MECHKIT_PROTOCOL_ERROR},
        {"n,,m=ext,n=user,r=abc", MECHKIT_PROTOCOL_ERROR},
        {"n,,n=us=er,r=abc", MECHKIT_PROTOCOL_ERROR},  // bad escape
        {"n,,n=us\x07"
         "er,r=abc",
         MECHKIT_PROTOCOL_ERROR},                        // prohibited in SASLprep
        {"n,,n=us\xe9r,r=abc", MECHKIT_PROTOCOL_ERROR},  // not UTF-8
        {"n,,n=us\xc3\xa9r,r=abc", MECHKIT_NO_USER},     // prepared, but unknown
        {"n,,n=user,r=a" + std::string(5000, 'b'), MECHKIT_PROTOCOL_ERROR},  // over-long
        {"n,a=root,n=user,r=abc", MECHKIT_REJECTED},
        {"n,,n=nobody,r=abc", MECHKIT_NO_USER},
    };
    for (const auto &f : firsts)
        EXPECT_EQ(server_first("SCRAM-SHA-256", f.msg), f.code) << f.msg.substr(0, 40);

    // Second messages after a good first one; {} stands for the server's nonce.
    auto final_with = [&](const std::string &tmpl, std::string (*bend)(std::string) = nullptr) {
        const char *sout = nullptr;
        unsigned soutlen = 0;
        std::string first = "n,,n=user,r=abc";
        EXPECT_EQ(sasl_server_start(server, "SCRAM-SHA-256", first.data(),
                                    static_cast<unsigned>(first.size()), &sout, &soutlen),
                  MECHKIT_CONTINUE);
        std::string sf(sout, soutlen);
        EXPECT_EQ(sf.substr(0, 5), "r=abc");
        EXPECT_NE(sf.find(",i=4096"), std::string::npos) << sf;
        std::string nonce = sf.substr(2, sf.find(',') - 2), msg = tmpl;
        if (bend) nonce = bend(nonce);
        size_t at = msg.find("{}");
        if (at != std::string::npos) msg.replace(at, 2, nonce);
        return sasl_server_step(server, msg.data(), static_cast<unsigned>(msg.size()), &sout,
                                &soutlen);
    };
    const std::string proof = mku_b64_encode(std::string(32, 'x'));
    struct Final {
        std::string msg;
        int code;
    } finals[] = {
        {"c=biws,r={},p=" + proof, MECHKIT_REJECTED},  // well formed, wrong proof
        {"c=biws,r=abcWRONG,p=" + proof, MECHKIT_PROTOCOL_ERROR},
        {"c=eSws,r={},p=" + proof, MECHKIT_PROTOCOL_ERROR},  // header differs from the first
        {"c=biws,r={},p=***", MECHKIT_PROTOCOL_ERROR},
        {"c=biws,r={},p=" + mku_b64_encode("short"), MECHKIT_PROTOCOL_ERROR},
        {"c=biws,r={}", MECHKIT_PROTOCOL_ERROR},
        {"c=bi!s,r={},p=" + proof, MECHKIT_PROTOCOL_ERROR},
        {"", MECHKIT_PROTOCOL_ERROR},
    };
    for (const auto &f : finals) EXPECT_EQ(final_with(f.msg), f.code) << f.msg;
    // The server's nonce off by one character, anywhere.
    struct Bent {
        const char *what;
        std::string (*bend)(std::string);
    } bent[] = {
        {"last changed", [](std::string n) { return n.back() ^= 1, n; }},
        {"first of the server's part changed", [](std::string n) { return n[3] ^= 1, n; }},
        {"last dropped", [](std::string n) { return n.pop_back(), n; }},
        {"one added", [](std::string n) { return n + "x"; }},
        {"first dropped", [](std::string n) { return n.substr(1); }},
    };
    for (const auto &b : bent)
        EXPECT_EQ(final_with("c=biws,r={},p=" + proof, b.bend), MECHKIT_PROTOCOL_ERROR) << b.what;
    for (const auto &l : app.log) EXPECT_EQ(l.text.find("pencil"), std::string::npos) << l.text;
}

// The client trusts a server only once it has proven the secret: a server
// that changes the nonce, asks for a ruinous iteration count, or signs
// without the key is refused. Each row bends one server message of a real
// exchange with our own server.
TEST_F(Mechanisms, ScramClientRejectsAServerThatCannotProveItself) {
    set("user", "pencil");
    who.name = "user";
    who.password = "pencil";
    struct Case {
        const char *what;
        // Also decides where a row ends: rows that bend the first message stop at the client's
        // reply to it, the others go on to the server's last message.
        bool at_first;  // bends the server-first message, else the server-final one
        // Gets the message and the client's first message or the whole
        // exchange's authentication message.
        std::string (*bend)(const std::string &msg, const std::string &context);
        // The code expected from the client step that receives the bent message.
        int code;
        // Rows that set this leave bend null, so the loop must test count before it calls bend.
        const char *count = nullptr;  // instead of bend: the iteration count offered
    };
    // r=NONCE,s=SALT,i=COUNT with one attribute replaced.
    static auto with = [](const std::string &msg, char attr, const std::string &value) {
        // The lambda is static so that the captureless ones in the table can use it and still
        // convert to function pointers. As an example, "r=N,s=S,i=4096" with 'i' and "0" becomes
        // "r=N,s=S,i=0".
        std::string out;
        size_t at = 0;
        // When no comma is left, the part ends at msg.size() and the next position is one past
        // that, which ends the loop. Taking the smaller value keeps npos out of the arithmetic.
        while (at <= msg.size()) {
            size_t comma = std::min(msg.find(',', at), msg.size());
            std::string part = msg.substr(at, comma - at);
            if (part[0] == attr) part = std::string(1, attr) + "=" + value;
            out += (out.empty() ? "" : ",") + part;
            at = comma + 1;
        }
        return out;
    };
    static auto nonce_of = [](const std::string &msg) { return msg.substr(2, msg.find(',') - 2); };
    const Case cases[] = {
        {"the real exchange", false, [](const std::string &m, const std::string &) { return m; },
         MECHKIT_OK},
        {"a client nonce character changed", true,
         [](const std::string &m, const std::string &) {
             // The first character belongs to the client's own part of the nonce, so the client no
             // longer gets back what it sent.
             std::string n = nonce_of(m);
             n[0] ^= 1;
             return with(m, 'r', n);
         },
         MECHKIT_PROTOCOL_ERROR},
        {"no nonce part of the server's own", true,
         [](const std::string &m, const std::string &cfirst) {
             // Cuts the client's nonce out of its first message and returns it alone: for
             // "n,,n=user,r=abc" the value is "abc". The client must notice that the server added
             // nothing.
             return with(m, 'r', cfirst.substr(cfirst.find(",r=") + 3));
         },
         MECHKIT_PROTOCOL_ERROR},
        {"iteration count at the bound", true, nullptr, MECHKIT_CONTINUE, "1000000"},
        {"iteration count one past the bound", true, nullptr, MECHKIT_PROTOCOL_ERROR, "1000001"},
        {"iteration count at 32 bits", true, nullptr, MECHKIT_PROTOCOL_ERROR, "4294967295"},
        {"iteration count 0", true, nullptr, MECHKIT_PROTOCOL_ERROR, "0"},
        {"signature made with another password's key", false,
         [](const std::string &, const std::string &auth) {
             // The signature has the right length and covers the real authentication message. Only
             // the key is wrong, as it would be for a server that does not know the password.
             mku_scram_keys keys;
             EXPECT_TRUE(mku_scram_derive(EVP_sha256(), "pencil2", "salt", 4096, keys));
             return "v=" + mku_b64_encode(mku_hmac(EVP_sha256(), keys.server_key, auth));
         },
         MECHKIT_REJECTED},
        {"one bit of the signature flipped", false,
         [](const std::string &m, const std::string &) {
             std::string sig;
             EXPECT_TRUE(mku_b64_decode(m.substr(2), sig));
             // The bit is flipped in the decoded bytes and not in the text, so the result is still
             // valid base64 and must fail on its value.
             sig.back() ^= 1;
             return "v=" + mku_b64_encode(sig);
         },
         MECHKIT_REJECTED},
        {"signature cut short", false,
         [](const std::string &m, const std::string &) {
             std::string sig;
             EXPECT_TRUE(mku_b64_decode(m.substr(2), sig));
             // These are 16 correct bytes out of 32. A comparison over only the bytes received
             // would accept them.
             return "v=" + mku_b64_encode(sig.substr(0, 16));
         },
         MECHKIT_REJECTED},
        {"a server error instead", false,
         [](const std::string &, const std::string &) { return std::string("e=other-error"); },
         MECHKIT_REJECTED},
        {"signature not base64", false,
         [](const std::string &, const std::string &) { return std::string("v=***"); },
         MECHKIT_PROTOCOL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mechkit_conn *client = nullptr;
        ASSERT_EQ(sasl_client_new("imap", "host.example", nullptr, nullptr, who.list(), 0, &client),
                  MECHKIT_OK);
        const char *out = nullptr, *sout = nullptr;
        unsigned outlen = 0, soutlen = 0;
        ASSERT_EQ(sasl_client_start(client, "SCRAM-SHA-256", nullptr, &out, &outlen, nullptr),
                  MECHKIT_CONTINUE);
        // Copied because out is written again by the next client step, while this text is still
        // needed for the authentication message.
        const std::string cfirst(out, outlen);
        ASSERT_EQ(sasl_server_start(server, "SCRAM-SHA-256", cfirst.data(),
                                    static_cast<unsigned>(cfirst.size()), &sout, &soutlen),
                  MECHKIT_CONTINUE);
        std::string sfirst(sout, soutlen);
        // The server has already sent its real message. Only the copy that the client sees is
        // changed.
        if (c.count)
            sfirst = with(sfirst, 'i', c.count);
        else if (c.at_first)
            sfirst = c.bend(sfirst, cfirst);
        int r = sasl_client_step(client, sfirst.data(), static_cast<unsigned>(sfirst.size()),
                                 nullptr, &out, &outlen);
        // The server is left waiting in the middle of its exchange here. The next row's start on
        // the same connection replaces it.
        if (c.at_first) {
            EXPECT_EQ(r, c.code) << sfirst;
            sasl_dispose(&client);
            continue;
        }
        // In the remaining rows the first message went through unchanged, so the client must go on
        // and the server must accept its proof. A refusal later can then come only from the bent
        // last message.
        ASSERT_EQ(r, MECHKIT_CONTINUE);
        const std::string cfinal(out, outlen);
        ASSERT_EQ(sasl_server_step(server, cfinal.data(), static_cast<unsigned>(cfinal.size()),
                                   &sout, &soutlen),
                  MECHKIT_OK);
        // Rebuilds what both sides signed: substr(3) drops the three header characters, so
        // "n,,n=user,r=abc" gives "n=user,r=abc", and the client's last message is cut before
        // ",p=".
        const std::string auth =
            cfirst.substr(3) + "," + sfirst + "," + cfinal.substr(0, cfinal.rfind(",p="));
        const std::string sfinal = c.bend(std::string(sout, soutlen), auth);
        EXPECT_EQ(sasl_client_step(client, sfinal.data(), static_cast<unsigned>(sfinal.size()),
                                   nullptr, &out, &outlen),
                  c.code)
            << sfinal;
        sasl_dispose(&client);
    }
}

// What sasl_setpass leaves in the file for each flag, and what can then log in.
TEST_F(Mechanisms, SetpassFlagsDecideWhichMechanismsWork) {
    auto works = [&](const char *user, const char *pass) {
        std::set<std::string> ok;
        for (const char *mech : PASSWORD_MECHS)
            if (run(mech, user, pass).server == MECHKIT_OK) ok.insert(mech);
        return ok;
    };
    const std::set<std::string> all(std::begin(PASSWORD_MECHS), std::end(PASSWORD_MECHS));
    const std::set<std::string> scram_only = {"SCRAM-SHA-1", "SCRAM-SHA-256"};
    set("bob", "first", MECHKIT_PASS_CREATE);
    EXPECT_EQ(works("bob", "first"), all);
    std::set<std::string> keys;
    for (const auto &r : mktest::raw_records(app.credvault_path)) keys.insert(r.first);
    EXPECT_EQ(keys, (std::set<std::string>{mktest::key_of("bob", "lab", "userPassword"),
                                           mktest::key_of("bob", "lab", "mechkitSCRAM-SHA-1"),
                                           mktest::key_of("bob", "lab", "mechkitSCRAM-SHA-256")}));
    // The SCRAM records hold no password.
    for (const auto &r : mktest::raw_records(app.credvault_path))
        if (r.first.find("SCRAM") != std::string::npos) {
            EXPECT_EQ(r.second.find("first"), std::string::npos);
            EXPECT_EQ(r.second.find("$4096:"),
                      r.first.find("SHA-1") != std::string::npos ? 11u : 13u)
                << r.second;
        }

    // Creating an existing user fails and changes nothing.
    auto before = mktest::raw_records(app.credvault_path);
    EXPECT_EQ(sasl_setpass(server, "bob", "other", 5, nullptr, 0, MECHKIT_PASS_CREATE),
              MECHKIT_USER_EXISTS);
    EXPECT_NE(std::string(sasl_errdetail(server)).find("already exists"), std::string::npos);
    EXPECT_EQ(mktest::raw_records(app.credvault_path), before);

    // No plaintext copy: the old one goes too, SCRAM works with the new password.
    set("bob", "second", MECHKIT_PASS_NO_PLAIN);
    EXPECT_EQ(works("bob", "second"), scram_only);
    EXPECT_TRUE(works("bob", "first").empty());
    // A user with only SCRAM secrets exists too.
    EXPECT_EQ(sasl_setpass(server, "bob", "x", 1, nullptr, 0, MECHKIT_PASS_CREATE),
              MECHKIT_USER_EXISTS);

    // A UTF-8 password works everywhere; SCRAM takes it in its prepared form.
    set("bob", "caf\xc3\xa9");
    EXPECT_EQ(works("bob", "caf\xc3\xa9"), all);
    EXPECT_EQ(works("bob", "cafe\xcc\x81"), scram_only);  // the decomposed form prepares alike
    // One SCRAM cannot prepare is refused whole: no plain copy without the secrets,
    // and the old password keeps working.
    for (unsigned flags : {0u, unsigned(MECHKIT_PASS_NO_PLAIN)}) {
        EXPECT_EQ(sasl_setpass(server, "bob", "tab\there", 8, nullptr, 0, flags),
                  MECHKIT_BAD_ARGUMENT);
        EXPECT_NE(std::string(sasl_errdetail(server)).find("prohibited"), std::string::npos)
            << sasl_errdetail(server);
        EXPECT_EQ(works("bob", "caf\xc3\xa9"), all);
        EXPECT_TRUE(works("bob", "tab\there").empty());
    }

    // Disabling removes every secret.
    set("bob", "third");
    set("bob", "", MECHKIT_PASS_DISABLE);
    EXPECT_TRUE(mktest::raw_records(app.credvault_path).empty());
    EXPECT_TRUE(works("bob", "third").empty());
    EXPECT_EQ(sasl_setpass(server, "bob", nullptr, 0, nullptr, 0, MECHKIT_PASS_DISABLE),
              MECHKIT_NO_USER);
}

TEST_F(Mechanisms, IterationCountFromTheOption) {
    // The library is already running at this point, so the test relies on the option being looked
    // up when a password is set and not only at the start.
    app.options.push_back({"scram_iteration_count", "8192"});
    set("carol", "pw");
    app.options[0].second = "12";  // too few: the default instead, with a warning
    app.log_level = "5";
    set("dave", "pw");
    std::string carol, dave;
    for (const auto &r : mktest::raw_records(app.credvault_path)) {
        if (r.first == mktest::key_of("carol", "lab", "mechkitSCRAM-SHA-256")) carol = r.second;
        if (r.first == mktest::key_of("dave", "lab", "mechkitSCRAM-SHA-256")) dave = r.second;
    }
    // Nineteen characters cover the 13 of the name and the 6 of "$8192:". If a record was not
    // found, its string is empty and the comparison fails.
    EXPECT_EQ(carol.substr(0, 19), "SCRAM-SHA-256$8192:");
    EXPECT_EQ(dave.substr(0, 19), "SCRAM-SHA-256$4096:");
    EXPECT_TRUE(app.logged("scram_iteration_count 12 is outside", MECHKIT_LOG_WARNING));
    // The option now says 12, yet carol's login works: the exchange takes the count from her
    // record and not from the current setting.
    EXPECT_EQ(run("SCRAM-SHA-256", "carol", "pw").server, MECHKIT_OK);
}

class SetpassRestore : public Mechanisms {
  protected:
    // A second directory that holds only the chosen plug-ins. The mechanisms LOGIN and CRAM-MD5
    // are not copied, so tests on this fixture use PLAIN and SCRAM.
    testkit::TempDir pdir{"mkr"};
    void SetUp() override {
        // The failing plug-in loads after the SCRAM one, so it fails after
        // SCRAM has written.
        for (const char *p : {"credvault", "plain", "scram"})
            testkit::write_file(pdir.file(std::string("mechkit-") + p + ".so"),
                                testkit::read_file(testkit::build_path("MECHKIT_TEST_PLUGIN_DIR") +
                                                   "/mechkit-" + p + ".so"),
                                0755);
        testkit::write_file(pdir.file("mechkit-zz-failset.so"),
                            testkit::read_file(testkit::build_path("MECHKIT_FAILSET_LIB")), 0755);
        // The base class starts the library on the full plug-in directory, so it is shut down and
        // started again below with the path changed. The credvault path set by the base class
        // stays in use, and the plug-in files must all be in place before the second start.
        Mechanisms::SetUp();
        sasl_dispose(&server);
        sasl_done();
        app.plugin_path = pdir.path;
        ASSERT_EQ(sasl_server_init(app.list(), "t"), MECHKIT_OK);
        ASSERT_EQ(sasl_client_init(app.list()), MECHKIT_OK);
        ASSERT_EQ(
            sasl_server_new("imap", "host.example", "lab", nullptr, nullptr, nullptr, 0, &server),
            MECHKIT_OK);
    }
};

TEST_F(SetpassRestore, AFailurePartWayLeavesTheSecretsAsTheyWere) {
    // A user with secrets, and one without any.
    set("alice", "old");
    // Keeps the full contents of the records. The later comparisons therefore demand the same
    // bytes back, including the SCRAM secrets.
    auto before = mktest::raw_records(app.credvault_path);
    ASSERT_EQ(before.size(), 4u);  // plain, two SCRAM, the fixture's
    // Both ways of changing a password have something to undo: with flags 0 the secrets are
    // overwritten, and with MECHKIT_PASS_NO_PLAIN the plain copy is also due to be removed.
    for (unsigned flags : {0u, unsigned(MECHKIT_PASS_NO_PLAIN)}) {
        EXPECT_EQ(sasl_setpass(server, "alice", "fail-me", 7, nullptr, 0, flags),
                  MECHKIT_UNAVAILABLE);
        // The caller must see the reason for the failure itself. Putting the old secrets back must
        // not replace that text.
        EXPECT_STREQ(sasl_errdetail(server), "FAILSET: failing on purpose");
        EXPECT_EQ(mktest::raw_records(app.credvault_path), before) << flags;
    }
    // For a new user, restoring means removing: no record of newbie may remain, or the name would
    // count as taken the next time.
    EXPECT_EQ(sasl_setpass(server, "newbie", "fail-me", 7, nullptr, 0, MECHKIT_PASS_CREATE),
              MECHKIT_UNAVAILABLE);
    EXPECT_EQ(mktest::raw_records(app.credvault_path), before);
    // Equal records are not the whole point, so real logins confirm it: the old password still
    // works through both kinds of secret, and the failed one does not.
    EXPECT_EQ(run("SCRAM-SHA-256", "alice", "old").server, MECHKIT_OK);
    EXPECT_EQ(run("PLAIN", "alice", "old").server, MECHKIT_OK);
    EXPECT_EQ(run("SCRAM-SHA-256", "alice", "fail-me").server, MECHKIT_REJECTED);
}

}  // namespace
