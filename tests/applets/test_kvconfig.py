"""kvconfig: the stored configuration, packed in the program, printed whole."""
import re

from kvtest import KORVANE, run_process


def kv(*args, **kw):
    return run_process([KORVANE, *map(str, args)], **kw)


# --- kvconfig ------------------------------------------------------------------------------------

def test_kvconfig_prints_the_stored_configuration():
    r = kv("kvconfig")
    assert (r.status, r.err) == (0, "")
    text = r.out
    lines = text.split("\n")
    assert lines.pop() == "" and len(text.encode()) == 25549 and len(lines) == 879
    on = [l for l in lines if re.fullmatch(r"CONFIG_[A-Za-z0-9_]+=y", l)]
    off = [l for l in lines if re.fullmatch(r"# CONFIG_[A-Za-z0-9_]+ is not set", l)]
    values = [l for l in lines if re.fullmatch(r'CONFIG_[A-Z0-9_]+=(-?[0-9]+|"[^"]*")', l)]
    assert (len(on), len(off), len(values)) == (490, 350, 39)
    names = [re.sub(r"^# |=.*$| is not set$", "", l) for l in lines]
    assert len(set(names)) == len(names)
    assert lines[0] == "CONFIG_HAVE_DOT_CONFIG=y" and lines[2] == "# CONFIG_EXTRA_COMPAT is not set"
    assert lines[-1] == "# CONFIG_LOGGER is not set"
    telling = ['CONFIG_KORVANE_EXEC_PATH="/proc/self/exe"', "CONFIG_PASSWORD_MINLEN=6",
               "CONFIG_FEATURE_EDITING_MAX_LEN=1024", "CONFIG_FEATURE_EDITING_HISTORY=999",
               "CONFIG_FEATURE_COPYBUF_KB=4", "CONFIG_FEATURE_VI_MAX_LEN=4096", 'CONFIG_INIT_TERMINAL_TYPE="linux"',
               "CONFIG_FIRST_SYSTEM_ID=100", "CONFIG_LAST_SYSTEM_ID=999", 'CONFIG_FEATURE_DEFAULT_PASSWD_ALGO="des"',
               'CONFIG_DEFAULT_MODULES_DIR="/lib/modules"', 'CONFIG_DEFAULT_DEPMOD_FILE="modules.dep"', "CONFIG_VEXNAC=y",
               'CONFIG_VEXNAC_DEFAULT_SCRIPT="/usr/share/vexnac/default.script"', "CONFIG_QISH=y"]
    where = [lines.index(l) for l in telling]
    assert where == sorted(where)
    # The applets this build has are on.
    for applet in ("KVCONFIG", "HWCLOCK", "RTCWAKE", "RDATE", "FBSPLASH", "SETSERIAL", "DC", "STRINGS"):
        assert f"CONFIG_{applet}=y" in on


def test_kvconfig_text_is_a_bzip2_stream_in_the_program():
    import bz2
    binary = KORVANE.read_bytes()
    # Level 1, the signature left out: "h1" and the first block's magic.
    start = binary.find(b"h1" + bytes.fromhex("314159265359"))
    assert start >= 0 and binary.find(b"CONFIG_HAVE_DOT_CONFIG") < 0
    text = bz2.BZ2Decompressor().decompress(b"BZ" + binary[start:start + 65536])
    assert text.decode() == kv("kvconfig").out


def test_kvconfig_reports_a_failed_write(stdout_preexec):
    r = run_process([KORVANE, "kvconfig"], preexec_fn=stdout_preexec("full"))
    assert (r.status, r.err) == (1, "kvconfig: short write\n")
