"""The line editor and the key reader on real pseudo-terminals, through the test driver
tests/unit/tools/kvedit.cpp: keystrokes go in, the driver reports each result on a pipe, and
a screen model checks what the terminal shows."""
import os
import signal
import subprocess
import termios

import pytest

from kvtest import BUILD_DIR
from ptyterm import keys

KVEDIT = BUILD_DIR / "tests" / "unit" / "kvedit"
ESC = b"\x1b"


@pytest.fixture
def editor(pty_term):
    """editor(*options, rows=, cols=, env=, cwd=) runs kvedit on a new terminal."""
    if not KVEDIT.exists():
        pytest.fail(f"{KVEDIT} is not built")

    def _start(*options, **kw):
        return pty_term([str(KVEDIT), *map(str, options)], **kw)
    return _start


def unescape(text):
    out, i = b"", 0
    while i < len(text):
        if text.startswith("\\x", i):
            out += bytes([int(text[i + 2:i + 4], 16)])
            i += 4
        else:
            out += text[i].encode("latin-1")
            i += 1
    return out


def read_result(term):
    """(result, line bytes without the newline) and the terminal state line after it."""
    first = term.result()
    number, _, rest = first.partition(" ")
    state = term.result()
    assert state == "tty echo=1 icanon=1", "terminal not restored"
    if int(number) > 0:
        line = unescape(rest)
        assert line.endswith(b"\n") and len(line) == int(number)
        return int(number), line[:-1]
    return int(number), rest


def edit_once(editor, typed, *options, **kw):
    term = editor(*options, **kw)
    term.expect(b"> ")
    term.send(typed)
    result = read_result(term)
    assert term.wait() == 0
    return term, result


# ---------------------------------------------------------------- key reader

SEQUENCES = [
    ("OA", -2), ("OB", -3), ("OC", -4), ("OD", -5), ("OH", -6), ("OF", -7), ("[A", -2),
    ("[3~", -9), ("[B", -3), ("[C", -4), ("[D", -5), ("[H", -6), ("[F", -7), ("[1~", -6),
    ("[2~", -8), ("[4~", -7), ("[5~", -10), ("[6~", -11), ("[7~", -6), ("[8~", -7),
    ("[1;5C", -68), ("[1;5D", -69), ("[1;3C", -36), ("[1;3D", -37),
]


def test_key_reader_on_a_terminal(editor):
    term = editor("-k")
    assert term.result() == "ready"
    # Every table entry between ordinary keys, an unknown sequence swallowed, a cursor
    # report, a typed 0xFF as an ordinary byte.
    data = b"".join(ESC + seq.encode() + b"." for seq, _ in SEQUENCES)
    term.send(data + ESC + b"[99~" + b"q" + ESC + b"[24;80R" + b"\xff")
    for seq, code in SEQUENCES:
        assert term.result() == str(code), seq
        assert term.result() == str(ord("."))
    assert term.result() == str(ord("q"))
    assert term.result() == "report 24 80"
    assert term.result() == "255"
    # ESC then b within the wait: two keys; a lone ESC: 27 after the wait.
    term.send(ESC + b"b")
    assert [term.result(), term.result()] == ["27", str(ord("b"))]
    term.send(ESC)
    assert term.result() == "27"
    # The terminal going away is the end of input.
    term.hang_up()
    assert term.result().startswith("end ")
    assert term.wait() == 0


def test_key_reader_time_out(editor):
    term = editor("-k", "-t", "50")
    assert term.result() == "ready"
    assert term.result() == "end 11"  # EAGAIN
    assert term.wait() == 0


# ---------------------------------------------------------------- editing keys

