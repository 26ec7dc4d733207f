// kvconfig: prints the configuration this korvane was built with, stored packed in the program.
#include "archive/bzip2.h"
#include "framework/applet.h"
#include "support/core.h"
#include "support/diagnostics.h"
#include "support/wrappers.h"

#include <cstdlib>

// Made at build time by pack_config. Weak, so that the tool itself links from these objects
// before the stream exists; kvconfig finds it missing there.
extern const unsigned char kvconfig_packed[] __attribute__((weak));
extern const unsigned kvconfig_packed_size __attribute__((weak));
extern const unsigned kvconfig_text_size __attribute__((weak));

int applet_kvconfig(int, char **)
{
    bzip2_decoder_state *state = nullptr;
    int code = bzip2_not_bzip2;
    if (&kvconfig_packed_size && &kvconfig_text_size && kvconfig_packed)
        code = bzip2_decoder_start(&state, -1, kvconfig_packed, kvconfig_packed_size);
    if (code != 0)
        fatal_error("can't unpack the configuration (%d)", code);
    size_t size = kvconfig_text_size;
    char *text = static_cast<char *>(malloc_or_report(size + 1));
    if (!text)
        fatal_exit();
    code = bzip2_decoder_read(state, text, size);
    bzip2_decoder_finish(state);
    if (code != 0)
        fatal_error("can't unpack the configuration (%d)", code);
    text[size] = 0;
    write_all_or_die(1, text, size);
    free(text);
    return 0;
}
