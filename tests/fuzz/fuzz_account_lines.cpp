// Account files as anyone with an editor may leave them: every parser over the same bytes with
// buffers of several sizes, then the rewriters, whose copies must keep every line they were not
// asked to change.
#include "framework/applet.h"
#include "support/accounts.h"
#include "support/diagnostics.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Puts each input through the account code in two stages. First parse_all() reads it from memory
// with every parser at three buffer sizes and checks that pointers in the records stay inside the
// buffer. Then the bytes are written to a file in a temporary directory, the rewriters run on it,
// and the result is read back and compared using simple string helpers. A broken rule ends in
// abort(). The second rewrite needs the original bytes restored first, while the member removal
// works on what that rewrite left.
bool inside(const void *p, const char *buffer, size_t size)
{
    auto at = static_cast<const char *>(p);
    return at >= buffer && at < buffer + size;
}

void parse_all(const uint8_t *data, size_t len, size_t size)
{
    char *buffer = static_cast<char *>(malloc(size));
    // One record serves all three parsers; kind tells which member is valid.
    union {
        struct passwd pw;
        struct group gr;
        struct spwd sp;
    } record;
    account_line_parser parsers[] = {passwd_line_parser, group_line_parser, shadow_line_parser};
    for (unsigned kind = 0; kind < 3; kind++) {
        // The cast is sound because a stream opened with "r" doesn't write to the input.
        FILE *stream = fmemopen(const_cast<uint8_t *>(data), len, "r");
        if (!stream)
            break;
        while (account_file_next_entry(parsers[kind], &record, buffer, size, stream) == 0) {
            if (kind == 0 && !(inside(record.pw.pw_name, buffer, size) && inside(record.pw.pw_shell, buffer, size)))
                abort();
            if (kind == 1) {
                // The member array itself lives in the buffer next to its strings, so both the
                // slots and what they point to are checked.
                char **m = record.gr.gr_mem;
                for (; *m; m++)
                    if (!inside(*m, buffer, size) || !inside(m, buffer, size))
                        abort();
                // The loop stops at the null terminator without checking its slot, so that is done
                // here.
                if (!inside(m, buffer, size))
                    abort();
            }
        }
        fclose(stream);
    }
    free(buffer);
}

// The lines of text that do not begin with "bob:".
std::string other_lines(const std::string &text)
{
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // compare() is nonzero for a line that differs, so a bare "bob" without a colon is kept.
        // Each kept line gets a newline, so a missing one at the end of the file doesn't count as
        // a change.
        if (line.compare(0, 4, "bob:"))
            out += line + "\n";
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// A comma list holds the item.
bool list_holds(const std::string &list, const std::string &item)
{
    // The added commas make only whole items match: ",al,bob," holds ",bob,", while ",bobby,"
    // doesn't.
    return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

// No line lists bob in its third or (from its fourth on) member field.
bool bob_listed(const std::string &text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // npos is passed along, so a line with fewer than three colons ends with c3 at npos and is
        // skipped. In "g:x:bob:al" the colons are at 1, 3 and 7, and the third field is the 3
        // characters from 4.
        size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        size_t c3 = c2 == std::string::npos ? c2 : line.find(':', c2 + 1);
        if (c3 == std::string::npos)
            continue;
        if (list_holds(line.substr(c2 + 1, c3 - c2 - 1), "bob") || list_holds(line.substr(c3 + 1), "bob"))
            return true;
    }
    return false;
}

size_t line_count(const std::string &text)
{
    size_t n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

std::string read_text(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "r");
    if (!f)
        return "<missing>";
    // Reading by length keeps NUL bytes, which the input may contain.
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    fclose(f);
    return text;
}

// mkdtemp() writes the final name over the X's, so this must be a writable array.
char work_dir[] = "/tmp/kv-fuzz-accounts-XXXXXX";

void remove_work_dir()
{
    // rmdir() removes only an empty directory, so each run has to unlink its own files.
    rmdir(work_dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t len)
{
    for (size_t size : {size_t(256), size_t(300), size_t(4096)})
        parse_all(data, len, size);

    const char *dir = work_dir;
    // Initialised once per process, so all inputs share one directory. If that failed, later calls
    // still run the parsers and then return.
    static bool made = mkdtemp(work_dir) != nullptr && atexit(remove_work_dir) == 0;
    if (!made)
        return 0;
    std::string path = std::string(dir) + "/shadow";
    std::string text(reinterpret_cast<const char *>(data), len);
    FILE *f = fopen(path.c_str(), "w");
    fwrite(data, 1, len, f);
    fclose(f);
    log_targets = 0;
    current_applet = "passwd";
    if (update_account_file(path.c_str(), "bob", "NEW") < 0 || other_lines(read_text(path.c_str())) != other_lines(text))
        abort();
    // Kept as the reference for the rewrites below.
    std::string rewritten = read_text(path.c_str());
    // The many-entry rewrite does to bob's lines what the one-entry rewrite did.
    f = fopen(path.c_str(), "w");
    // Puts the original bytes back, so both rewrites start from the same file.
    fwrite(data, 1, len, f);
    fclose(f);
    const char *names[] = {"bob", "nobody-here"};
    const char *fields[] = {"NEW", "OTHER"};
    bool found[2];
    if (update_account_passwords(path.c_str(), names, fields, 2, found) < 0 ||
        read_text(path.c_str()) != rewritten || found[1])
        abort();
    for (account_line_parser parser : {passwd_line_parser, group_line_parser, shadow_line_parser})
        unreadable_entry_line(path.c_str(), "bob", parser);
    current_applet = "deluser";
    if (update_account_members(path.c_str(), nullptr, "bob") < 0)
        abort();
    std::string cleared = read_text(path.c_str());
    // Removing a member must edit lines without dropping or adding one, hence the equal counts.
    if (bob_listed(cleared) || line_count(cleared) != line_count(rewritten))
        abort();
    unlink(path.c_str());
    // Also removes the neighbour named with a trailing "-", which would otherwise keep the
    // directory from being removed at exit.
    unlink((path + "-").c_str());
    return 0;
}