EDIT_CASES = [
    ("plain", keys("abc", "enter"), b"abc"),
    ("carriage return or newline", keys("abc") + b"\n", b"abc"),
    ("ctrl-a", keys("abc", "ctrl-a", "X", "enter"), b"Xabc"),
    ("home", keys("abc", "home", "X", "enter"), b"Xabc"),
    ("ctrl-b", keys("abc", "ctrl-b", "ctrl-b", "X", "enter"), b"aXbc"),
    ("left", keys("abc", "left", "X", "enter"), b"abXc"),
    ("ctrl-e", keys("abc", "ctrl-a", "ctrl-e", "X", "enter"), b"abcX"),
    ("end", keys("abc", "home", "end", "X", "enter"), b"abcX"),
    ("ctrl-f", keys("abc", "ctrl-a", "ctrl-f", "X", "enter"), b"aXbc"),
    ("right", keys("abc", "home", "right", "right", "X", "enter"), b"abXc"),
    ("right at the end", keys("abc", "right", "X", "enter"), b"abcX"),
    ("left at the start", keys("abc", "home", "left", "X", "enter"), b"Xabc"),
    ("del", keys("abc", "bs", "enter"), b"ab"),
    ("backspace", keys("abc") + b"\x08" + keys("enter"), b"ab"),
    ("backspace in the middle", keys("abcd", "left", "left", "bs", "enter"), b"acd"),
    ("backspace at the start", keys("ab", "home", "bs", "enter"), b"ab"),
    ("delete key", keys("abc", "home", "delete", "enter"), b"bc"),
    ("ctrl-d deletes under the cursor", keys("abc", "left", "ctrl-d", "enter"), b"ab"),
    ("ctrl-d at the end", keys("abc", "ctrl-d", "enter"), b"abc"),
    ("ctrl-k", keys("abcdef", "left", "left", "left", "ctrl-k", "enter"), b"abc"),
    ("ctrl-u", keys("abcdef", "left", "left", "ctrl-u", "enter"), b"ef"),
    ("ctrl-w", keys("foo.bar baz  ", "ctrl-w", "enter"), b"foo.bar "),
    ("ctrl-w twice", keys("foo.bar baz", "ctrl-w", "ctrl-w", "enter"), b""),
    ("ctrl-w mid-word", keys("abc def", "left", "ctrl-w", "enter"), b"abc f"),
    ("ctrl-right", keys("hello world", "ctrl-a", "ctrl-right", "X", "enter"), b"helloX world"),
    ("alt-right", keys("hello world", "ctrl-a", "alt-right", "alt-right", "X", "enter"),
     b"hello worldX"),
    ("ctrl-left", keys("hello world", "ctrl-left", "X", "enter"), b"hello Xworld"),
    ("alt-left", keys("hello world", "alt-left", "alt-left", "X", "enter"), b"Xhello world"),
    ("esc b", keys("hello world") + ESC + b"b" + keys("X", "enter"), b"hello Xworld"),
    ("esc f", keys("hello world", "ctrl-a") + ESC + b"f" + keys("X", "enter"), b"helloX world"),
    ("word back over punctuation", keys("foo.bar", "ctrl-left", "X", "enter"), b"foo.Xbar"),
    ("word forward stops at punctuation", keys("foo.bar", "home", "ctrl-right", "X", "enter"),
     b"fooX.bar"),
    ("underscore is a word character", keys("foo_bar", "ctrl-left", "X", "enter"), b"Xfoo_bar"),
    ("word forward skips punctuation first", keys("a -- bc", "home", "right", "ctrl-right",
                                                  "X", "enter"), b"a -- bcX"),
    ("esc d", keys("one two", "ctrl-a") + ESC + b"d" + keys("enter"), b" two"),
    ("esc d from a space", keys("one two three", "ctrl-a", "ctrl-right") + ESC + b"d"
     + keys("enter"), b"one three"),
    ("esc del", keys("one two") + ESC + b"\x7f" + keys("enter"), b"one "),
    ("esc backspace", keys("one two") + ESC + b"\x08" + keys("enter"), b"one "),
    ("esc and another key dropped", keys("ab") + ESC + b"x" + keys("c", "enter"), b"abc"),
    ("ctrl-l", keys("abc", "left", "ctrl-l", "X", "enter"), b"abXc"),
    ("control keys ignored", b"a\x07\x14\x19\x1fb" + keys("enter"), b"ab"),
    ("insert in the middle", keys("ace", "left", "d", "left", "left", "b", "enter"), b"abcde"),
    ("high bytes are characters", b"a\xff\xe9" + keys("enter"), b"a\xff\xe9"),
    ("up and down without history", keys("ab", "up", "down", "ctrl-p", "ctrl-n", "enter"),
     b"ab"),
    ("tab without completion", keys("ab", "tab", "enter"), b"ab"),
]


