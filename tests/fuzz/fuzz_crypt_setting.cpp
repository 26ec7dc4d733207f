// Settings (stored hashes) of any form: parsed, and hashed where the rounds are few.
#include "support/crypt.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The text up to the first NUL is the setting, the rest the key.
    std::string setting(reinterpret_cast<const char *>(data), size);
    std::string key;
    size_t nul = setting.find('\0');
    if (nul != std::string::npos) {
        key = setting.substr(nul + 1);
        setting.resize(nul);
    }
    bool sha = setting.size() >= 3 && setting[0] == '$' && (setting[1] == '5' || setting[1] == '6') &&
               setting[2] == '$';
    if (sha) {
        sha_crypt_setting s;
        parse_sha_crypt_setting(setting.c_str(), &s);
        if (s.salt_length > 16 || s.rounds < 1000 || s.rounds > 999999999 ||
            s.salt < setting.c_str() || s.salt + s.salt_length > setting.c_str() + setting.size())
            abort();
        if (s.rounds > 1000)
            return 0;
    }
    char *h = password_hash(key.c_str(), setting.c_str(), false);
    size_t n = strlen(h);
    if (n == 0 || n > 3 + 17 + 16 + 1 + 86)
        abort();
    free(h);
    return 0;
}
