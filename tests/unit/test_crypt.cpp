/*
 * Checks password hashing against known results, then the parts it rests on: the parsing of SHA
 * settings, the 64-character alphabet and the making of salts. The setting text picks the scheme:
 * "$1$", "$5$" and "$6$" have their own, anything else is DES with its first two characters as
 * salt. A result starts with the setting as it was understood, so a hash can serve as the setting
 * when a password is verified. Most tests go through hash(), which turns the allocated result into
 * a std::string.
 */
#include "support/crypt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string hash(const std::string &key, const char *setting, bool cleanup = false)
{
    // The result belongs to the caller, so it is copied and freed here and the tests can compare
    // temporaries.
    char *h = password_hash(key.c_str(), setting, cleanup);
    std::string s = h;
    free(h);
    return s;
}

const std::string long_key(100, 'x');

// Values of the distribution's libcrypt (and openssl passwd for the rounds below 1000).
TEST(PasswordHash, KnownHashes)
{
    // The expected texts show the setting as normalised: "rounds=10" comes back as "rounds=1000"
    // with the same hash as a plain 1000, and a "$1$" salt stops at 8 characters. A trailing '$'
    // after the salt changes nothing.
    struct {
        std::string key;
        const char *setting;
        const char *expected;
    } cases[] = {
        {"", "ab", "abmF1QH4PEr.E"},
        {"a", "ab", "abxxB7HlIeckU"},
        {"password", "ab", "abJnggxhB/yWI"},
        {"12345678", "zz", "zzRtj6pNdfpLE"},
        {"123456789", "zz", "zzRtj6pNdfpLE"},  // DES: only the first 8 characters count
        {long_key, "./", "./jft5DtbqH.6"},
        {"\xc3\xa9t\xc3\xa9", "Ab", "AbwX0j5WfzAD2"},
        {"password", "$1$", "$1$$I2o9Z7NcvQAKp7wyCTlia0"},
        {"password", "$1$saltsalt", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
        {"password", "$1$saltsalt$", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
        {"password", "$1$saltsaltXY$", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},  // ten: the first 8
        {"", "$1$abc$", "$1$abc$Or2rbeUYTvt12aiVzMuS/."},
        {long_key, "$1$12345678", "$1$12345678$/5NxtAT.Xg3Y9ShvNINWT1"},
        {"password", "$5$saltstring", "$5$saltstring$OH4IDuTlsuTYPdED1gsuiRMyTAwNlRWyA6Xr3I4/dQ5"},
        {"password", "$5$rounds=1000$salt$", "$5$rounds=1000$salt$p.wiWs2zrZ7irikO2AL64QDIJo00A3KDq2xWHpLJGgB"},
        {"password", "$5$rounds=10$salt$", "$5$rounds=1000$salt$p.wiWs2zrZ7irikO2AL64QDIJo00A3KDq2xWHpLJGgB"},
        {"password", "$5$rounds=5000$salt", "$5$rounds=5000$salt$Gcm6FsVtF/Qa77ZKD.iwsJlCVPY0XSMgLJL0Hnww/c1"},
        {"password", "$6$saltstring",
         "$6$saltstring$adDbXsJjcDlq2662QPgd.tkSOVmnG9Tt3oXl4HR60SusC3AGjirnDenVZp3DGwLwqy6iYKCzannhaX9DR72nN1"},
        {"password", "$6$rounds=1001$salt",
         "$6$rounds=1001$salt$n6DJmz8FxlfxKBEMJ9DxIAe.bcNVCeyZerdq9vk6/lDBPEvfwJsWWqwYsLx3.AGTBe8FaRXiyKdmrh/ZQtp.t0"},
        {"", "$6$",
         "$6$$/chiBau24cE26QQVW3IfIe68Xu5.JQ4E8Ie7lcRLwqxO5cxGuBhqF2HmTL.zWJ9zjChg3yJYFXeGBQ2y3Ba1d1"},
        {long_key, "$6$1234567890123456",
         "$6$1234567890123456$X0lsIpGuVzR/Yut3gmYBKHPq1z913HFTa.JUvOz00dTfFSp2MRnsM//aKlfPuHYXd0JAaGuMV39mBdK/Jc6Sg/"},
    };
    for (auto &c : cases)
        EXPECT_EQ(hash(c.key, c.setting), c.expected) << "key '" << c.key << "' setting " << c.setting;
}

TEST(PasswordHash, SettingTextsOfTheSchemes)
{
    // No rounds field: the salt runs to the next '$'.
    EXPECT_EQ(hash("k", "$5$rounds=x$salt").substr(0, 12), "$5$rounds=x$");
    EXPECT_EQ(hash("k", "$5$salt").substr(0, 8), "$5$salt$");
    // Rounds that were given stay in the result even when they equal the default of 5000.
    EXPECT_EQ(hash("k", "$6$rounds=5000$salt$").substr(0, 20), "$6$rounds=5000$salt$");
    // A rounds text without its '$' is salt (cut to 16 characters).
    EXPECT_EQ(hash("k", "$5$rounds=1000").substr(0, 15), "$5$rounds=1000$");
    // The left one has the salt "rounds=1000" and 5000 rounds, the right one an empty salt and
    // 1000 rounds.
    EXPECT_NE(hash("k", "$5$rounds=1000"), hash("k", "$5$rounds=1000$"));
    // Longer keys differ where DES cuts them.
    EXPECT_NE(hash("12345678", "$1$aa"), hash("123456789", "$1$aa"));
    EXPECT_NE(hash("12345678", "$5$aa"), hash("123456789", "$5$aa"));
    // Anything else is DES.
    EXPECT_EQ(hash("k", "$2$xx").size(), 13u);
}

TEST(PasswordHash, DesSaltCharacters)
{
    // One character stands for itself twice; the result verifies against itself.
    std::string one = hash("secret", "a");
    EXPECT_EQ(one, hash("secret", "aa"));
    // The whole hash goes in as the setting; DES takes its salt from the first two characters and
    // ignores the rest.
    EXPECT_EQ(hash("secret", one.c_str()), one);
    EXPECT_EQ(hash("secret", ""), hash("secret", ".."));
    // Outside the alphabet counts as 0, the characters stay in front.
    std::string bang = hash("secret", "!!");
    EXPECT_EQ(bang.substr(0, 2), "!!");
    EXPECT_EQ(bang.substr(2), hash("secret", "..").substr(2));
    EXPECT_EQ(bang.size(), 13u);
}

TEST(PasswordHash, CleanupRebuildsTables)
{
    std::string first = hash("pw", "xy", true);
    EXPECT_EQ(hash("pw", "xy", true), first);
    // This call follows one with cleanup set, so it must give the same hash whatever that one left
    // behind.
    EXPECT_EQ(hash("pw", "xy", false), first);
    des_tables_release();
    EXPECT_EQ(hash("pw", "xy"), first);
}

TEST(ShaCryptSetting, Rounds)
{
    // Rounds count as given only when digits alone stand between "rounds=" and the next '$';
    // otherwise the text is salt and 5000 applies. Given values are clamped to 1000 through
    // 999999999. The row of twenty nines does not fit 64 bits and must still end at the upper
    // limit, not at a wrapped number.
    struct {
        const char *setting;
        bool given;
        uint32_t rounds;
        const char *salt;
    } cases[] = {
        {"$5$rounds=0$s", true, 1000, "s"},
        {"$5$rounds=999$s", true, 1000, "s"},
        {"$5$rounds=1000$s", true, 1000, "s"},
        {"$5$rounds=1001$s", true, 1001, "s"},
        {"$6$rounds=999999999$s", true, 999999999, "s"},
        {"$6$rounds=1000000000$s", true, 999999999, "s"},
        {"$6$rounds=99999999999999999999$s", true, 999999999, "s"},
        {"$5$rounds=x$s", false, 5000, "rounds=x"},
        {"$5$rounds=1000", false, 5000, "rounds=1000"},
        {"$5$rounds=12ab$s", false, 5000, "rounds=12ab"},
        {"$5$rounds=-1$s", false, 5000, "rounds=-1"},
        {"$5$rounds=$s", false, 5000, "rounds="},
        {"$5$s", false, 5000, "s"},
    };
    for (auto &c : cases) {
        sha_crypt_setting s;
        parse_sha_crypt_setting(c.setting, &s);
        EXPECT_EQ(s.rounds_given, c.given) << c.setting;
        EXPECT_EQ(s.rounds, c.rounds) << c.setting;
        // The salt is taken by its length, since in the setting it may be followed by '$' rather
        // than a NUL.
        EXPECT_EQ(std::string(s.salt, s.salt_length), c.salt) << c.setting;
    }
}

TEST(ShaCryptSetting, SaltLengths)
{
    const std::string twenty = "abcdefghijklmnopqrst";
    for (size_t n : {0, 8, 10, 16, 20}) {
        std::string setting = "$6$" + twenty.substr(0, n);
        sha_crypt_setting s;
        parse_sha_crypt_setting(setting.c_str(), &s);
        EXPECT_EQ(std::string(s.salt, s.salt_length), twenty.substr(0, n < 16 ? n : 16)) << n;
        std::string h = hash("k", setting.c_str());
        // The prefix, the salt of at most 16 characters, a '$' and 86 characters for 64 bytes at
        // six bits each. A salt of 10 gives 3 + 10 + 1 + 86 = 100.
        EXPECT_EQ(h.size(), 3 + (n < 16 ? n : 16) + 1 + 86) << h;
    }
    // The longest result: the buffer must hold every character of it.
    std::string h = hash("k", "$6$rounds=1000$1234567890123456789$");
    EXPECT_EQ(h.substr(0, 32), "$6$rounds=1000$1234567890123456$");
    // "$6$" and "rounds=1000$" make 15, so the total is 118. The input salt has 19 characters, of
    // which 16 remain.
    EXPECT_EQ(h.size(), 15 + 16 + 1 + 86u);
}

TEST(CryptAlphabet, Helpers)
{
    // The order is '.', '/', digits from 2, capitals from 12 and small letters from 38. Only the
    // low six bits count, so 64 is '.' again.
    EXPECT_EQ(crypt_char(0), '.');
    EXPECT_EQ(crypt_char(1), '/');
    EXPECT_EQ(crypt_char(2), '0');
    EXPECT_EQ(crypt_char(12), 'A');
    EXPECT_EQ(crypt_char(38), 'a');
    EXPECT_EQ(crypt_char(63), 'z');
    EXPECT_EQ(crypt_char(64), '.');
    for (unsigned v = 0; v < 64; v++)
        EXPECT_EQ(crypt_char_value(crypt_char(v)), v);
    EXPECT_EQ(crypt_char_value('!'), 0u);
    EXPECT_EQ(crypt_char_value('$'), 0u);
    char buf[8] = {};
    // The lowest six bits come out first: 1, 2, 3 give "/01". The answer points just past the last
    // character, which lets calls be chained.
    EXPECT_EQ(crypt_chars_of(buf, 1 | 2 << 6 | 3 << 12, 3), buf + 3);
    EXPECT_STREQ(buf, "/01");
    memset(buf, 0, sizeof buf);
    // Here the highest group comes first: 0, 3, 2, 1 give ".10/". The buffer was zeroed again so
    // that a NUL follows the four characters.
    EXPECT_EQ(crypt_4chars(buf, 1 | 2 << 6 | 3 << 12), buf + 4);
    EXPECT_STREQ(buf, ".10/");
}

TEST(Salts, MakeSaltFor)
{
    // "sha" means sha256, and an unknown name such as "foo" falls back to the "$1$" scheme.
    struct {
        const char *algorithm;
        const char *prefix;
        size_t salt_chars;
    } cases[] = {
        {"sha512", "$6$", 16}, {"sha256", "$5$", 16}, {"sha", "$5$", 16},
        {"md5", "$1$", 8},     {"foo", "$1$", 8},     {"des", "", 2},
    };
    for (auto &c : cases) {
        char buf[salt_buffer_size];
        char *salt = make_salt_for(buf, c.algorithm);
        // make_salt_for answers a pointer into buf where the salt starts, so the text before it is
        // the prefix. For "des" the two pointers are equal.
        EXPECT_EQ(std::string(buf, salt), c.prefix) << c.algorithm;
        EXPECT_EQ(strlen(salt), c.salt_chars) << c.algorithm;
        for (char *p = salt; *p; p++)
            EXPECT_NE(strchr("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", *p), nullptr);
    }
}

TEST(Salts, RandomEachTime)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; i++) {
        // An argument of 8 yields 16 characters, and the NUL makes 17.
        char buf[17];
        random_salt_chars(buf, 8);
        EXPECT_EQ(strlen(buf), 16u);
        seen.insert(buf);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