@pytest.mark.parametrize("typed,expected", [c[1:] for c in EDIT_CASES],
                         ids=[c[0] for c in EDIT_CASES])
def test_editing_keys(editor, typed, expected):
    term, (n, line) = edit_once(editor, typed)
    assert line == expected
    assert n == len(expected) + 1
    # The screen shows the final line after the prompt.
    shown = [term.screen.text(r) for r in range(term.screen.rows)]
    assert ("> " + expected.decode("latin-1")).rstrip() in shown


def test_bell_on_history_keys_without_history(editor):
    term, (_, line) = edit_once(editor, keys("up", "down", "x", "enter"))
    assert line == b"x"
    assert term.screen.bells == 2


def test_insertion_stops_at_size_minus_two(editor):
    term, (n, line) = edit_once(editor, keys("abcdefghij", "home", "X", "enter"), "-s", 8)
    assert line == b"abcdef"
    assert n == 7  # read_result saw no "overflow" before the terminal state


@pytest.mark.parametrize("size", [2, 3, 8])
def test_small_buffers_never_overflow(editor, size):
    term = editor("-s", size, "-h", "-c", "-a", "a long history line")
    term.expect(b"> ")
    term.send(keys("abcdefgh", "up", "tab", "enter"))
    first = term.result()
    number = int(first.split()[0])
    assert number <= size - 1
    assert term.result().startswith("tty")  # "overflow" would come first
    assert term.wait() == 0


def test_ctrl_d_on_an_empty_line_is_end_of_input(editor):
    term = editor()
    term.expect(b"> ")
    term.send(keys("ab", "ctrl-u", "ctrl-d"))
    assert read_result(term) == (-1, "errno=0")


def test_ctrl_c_abandons_the_line_and_keeps_it_out_of_history(editor):
    term = editor("-h", "-N", "-n", 2, "-H")
    term.expect(b"1> ")
    term.send(keys("secret", "ctrl-c"))
    assert read_result(term) == (0, "")
    term.expect(b"2> ")
    term.send(keys("up", "x", "enter"))
    assert read_result(term) == (2, b"x")
    assert term.result() == "history 1"
    assert term.result() == "h x"
    assert term.screen.bells == 1


def test_interrupt_character_follows_the_terminal(editor):
    def intr_is_ctrl_g(master):
        attrs = termios.tcgetattr(master)
        attrs[6][termios.VINTR] = 7
        termios.tcsetattr(master, termios.TCSANOW, attrs)
    term = editor(setup=intr_is_ctrl_g)
    term.expect(b"> ")
    term.send(b"ab\x03c\x07")
    assert read_result(term) == (0, "")


def test_time_out_ends_the_call_and_restores_the_terminal(editor):
    term = editor("-t", 100)
    term.expect(b"> ")
    term.send(b"abc")
    assert read_result(term) == (-1, "errno=11")


def test_timeout_is_per_key(editor):
    term = editor("-t", 400)
    term.expect(b"> ")
    for ch in b"abcdef":
        term.send(bytes([ch]))
        term.expect(bytes([ch]))
    term.send(keys("enter"))
    assert read_result(term) == (7, b"abcdef")


def test_plain_read_when_input_is_not_a_terminal():
    proc = subprocess.run([str(KVEDIT), "-h", "-p", "in\\x3e "], input=b"typed line\nrest\n",
                          capture_output=True, timeout=30)
    assert proc.returncode == 0
    # No descriptor 3: the results follow the prompt on standard output.
    assert proc.stdout == b"in> 11 typed\\x20line\\x0a\ntty none\n"


