// A mode database is a file anyone may have written: the reader must stay inside its lines
// and the name matcher inside the text. Input: the mode name, a newline, the database.
#include "hardware/fbset.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string database;

FILE *open_database(const char *)
{
    return fmemopen(database.data(), database.size(), "r");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
    std::string input(reinterpret_cast<const char *>(data), len);
    size_t newline = input.find('\n');
    if (newline == std::string::npos || input.find('\0') != std::string::npos)
        return 0;
    std::string name = input.substr(0, newline);
    database = input.substr(newline + 1);
    if (database.empty())
        return 0;  // fmemopen refuses a buffer of no bytes
    cfgfile_state *db = cfgfile_open_with("modes", open_database);
    if (!db)
        return 0;
    fb_var_screeninfo var;
    memset(&var, 0, sizeof var);
    fbset_read_mode(db, name.c_str(), &var);
    cfgfile_close(db);
    return 0;
}
