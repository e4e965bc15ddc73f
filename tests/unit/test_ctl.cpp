// The control socket's requests as its process reads them: whole, waiting
// for more, or refused; and the commands' answers to bad ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl.h"

namespace {

std::string counted(const std::string &s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

std::string request(const std::vector<std::string> &words) {
    std::string out(1, static_cast<char>(words.size()));
    for (const std::string &w : words) out += counted(w);
    return out;
}

int parse(const std::string &bytes, ctl_request *r) {
    return ctl_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), r);
}

}  // namespace

TEST(Ctl, ParsesWholeRequestsWaitsForPartsAndRefusesTheRest) {
    const std::string flush = request({"flush", "alice", "", "imap"});
    struct Case {
        std::string bytes;
        int want;
    } const cases[] = {
        {"", 0},
        {flush.substr(0, 1), 0},
        {flush.substr(0, flush.size() - 1), 0},
        {flush, 1},
        {request({"stats"}), 1},
        {request({std::string(256, 'u')}), 1},
        {std::string(1, '\0'), -1},                          // no word
        {request({"a", "b", "c", "d", "e"}), -1},            // more than four
        {request({std::string(257, 'u')}), -1},              // a word too long
        {request({"flush", std::string("al\0ce", 5)}), -1},  // a NUL byte
        {request({"stats"}) + "x", -1},                      // bytes after the last word
    };
    for (const Case &c : cases) {
        ctl_request r;
        EXPECT_EQ(parse(c.bytes, &r), c.want) << c.bytes.size();
    }
    ctl_request r;
    ASSERT_EQ(parse(flush, &r), 1);
    ASSERT_EQ(r.argc, 4);
    EXPECT_EQ(r.argv[1], "alice");
    EXPECT_EQ(r.argv[2], "");
    EXPECT_EQ(r.argv[3], "imap");
}

TEST(Ctl, BadCommandsAreRefusedByName) {
    struct Case {
        std::vector<std::string> words;
        std::string reply;
    } const cases[] = {
        {{"reload"}, "NO unknown command: reload\n"},
        {{"bad\nline"}, "NO unknown command: bad\\x0aline\n"},
        {{"stats", "x"}, "NO wrong number of arguments for stats\n"},
        {{"flush"}, "NO wrong number of arguments for flush\n"},
        {{"flush", ""}, "NO empty user name\n"},
        {{"flush-all", "alice"}, "NO wrong number of arguments for flush-all\n"},
    };
    for (const Case &c : cases) {
        ctl_request r;
        std::string bytes = request(c.words);
        ASSERT_EQ(parse(bytes, &r), 1);
        EXPECT_EQ(ctl_answer(r), c.reply);
    }
}