def test_plain_read_at_end_of_input():
    proc = subprocess.run([str(KVEDIT)], input=b"", capture_output=True, timeout=30)
    assert proc.stdout == b"> -1 errno=0\ntty none\n"


def test_plain_read_when_echo_is_off(editor):
    def echo_off(master):
        attrs = termios.tcgetattr(master)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(master, termios.TCSANOW, attrs)
    term = editor(setup=echo_off)
    term.expect(b"> ")
    term.send(b"ab\x7fc\n")
    # The terminal's own line editing did the erase; nothing was echoed.
    first = term.result()
    assert first == "3 ac\\x0a"
    assert term.result() == "tty echo=0 icanon=1"
    assert term.wait() == 0  # all it wrote is read
    assert b"ac" not in term.output


# ---------------------------------------------------------------- screen handling

def test_long_line_wraps_over_rows_and_edits_across_them(editor):
    text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"  # 50 characters
    term = editor(cols=20)
    term.expect(b"> ")
    term.send(text)
    term.expect(b"MN")
    term.await_rows({0: "> " + text[:18], 1: text[18:38], 2: text[38:]})
    scr = term.screen
    assert [scr.text(r) for r in range(3)] == ["> " + text[:18], text[18:38], text[38:]]
    assert scr.cursor == (2, 12)
    # Back to the start over two rows, insert, then forward across a row boundary.
    term.send(keys("ctrl-a", "X"))
    term.send(keys("ctrl-right", "Y", "end", "Z"))
    full = "X" + text + "YZ"
    term.await_screen(lambda s: [s.text(r) for r in range(3)] == ["> " + full[:18], full[18:38], full[38:]]
                      and s.cursor == (2, 53 - 38 + 2 - 2), what="the edited line, cursor after Z")
    assert [scr.text(r) for r in range(3)] == ["> " + full[:18], full[18:38], full[38:]]
    assert scr.cursor == (2, 53 - 38 + 2 - 2)
    term.send(keys("enter"))
    assert read_result(term) == (54, full.encode())


def test_line_ending_exactly_at_the_margin(editor):
    term = editor(cols=10)
    term.expect(b"> ")
    term.send("abcdefgh")  # prompt and line fill the row exactly
    term.expect(b"h")
    term.send(keys("left", "left", "bs", "enter"))
    assert read_result(term) == (8, b"abcdegh")
    assert term.wait() == 0
    assert term.screen.text(0) == "> abcdegh"


def test_window_change_redraws_with_the_new_width(editor):
    term = editor(cols=80)
    term.expect(b"> ")
    term.send("abc")
    term.expect(b"abc")
    term.await_idle()
    term.set_size(24, 12)
    # The redraw comes on the window change itself, before any key.
    term.expect(b"\r> abc\x1b[J")
    term.send("defghijklmn")
    term.expect(b"n")
    term.await_rows({0: "> abcdefghij", 1: "klmn"})
    term.send(keys("ctrl-a", "Q", "enter"))
    assert read_result(term) == (16, b"Qabcdefghijklmn")


def test_prompt_width_excludes_hidden_parts(editor):
    prompt = "\\[\\e[1m\\]P>\\[\\e[0m\\] "
    term = editor("-p", prompt, cols=10)
    term.expect(b"\x1b[0m ")
    term.send("abcdefghijk")
    term.expect(b"k")
    term.await_rows({0: "P> abcdefg", 1: "hijk"})
    term.send(keys("ctrl-a", "Z", "enter"))
    assert read_result(term) == (13, b"Zabcdefghijk")
    assert term.wait() == 0
    assert term.screen.text(0) == "P> Zabcdef"


# ---------------------------------------------------------------- prompt

def test_prompt_home_comes_from_the_account(editor, tmp_path):
    if os.geteuid() != 0 or not os.path.isdir("/root"):
        pytest.skip("needs root and its home /root")
    term = editor("-p", "\\u:\\w \\W\\$ ", cwd="/root", env={"HOME": str(tmp_path)})
    term.expect(b"root:~ /root# ")  # one component under "/": the whole path
    term.send(keys("enter"))
    assert read_result(term) == (1, b"")


