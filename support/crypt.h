// crypt(3)-compatible password hashes (MD5-crypt, SHA-crypt, DES crypt) and salts.
#pragma once
#include <cstddef>
#include <cstdint>

// The crypt alphabet: '.', '/', '0'-'9', 'A'-'Z', 'a'-'z'.
char crypt_char(unsigned value);                 // of the low 6 bits
unsigned crypt_char_value(char ch);              // 0 outside the alphabet
char *crypt_chars_of(char *buffer, uint32_t value, int count);  // low 6 bits first; returns the end
char *crypt_4chars(char *buffer, uint32_t value);               // 24 bits, most significant first

// The hash of key under setting, allocated. With cleanup the DES tables are freed after.
char *password_hash(const char *key, const char *setting, bool cleanup);

constexpr size_t md5_crypt_size = 3 + 8 + 1 + 22 + 1;
constexpr size_t des_crypt_size = 14;
void md5_crypt(char out[md5_crypt_size], const char *key, const char *setting);
char *sha_crypt(const char *key, const char *setting);
struct des_tables;
void des_crypt(des_tables *state, char out[des_crypt_size], const char *key, const char *setting);
des_tables *des_tables_get();
void des_tables_release();

// "$5$" or "$6$" [rounds=N$] salt: what the hash uses of it.
struct sha_crypt_setting {
    char variant;       // '5' or '6'
    bool rounds_given;  // a "rounds=N$" field was present (and is written back)
    uint32_t rounds;    // clamped to 1000..999999999
    const char *salt;
    size_t salt_length;  // at most 16
};
void parse_sha_crypt_setting(const char *setting, sha_crypt_setting *out);

// Writes the setting for an algorithm name ("des", "md5", "sha256", "sha512") with random
// salt characters and returns where they begin. The buffer holds prefix, salt and NUL:
constexpr size_t salt_buffer_size = 3 + 16 + 1;
char *make_salt_for(char *buffer, const char *algorithm);
void random_salt_chars(char *buffer, int pairs);
