// awk's record reader and field splitter on any input, under every kind of RS and FS that the
// first two bytes choose; a fatal error (a bad pattern) returns here.
#include "framework/applet.h"
#include "support/diagnostics.h"
#include "text/awk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const char *const separators[] = {"\n", "", ";", "[0-9]+", "\n\n+", "x*", "a|b", " ", ",", "", "[[:space:]]+", "("};

void check_fields()
{
    awk_state *g = awk_g;
    if (!g->record_split)
        awk_split_record();
    size_t record_len = g->v_record->len;
    // fields read from the record lie inside the shared buffer (NUL bytes may be inside them)
    const char *buffer = g->field_text.data;
    for (size_t i = 0; i < g->field_count; i++) {
        const awk_value *f = &g->fields[i];
        if (f->len > record_len || ((f->flags & awk_f_field_text) && f->len &&
                                    (f->text < buffer || f->text + f->len > buffer + g->field_text.len)))
            abort();
    }
    if (awk_value_number(g->v_nf) != static_cast<double>(g->field_count))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    current_applet = "awk";
    log_targets = 0;
    exit_delay = -1;
    if (size < 2)
        return 0;
    constexpr unsigned kinds = sizeof(separators) / sizeof(*separators);
    int fd = memfd_create("awk-input", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data + 2, size - 2) != static_cast<ssize_t>(size - 2) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return 0;
    }
    awk_state_init(nullptr);
    auto *stream = static_cast<awk_stream *>(calloc(1, sizeof(awk_stream)));
    stream->fd = fd;
    if (setjmp(fatal_jump_buffer) == 0) {
        awk_state *g = awk_g;
        const char *rs = separators[data[0] % kinds];
        const char *fs = separators[data[1] % kinds];
        awk_set_special_text(g->v_rs, rs);
        awk_set_special_text(g->v_fs, fs);
        if (data[1] & 0x80)
            awk_value_set_number(g->v_ignorecase, 1);
        unsigned records = 0;
        while (awk_read_record(stream, g->v_record) > 0 && ++records < 100000) {
            check_fields();
            if (data[0] & 0x80) {
                // assigning fields and NF rebuilds the record from them
                awk_value_set_text(awk_field_for_write(3), "x", 1);
                awk_value_set_number(g->v_nf, 2);
                check_fields();
            }
        }
    }
    free(stream->buf);
    free(stream);
    close(fd);
    awk_release_program();
    return 0;
}