def test_prompt_escapes_on_the_terminal(editor, tmp_path):
    (tmp_path / "d").mkdir()
    term = editor("-h", "-n", 2, "-p", "[\\!]\\x41\\101\\W\\$ ", cwd=tmp_path / "d")
    dollar = b"#" if os.geteuid() == 0 else b"$"
    term.expect(b"[1]AAd" + dollar + b" ")
    term.send(keys("one", "enter"))
    read_result(term)
    term.expect(b"[2]AAd" + dollar + b" ")
    term.send(keys("enter"))
    read_result(term)


# ---------------------------------------------------------------- history and search

def history_session(editor, steps, *options, **kw):
    """Runs len(steps) calls; steps are the keys typed at each prompt; returns the results
    and the history listed at the end."""
    term = editor("-h", "-H", "-N", "-n", len(steps), *options, **kw)
    results = []
    for number, typed in enumerate(steps, 1):
        # Numbered prompts: a redraw's prompt in the previous call is never taken for it.
        term.expect(b"%d> " % number)
        term.send(typed)
        results.append(read_result(term))
    count = int(term.result().split()[1])
    history = [unescape(term.result()[2:]) for _ in range(count)]
    assert term.wait() == 0
    return term, results, history


def test_history_recall_and_storage(editor):
    term, results, history = history_session(editor, [
        keys("ls", "enter"),
        keys("ls", "enter"),          # same as the last line: stored once
        keys("enter"),                # empty: never stored
        keys("pwd", "enter"),
        keys("up", "up", "enter"),    # ls
        keys("ctrl-p", "ctrl-p", "ctrl-n", "enter"),  # ls again (not stored twice)
    ])
    assert [r[1] for r in results] == [b"ls", b"ls", b"", b"pwd", b"ls", b"ls"]
    assert history == [b"ls", b"pwd", b"ls"]


def test_history_bell_at_both_ends(editor):
    term, results, _ = history_session(editor, [
        keys("a", "enter"),
        keys("up", "up", "down", "down", "enter"),
    ])
    assert results[1][1] == b""
    assert term.screen.bells == 2


def test_edited_recalled_line_changes_the_stored_copy(editor):
    term, results, history = history_session(editor, [
        keys("a", "enter"),
        keys("b", "enter"),
        keys("up", "X", "up", "down", "enter"),
    ])
    assert results[2][1] == b"bX"
    assert history == [b"a", b"bX"]


def test_line_being_typed_comes_back_after_recall(editor):
    term, results, history = history_session(editor, [
        keys("old", "enter"),
        keys("new", "up", "down", "!", "enter"),
    ])
    assert results[1][1] == b"new!"
    assert history == [b"old", b"new!"]


def test_recalled_line_is_cut_to_the_buffer(editor):
    term, results, _ = history_session(editor, [keys("up", "enter")],
                                       "-s", 8, "-a", "abcdefghijkl")
    assert results[0][1] == b"abcdef"


def test_reverse_search_hit_again_and_accept(editor):
    term, results, _ = history_session(editor, [
        keys("ctrl-r", "make", "ctrl-r", "enter"),
    ], "-a", "make all", "-a", "ls -l", "-a", "make test")
    assert results[0][1] == b"make all"
    assert b"(reverse-i-search)'make': make test" in term.output
    assert b"(reverse-i-search)'make': make all" in term.output
    assert term.screen.bells == 0


def test_reverse_search_miss_rings_and_drops_the_character(editor):
    term, results, _ = history_session(editor, [
        keys("ctrl-r", "lz", "ctrl-e", "X", "enter"),
    ], "-a", "ls -l", "-a", "pwd")
    # 'z' found nothing: dropped with the bell; Ctrl-E ended the search and moved to the end.
    assert results[0][1] == b"ls -lX"
    assert term.screen.bells == 1
    assert term.output.count(b"(reverse-i-search)'lz'") == 0


