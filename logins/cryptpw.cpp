// cryptpw and mkpasswd: print the hash of a password.
#include "framework/applet.h"
#include "support/core.h"
#include "support/crypt.h"
#include "support/diagnostics.h"
#include "support/io.h"
#include "support/login.h"
#include "support/options.h"
#include "support/wrappers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Prints the hash of one password. The setting string is prepared first from the method, with a
// salt given by the user written over its salt part. The password then comes from the first
// operand, a prompt or a line of standard input, and is hashed with that setting.
int applet_cryptpw(int, char **argv)
{
    enum : uint32_t { opt_stdin = 0x1, opt_fd = 0x2, opt_salt = 0x4, opt_method = 0x8, opt_method_a = 0x10 };
    const char *method = "des";
    const char *salt = nullptr;
    int password_fd = 0;
    option_rules = "?2:P+";
    long_options_list = "stdin\0\0s"
                        "password-fd\0\1P"
                        "salt\0\1S"
                        "method\0\1m";
    uint32_t flags = parse_options(argv, "sP:S:m:a:", &password_fd, &salt, &method, &method);
    char **operands = argv + optind;
    // An explicit -S wins over the second operand; operands[0] is tested first because the list
    // may end there.
    if (!(flags & opt_salt) && operands[0] && operands[1])
        salt = operands[1];

    char setting[salt_buffer_size];
    char *salt_chars = make_salt_for(setting, method);
    if (salt) {
        size_t n = strlen(salt);
        if (n > 16)
            n = 16;
        memcpy(salt_chars, salt, n);
        // Ends setting right after the given salt: with "ab", nothing beyond those two characters
        // remains.
        salt_chars[n] = '\0';
    }
    // Must precede the isatty test and the read, which both use descriptor 0.
    if (flags & opt_fd)
        move_descriptor(password_fd, 0);

    char *password = operands[0];
    char *line = nullptr;
    if (!password) {
        if (isatty(0) && current_applet[0] == 'm') {
            password = read_password("Password: ");
        } else {
            line = read_line_alloc_chomp(stdin);
            password = line;
        }
        if (!password)
            fatal_error("no password");
    }
    char *hash = password_hash(password, setting, true);
    puts(hash);
    if (line)
        memset(line, 0, strlen(line));
    free(hash);
    exit_after_stdout_flush(0);
}