def test_reverse_search_puts_the_cursor_on_the_match(editor):
    term, results, _ = history_session(editor, [
        keys("ctrl-r", "two", "ctrl-b", "ctrl-f", "X", "enter"),
    ], "-a", "one two three")
    assert results[0][1] == b"one Xtwo three"


def test_reverse_search_backspace_and_cut_to_the_buffer(editor):
    term, results, _ = history_session(editor, [
        keys("ctrl-r", "xyz", "bs", "bs", "enter"),
    ], "-s", 8, "-a", "abcxdefghij", "-a", "xyzzy")
    assert results[0][1] == b"xyzzy"
    term, results, _ = history_session(editor, [
        keys("ctrl-r", "ghi", "enter"),
    ], "-s", 8, "-a", "abcdefghij")
    assert results[0][1] == b"abcdef"


# ---------------------------------------------------------------- completion

@pytest.fixture
def tree(tmp_path):
    for d in ("bin1", "bin2", "work/src", "work/srv", "work/sub/deep"):
        (tmp_path / d).mkdir(parents=True)
    for f in ("bin1/tool", "bin1/toolbox", "bin2/tool", "bin2/tar", "work/src.txt",
              "work/a file", "work/sub/one", "work/sub/two", "work/tar"):
        (tmp_path / f).write_text("")
    return tmp_path


def complete(editor, tree, typed, *options, path=None, cols=80):
    env = {"PATH": path if path is not None else f"{tree}/bin1:{tree}/bin2"}
    return edit_once(editor, typed, "-c", *options, env=env, cwd=tree / "work", cols=cols)


COMPLETIONS = [
    ("command, one match", "ta\t", b"tar "),
    ("command, common prefix", "to\t", b"tool"),
    ("no match", "zz\t", b"zz"),
    ("directory for cd", "cd su\t", b"cd sub/"),
    ("cd shows no files", "cd src\t", b"cd src/"),
    ("file elsewhere", "cat src.\t", b"cat src.txt "),
    ("file with a space", "ls a\t", b"ls a\\ file "),
    ("quoted word replaced whole", "ls 'a\t", b"ls a\\ file "),
    ("backslashed word", "ls a\\ f\t", b"ls a\\ file "),
    ("inside a directory", "ls sub/o\t", b"ls sub/one "),
    ("then deeper", "ls sub/d\t", b"ls sub/deep/"),
    ("after ;", "echo x; ta\t", b"echo x; tar "),
    ("after |", "cat x | ta\t", b"cat x | tar "),
    ("after (", "(ta\t", b"(tar "),
    ("after a backquote", "echo `ta\t", b"echo `tar "),
    ("text after the cursor stays", "ls su XY\x1b[D\x1b[D\x1b[D\t", b"ls sub/ XY"),
    ("redirection target", "echo x >sr\t", b"echo x >sr"),
]


@pytest.mark.parametrize("typed,expected", [c[1:] for c in COMPLETIONS],
                         ids=[c[0] for c in COMPLETIONS])
def test_completion(editor, tree, typed, expected):
    term, (_, line) = complete(editor, tree, typed.encode() + keys("enter"))
    assert line == expected


def test_completion_bell_rings_for_several_and_for_none(editor, tree):
    term, (_, line) = complete(editor, tree, keys("to", "tab", "enter"))
    assert line == b"tool" and term.screen.bells == 1
    term, (_, line) = complete(editor, tree, keys("zz", "tab", "enter"))
    assert line == b"zz" and term.screen.bells == 1
    term, (_, line) = complete(editor, tree, keys("ta", "tab", "enter"))
    assert line == b"tar " and term.screen.bells == 0


@pytest.mark.parametrize("path", ["", ":", None])
def test_commands_from_the_current_directory_without_a_path(editor, tree, path):
    env = {"PATH": path}
    term, (_, line) = edit_once(editor, keys("ta", "tab", "enter"), "-c", env=env,
                                cwd=tree / "work")
    assert line == b"tar "


def test_second_tab_lists_the_matches_in_columns(editor, tree):
    work = tree / "work"
    for name in ("m1", "m2", "m3", "m4", "m5", "mlonger"):
        (work / name).write_text("")
    term = editor("-c", env={"PATH": f"{tree}/bin1"}, cwd=work, cols=30)
    term.expect(b"> ")
    term.send(keys("cat m", "tab"))
    term.send(keys("tab"))
    term.expect(b"mlonger")
    term.send(keys("x", "enter"))
    assert read_result(term) == (7, b"cat mx")
    assert term.wait() == 0
    # Columns of 9 (the longest name + 2): three fit in 30; two rows, filled downwards.
    rows = [term.screen.text(r) for r in range(term.screen.rows)]
    start = rows.index("> cat m")
    assert rows[start + 1:start + 4] == ["m1       m3       m5", "m2       m4       mlonger",
                                         "> cat mx"]


def test_single_match_clears_the_tab_flag(editor, tree):
    # After "sub/" the next Tab completes again instead of listing.
    term, (_, line) = complete(editor, tree, keys("ls su", "tab", "tab", "o", "tab", "enter"))
    assert line == b"ls sub/one "


def test_completion_that_would_overflow_is_refused(editor, tree):
    # "ls a\ file " needs 11 characters; size 12 allows 10.
    term, (_, line) = complete(editor, tree, keys("ls a", "tab", "enter"), "-s", 12)
    assert line == b"ls a"
    assert term.screen.bells == 1
    term, (_, line) = complete(editor, tree, keys("ls a", "tab", "enter"), "-s", 13)
    assert line == b"ls a\\ file "


# ---------------------------------------------------------------- leaving by other ways

def test_long_jump_out_of_the_editor_restores_the_terminal(editor):
    term = editor("-j")
    assert term.result() == "ready"
    term.expect(b"> ")
    term.send(b"abc")
    term.expect(b"abc")
    assert not term.attributes()[3] & termios.ECHO  # raw while editing
    os.kill(term.pid, signal.SIGUSR1)
    assert term.result() == "jumped"
    assert term.result() == "tty echo=1 icanon=1"
    assert term.wait() == 0


def test_death_by_a_signal_restores_the_terminal(editor):
    term = editor("-j")
    assert term.result() == "ready"
    term.expect(b"> ")
    assert not term.attributes()[3] & termios.ECHO
    os.kill(term.pid, signal.SIGTERM)
    assert term.wait() == -signal.SIGTERM
    attrs = term.attributes()
    assert attrs[3] & termios.ECHO and attrs[3] & termios.ICANON


def test_fatal_exit_from_the_editor_restores_the_terminal(editor):
    term = editor("-j")
    assert term.result() == "ready"
    term.expect(b"> ")
    os.kill(term.pid, signal.SIGUSR2)
    term.expect(b"kvedit: fatal error while editing")
    assert term.wait() == 1
    attrs = term.attributes()
    assert attrs[3] & termios.ECHO and attrs[3] & termios.ICANON and attrs[3] & termios.ISIG


# ---------------------------------------------------------------- against bash's readline

# Where readline's Emacs keys mean something else, or it has no binding, the cases differ on
# purpose: Tab completes, Ctrl-T/Ctrl-Y/Ctrl-_ transpose, yank and undo, '_' is no word
# character, ESC x runs a command, Alt-arrows are unbound, high bytes are meta keys, and
# Up/Down ring no bell without history.
NOT_LIKE_READLINE = {
    "tab without completion", "control keys ignored", "underscore is a word character",
    "esc and another key dropped", "alt-right", "alt-left", "high bytes are characters",
    "up and down without history", "carriage return or newline",
}


@pytest.mark.skipif(not os.path.exists("/bin/bash"), reason="needs bash")
@pytest.mark.parametrize("typed,expected",
                         [c[1:] for c in EDIT_CASES if c[0] not in NOT_LIKE_READLINE],
                         ids=[c[0] for c in EDIT_CASES if c[0] not in NOT_LIKE_READLINE])
def test_editing_keys_like_bash(pty_term, typed, expected):
    term = pty_term(["/bin/bash", "--norc", "--noprofile", "-c",
                     "IFS= read -e -r -p '> ' line; printf '%s\\n' \"$line\" >&3"],
                    env={"INPUTRC": "/etc/inputrc"})
    term.expect(b"> ")
    term.send(typed)
    assert term.result().encode("latin-1") == expected
    term.wait()


# ---------------------------------------------------------------- random edits

def is_word(c):
    return c.isalnum() or c == "_"


def is_punct(c):
    return " " < c < "\x7f" and not is_word(c)


def model_edit(actions, size=1024):
    """The key map on a plain string: what the editor must end with."""
    line, cur = "", 0

    def fwd(i):
        while i < len(line) and (line[i] == " " or is_punct(line[i])):
            i += 1
        while i < len(line) and not (line[i] == " " or is_punct(line[i])):
            i += 1
        return i

    def back(i):
        while i > 0 and (line[i - 1] == " " or is_punct(line[i - 1])):
            i -= 1
        while i > 0 and not (line[i - 1] == " " or is_punct(line[i - 1])):
            i -= 1
        return i
    for a in actions:
        if len(a) == 1 and a >= " ":
            if len(line) < size - 2:
                line, cur = line[:cur] + a + line[cur:], cur + 1
        elif a == "left":
            cur = max(0, cur - 1)
        elif a == "right":
            cur = min(len(line), cur + 1)
        elif a == "home":
            cur = 0
        elif a == "end":
            cur = len(line)
        elif a == "bs" and cur:
            line, cur = line[:cur - 1] + line[cur:], cur - 1
        elif a == "delete":
            line = line[:cur] + line[cur + 1:]
        elif a == "ctrl-k":
            line = line[:cur]
        elif a == "ctrl-u":
            line, cur = line[cur:], 0
        elif a == "ctrl-w":
            i = cur
            while i and line[i - 1] == " ":
                i -= 1
            while i and line[i - 1] != " ":
                i -= 1
            line, cur = line[:i] + line[cur:], i
        elif a == "ctrl-right":
            cur = fwd(cur)
        elif a == "ctrl-left":
            cur = back(cur)
        elif a == "esc-d":
            line = line[:cur] + line[fwd(cur):]
        elif a == "esc-bs":
            i = back(cur)
            line, cur = line[:i] + line[cur:], i
    return line


ACTIONS = list("abcxyz AZ09.-_/") + ["left", "right", "home", "end", "bs", "delete", "ctrl-k",
                                     "ctrl-u", "ctrl-w", "ctrl-right", "ctrl-left", "esc-d",
                                     "esc-bs"]


def action_bytes(a):
    return {"esc-d": ESC + b"d", "esc-bs": ESC + b"\x7f"}.get(a) or keys(a)


@pytest.mark.parametrize("cols,size,seed", [(13, 1024, 1), (80, 1024, 2), (11, 20, 3)])
def test_random_edits_match_the_key_map_and_the_screen(editor, cols, size, seed):
    import random
    rng = random.Random(seed)
    lines = 25
    term = editor("-N", "-n", lines, "-s", size, cols=cols)
    term.expect(b"1> ")
    for n in range(lines):
        actions = [rng.choice(ACTIONS) if rng.random() < 0.4 else rng.choice("abcdefgh ")
                   for _ in range(rng.randint(5, 60))]
        term.send(b"".join(action_bytes(a) for a in actions) + keys("enter"))
        expected = model_edit(actions, size)
        assert read_result(term) == (len(expected) + 1, expected.encode()), actions
        if n < lines - 1:
            term.expect(b"%d> " % (n + 2))  # the next call's prompt, after the line
        else:
            assert term.wait() == 0
        # The accepted line sits in the rows above the cursor's, wrapped at the width.
        shown = "%d> " % (n + 1) + expected
        rows = max(1, -(-len(shown) // cols))
        row = term.screen.cursor[0]
        top = row - rows
        screen = "".join(term.screen.text(r).ljust(cols) for r in range(top, row)).rstrip()
        assert screen == shown.rstrip(), (actions, term.screen.dump())
    assert term.wait() == 0
