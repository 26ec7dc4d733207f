"""vi on real pseudo-terminals: keystroke scripts compared with vim on the same keys, screen
texts, messages, signals, and the safety of writing."""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from kvtest import KORVANE, as_ordinary_user, polls_without_limit

VIM = shutil.which("vim")
STATUS = re.compile(rb"\d+%")
# Both editors start with the same options for the comparisons.
PLAIN = ":set noai noic nosm\r"

TEXT = (b"alpha beta gamma\n  delta (epsilon) zeta\n\neta theta\n"
        b"iota kappa lambda\nmu nu.xi omicron\n")


def send_keys(term, keys, peer=False):
    """Keys in pieces: after a lone ESC, the next key waits until our vi has taken the ESC as a
    key of its own (it waits for the next key without a time limit); the peer gets a pause
    longer than its key reader's wait."""
    if isinstance(keys, str):
        keys = keys.encode("latin-1")
    for piece in re.split(rb"(\x1b)", keys):
        reads = reads_of(term.program_pid)
        if piece:
            term.send(piece)
        if piece == b"\x1b":
            if peer:
                # Its wait for more of a key sequence starts when it has read the ESC, not when
                # the ESC was sent: a busy machine may run it only much later.
                term.wait_for(lambda: reads_of(term.program_pid) > reads, what="the ESC read")
                time.sleep(0.08)
            else:
                term.wait_for(lambda: reads_of(term.program_pid) > reads and
                              (polls_without_limit(term.program_pid) or reads_of(term.program_pid) == float("inf")),
                              what="the ESC read and taken alone")


def reads_of(pid):
    """The read calls process pid has made so far (a very large number once it is gone)."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return int(next(line for line in f if line.startswith("syscr:")).split()[1])
    except OSError:
        return float("inf")


def start_vi(pty_term, *args, rows=24, cols=80, env=None, **kw):
    term = pty_term([str(KORVANE), "vi", *map(str, args)], rows=rows, cols=cols, env=env,
                    results=False, **kw)
    return term


def vi_session(pty_term, tmp_path, keys, text=TEXT, args=(), name="f.txt", env=None):
    """Runs our vi on a file with the keys (which end it); the file's bytes afterwards."""
    path = tmp_path / name
    if text is not None:
        path.write_bytes(text)
    term = start_vi(pty_term, *args, name, env=env)
    term.expect(STATUS)
    send_keys(term, keys)
    status, _ = term.finish(timeout=20)
    assert status == 0, term.output[-400:]
    return path.read_bytes() if path.exists() else None


def vim_session(pty_term, tmp_path, keys, text=TEXT, args=(), name="f.txt", env=None):
    d = tmp_path / "vim"
    d.mkdir(exist_ok=True)
    path = d / name
    if text is not None:
        path.write_bytes(text)
    term = pty_term([VIM, "-u", "NONE", "-C", "-n", "-i", "NONE", *map(str, args), name],
                    rows=24, cols=80, cwd=d, results=False, env={"HOME": str(d), **(env or {})})
    term.expect(name)
    term.await_idle()
    send_keys(term, keys, peer=True)
    term.finish(timeout=20)
    return path.read_bytes() if path.exists() else None


# Keys run on TEXT by both editors, then written.
SAME_AS_VIM = [
    ("x", "x"), ("count-x", "3x"), ("X", "$X"), ("count-X", "$3X"),
    ("dw", "dw"), ("count-dw", "2dw"), ("dw-last-word", "$bdw"), ("dw-punct", "jwwdw"),
    ("cw", "cwNEW\x1b"), ("cw-count", "2cwX\x1b"), ("cw-one-letter", "ecwZ\x1b"),
    ("de", "de"), ("db", "wwdb"), ("d$", "wd$"), ("D", "wD"), ("d0", "wd0"), ("d^", "jwwd^"),
    ("dd", "dd"), ("count-dd", "3dd"), ("dj", "jdj"), ("dk", "jjdk"), ("dG", "jjdG"),
    ("d-f", "dfa"), ("d-t", "dtm"), ("d-percent", "jf(d%"), ("d-mark", "jmajjd'a"),
    ("yy-p", "yyp"), ("yy-P", "jyyP"), ("count-yy", "2yyGp"), ("yw-P", "wywP"), ("yw-p", "yw$p"),
    ("Y", "jYGp"), ("registers", "\"ayyj\"byyG\"ap\"bp"),
    ("upper-register", "j\"Ayyk\"ap"),
    ("dot-dw", "dw."), ("dot-x", "x.."), ("dot-insert", "ihello \x1bj."),
    ("dot-append", "A!\x1bj."), ("dot-count", "3x."), ("dot-dd", "dd."),
    ("dot-cw", "cwX\x1bw."), ("dot-o", "ofoo\x1b."), ("dot-tilde", "~.."),
    ("dot-new-count", "dw2."), ("dot-count-x", "x3."), ("dot-count-dd", "dd2."), ("dot-count-kept", "2x.j."),
    ("U", "jxxxU"), ("U-after-edits", "jwdwxxU"),
    ("search", "/gamma\rx"), ("search-n", "/a\rnnx"), ("search-back", "G?eta\rx"),
    ("search-wrap", "G/alpha\rx"), ("search-back-wrap", "?mu\rx"), ("search-N", "/ta\rNx"),
    ("search-empty-reuses", "/eta\r/\rx"), ("search-empty-turns", "G/eta\r?\rx"),
    ("search-missing", "w/zzz\rx"),
    ("f", "fax"), ("count-f", "2fax"), ("f-semicolon", "fa;x"), ("t", "tax"), ("f-comma", "$Fa"),
    ("percent", "jf(%x"), ("brace-forward", "}dd"), ("brace-back", "G{dd"),
    ("w", "wwx"), ("W", "jWWx"), ("b", "$bx"), ("B", "j$Bx"), ("e", "eex"), ("E", "jEEx"),
    ("w-empty-line", "jwwwwx"),
    ("J", "J"), ("J-dot", "jjjJ."),
    ("r", "rX"), ("tilde", "5~"),
    ("shift-right", ">>"), ("shift-lines", "j>j"), ("shift-left", "j>><<"),
    ("o", "oNEW\x1b"), ("O", "jOnew\x1b"), ("O-first", "Otop\x1b"),
    ("I", "jIbeg\x1b"), ("A", "Aend\x1b"), ("a", "ahi\x1b"), ("i", "3lix\x1b"),
    ("s", "sX\x1b"), ("count-s", "3sX\x1b"), ("R", "RABC\x1b"), ("R-past-end", "$Rxyz\x1b"),
    ("C", "wCnew\x1b"), ("G", "3Gx"), ("G-last", "Gx"), ("gg", "Ggg x"),
    ("plus", "+x"), ("minus", "jj-x"), ("enter", "\rx"), ("dollar-count", "2$x"),
    ("bar", "5|x"), ("h-l", "llhx"), ("caret", "j$^x"), ("zero", "j$0x"),
    ("L", "Lx"), ("H", "GHx"),
    ("ctrl-v-insert", "i\x16\x01\x1b"), ("insert-backspace", "iabc\x7f\x7fd\x1b"),
    ("count-w", "3wx"), ("count-b", "$2bx"), ("count-e", "3ex"), ("dh", "$2dh"),
    ("dl", "3dl"), ("d-semicolon", "fad;"), ("c$", "wc$END\x1b"), ("cc", "jccnew\x1b"),
    ("cc-last", "Gccend\x1b"), ("dd-last", "Gdd"), ("dd-last-x", "Gddx"), ("xp", "xp"), ("ddp", "ddp"),
    ("c-count", "2ccX\x1b"), ("db-start", "db"),
    ("x-empty-line", "jjx"), ("tilde-end", "$~~"), ("ctrl-d", "\x04x"), ("shift-left-spaces", "j<<"),
    ("w-across-lines", "$wx"), ("b-across-lines", "j0bx"), ("e-across-lines", "$ex"),
    ("cw-on-blank", "5lcwX\x1b"), ("dw-before-punct", "jwdw"), ("W-punct", "jWdW"), ("E-punct", "jWdE"),
    ("B-back", "j$dB"), ("de-end-of-line", "$de"), ("dollar-d", "jd$"), ("D-count-free", "jwD"),
    ("paragraph-y", "y}P"), ("percent-back", "jf)%x"),
    ("insert-enter", "wi\r\x1b"), ("append-enter", "A\rnew\x1b"),
    ("replace-erase", "Rab\x7fc\x1b"), ("put-char-line-end", "yl$p"), ("P-char", "wylP"),
    ("register-put-line", "\"ayw\"ap"), ("marks-jump", "jjmagg'ax"), ("search-dot", "/eta\rx.n."),
    ("search-n-count", "/a\r3nx"), ("j-count", "3jx"), ("k-count", "G2kx"), ("gg-count", "3ggx"),
    ("H-count", "2Hx"), ("L-count", "2Lx"), ("number-then-G", "2GD"), ("A-dot", "Aa\x1bj.j."),
    # ex commands
    ("ex-range-d", ":1,3d\r"), ("ex-d", ":2d\r"), ("ex-dollar-d", ":$d\r"), ("ex-dot-d", "j:.d\r"),
    ("ex-marks", "jmajjmb:'a,'bd\r"), ("ex-pattern", ":/eta/d\r"), ("ex-number", ":4\rx"),
    ("ex-yank", ":2,3y\rGp"), ("ex-s", ":s/a/X/\r"), ("ex-s-g", ":s/a/X/g\r"),
    ("ex-s-all", ":%s/a/X/g\r"), ("ex-s-delimiter", ":%s#a#X#g\r"), ("ex-s-range", ":2,4s/e/E/\r"),
    ("ex-s-match-length", ":s/l.*/X/\r"), ("ex-s-blanks", ":s/a b/c d/\r"),
    ("ex-s-empty-matches", ":%s/x*/-/g\r"), ("ex-s-e-star", ":4s/e*/-/g\r"),
    ("ex-s-no-match-line", ":3s/a/X/\r"), ("ex-0r", ":0\rx"),
    ("ex-dot-range", "j:.,$d\r"), ("ex-blanks", ": 1 , 2 d\r"), ("ex-y-then-P", ":4y\rP"),
    ("ex-s-count-g", ":%s/e/-/g\r"), ("ex-s-caret", ":2s/^ */X/\r"), ("ex-s-longer", ":%s/a/ABC/g\r"), ("ex-s-anchor", ":%s/^/> /\r"), ("ex-s-end", ":%s/a$/A/\r"),
]


@pytest.mark.skipif(not VIM, reason="vim is not installed (scripts/deps)")
@pytest.mark.parametrize("keys", [c[1] for c in SAME_AS_VIM], ids=[c[0] for c in SAME_AS_VIM])
def test_keys_give_what_vim_gives(pty_term, tmp_path, keys):
    ours = vi_session(pty_term, tmp_path, PLAIN + keys + "\x1b:wq\r")
    theirs = vim_session(pty_term, tmp_path, PLAIN + keys + "\x1b:wq\r")
    assert ours == theirs


# Empty ranges, line-end matches and paragraphs: keys on a text of their own, compared with vim.
EMPTY_LINE = b"one\n\ntwo\nthree\n"
LINE_ENDS = b"a;\nb;\nc;\nd\n"
BLANK_TAILS = b"abc   \n\nxyz  \n  \nend\n"
PARAGRAPHS = b"a\nb\n\nc\nd\n\ne\n"
MIXED = b"one two\n\n  three four\nfive\n"
SAME_AS_VIM_ON_TEXT = [
    ("cw-empty-line", EMPTY_LINE, "jcwX\x1b"), ("cw-empty-line-word", EMPTY_LINE, "jcwfoo\x1b"),
    ("c-dollar-empty-line", EMPTY_LINE, "jc$X\x1b"),
    ("C-empty-line", EMPTY_LINE, "jCX\x1b"), ("d-dollar-empty-line", EMPTY_LINE, "jd$"),
    ("D-empty-line", EMPTY_LINE, "jD"), ("y-dollar-empty-line", EMPTY_LINE, "jy$P"),
    ("dl-empty-line", EMPTY_LINE, "jdl"), ("d0-column-0", EMPTY_LINE, "d0"), ("dh-column-0", EMPTY_LINE, "dh"),
    ("y0-column-0", EMPTY_LINE, "y0P"), ("shift-l-empty-line", EMPTY_LINE, "j>l"),
    ("shift-h-column-0", EMPTY_LINE, ">h"), ("c-dollar-count", EMPTY_LINE, "j2c$X\x1b"),
    ("dot-cw-empty-line", EMPTY_LINE, "jcwX\x1bj0."),
    ("dt-next", b"ant\n", "dtn"), ("ct-next", b"ant\n", "ctnX\x1b"), ("t-next-then-x", b"ant\n", "tnx"),
    ("search-dollar-n", LINE_ENDS, "/$\rnnx"), ("search-blanks-dollar-n", LINE_ENDS, "/ *$\rnnx"),
    ("search-back-dollar-N", LINE_ENDS, "G?$\rNNx"), ("search-dollar-count", LINE_ENDS, "/$\r2nx"),
    ("search-dollar-wraps", LINE_ENDS, "G/$\rnx"), ("search-caret-n", LINE_ENDS, "/^\rnx"),
    ("search-semicolon-n", LINE_ENDS, "/;\rnx"),
    ("s-blanks-at-end", BLANK_TAILS, ":%s/[[:space:]][[:space:]]*$//\r"),
    ("s-blank-run", BLANK_TAILS, ":s/c\\s*/C/\r"), ("s-blank-run-g", BLANK_TAILS, ":%s/ *$/./g\r"),
    ("brace-back-first-line", PARAGRAPHS, "G{iX\x1b"), ("brace-back-twice", PARAGRAPHS, "G{{iX\x1b"),
    ("brace-back-from-text", PARAGRAPHS, "4j{iX\x1b"), ("brace-back-count", PARAGRAPHS, "G2{iX\x1b"),
    ("brace-forward-twice", PARAGRAPHS, "}}iX\x1b"), ("d-brace-back-empty-line", PARAGRAPHS, "Gkd{"),
    ("d-brace-back-line-start", PARAGRAPHS, "4jd{"), ("d-brace-back-mid-line", b"a\nbb\n\ncc\ndd\n", "Gld{"),
    ("y-brace-back", PARAGRAPHS, "4jy{P"), ("d-brace-mid-line", b"aa\nbb\n\ncc\n", "ld}"),
    ("c-brace-mid-line", b"aa\nbb\n\ncc\n", "lc}X\x1b"),
    # an exclusive end at the start of a line stays on the line before, and from a line's
    # start the range is whole lines; a line motion that cannot move changes nothing
    ("db-from-empty-line", MIXED, "jdb"), ("dB-from-empty-line", MIXED, "jdB"),
    ("cb-from-empty-line", MIXED, "jcbX\x1b"), ("yb-from-empty-line", MIXED, "jybP"),
    ("cb-onto-empty-line", MIXED, "jj0cbX\x1b"), ("d-brace-back-to-top", MIXED, "jd{"),
    ("y-brace-back-to-top", MIXED, "jy{P"), ("c-brace-back-to-top", MIXED, "jc{X\x1b"),
    ("d-brace-to-the-end", MIXED, "jj0d}"), ("dk-on-first-line", MIXED, "0dk"),
    ("d-minus-on-first-line", MIXED, "0d-"), ("ck-on-first-line", MIXED, "0ckX\x1b"),
    ("y-minus-on-first-line", MIXED, "0y-P"), ("c-brace-on-top", MIXED, "0c{X\x1b"),
    ("dj-on-last-line", MIXED, "Gdj"), ("d-plus-on-last-line", MIXED, "Gd+"),
    ("cw-on-blanks", MIXED, "jj0cwX\x1b"), ("cW-on-blanks", MIXED, "jj0cWX\x1b"),
    ("cw-on-blanks-count", MIXED, "jj02cwX\x1b"),
]

# Keys on a text of their own beside vim in a UTF-8 locale; <Up> and <Down> are the cursor keys.
SHORT = b"abcdefgh\nab\nabcdefgh\n"
SENTENCES = b"One two. Three (four.) Five?  Six\nseven.\n\nEight nine.\n"
FIVE = b"a1\na2\na3\na4\na5\n"
SAME_AS_VIM_KEYS = [
    # the text's last newline stays; a text of no lines is written as an empty file
    ("de-keeps-final-newline", b"\talpha\n", "^2de"), ("dw-keeps-final-newline", b"ab cd\n", "w3dw"),
    ("dd-only-line", b"one\n", "dd"), ("d-percent-empty", TEXT, ":%d\r"), ("dd-then-o", b"one\n", "ddofoo\x1b"),
    ("empty-file-kept", b"", "x"), ("empty-line-file", b"\n", "x"),
    # patterns match characters
    ("s-dot-utf8", b"caf\xc3\xa9 au\n", ":s/caf./X/\r"), ("search-dot-utf8", b"caf\xc3\xa9 au\n", "3l/.\rx"),
    ("s-empty-matches-utf8", b"\xc3\xa9t\xc3\xa9\n", ":s/x*/-/g\r"), ("s-class-utf8", b"\xc3\xa9a\n", ":s/[^a]/X/\r"),
    ("search-back-utf8", b"a\xc3\xa9b\xc3\xa9\n", "$?.\rx"),
    # backward, a match at a line's end counts from the line's last character
    ("search-back-empty-at-end-count", b"abc\nde\n", "j$?x*\r2nx"), ("search-back-empty-utf8", b"ab\xc3\xa9\n\nde\n", "G?x*\r3nx"),
    ("search-back-dollar-count", b"abc\nde\n", "G$?$\r2nx"),
    # keys are characters
    ("r-utf8", b"abc\n", "r\u00e9"), ("R-utf8", b"abcd\n", "R\u00f1\x1b"), ("R-utf8-over-utf8", "\u00e9\u00e9x\n".encode(), "R\u20ac\x1b"),
    ("backspace-utf8", b"abc\n", "A\u20ac\x7f\x1b"), ("R-backspace-utf8", b"abc\n", "R\u00e9\x7fX\x1b"),
    ("count-r-utf8", b"abcd\n", "3r\u00e9"),
    # R keeps the unnamed register; "A appends; a named register fills the unnamed one
    ("R-keeps-unnamed", TEXT, "ywwRXY\x1bp"), ("append-register", TEXT, "\"ayw\"Aywj\"ap"),
    ("append-register-lines", TEXT, "\"ayyj\"AyyG\"ap"), ("named-delete-fills-unnamed", TEXT, "\"addp"),
    ("named-yank-fills-unnamed", TEXT, "\"byyjp"),
    # f, t, F, T and ; from an empty line fail, changing nothing
    ("df-empty-line", EMPTY_LINE, "jdft"), ("dt-empty-line", EMPTY_LINE, "jdtt"), ("f-empty-line", EMPTY_LINE, "jftx"),
    ("dF-empty-line", EMPTY_LINE, "jdFe"), ("semicolon-empty-line", EMPTY_LINE, "fejd;"),
    ("F", TEXT, "$Fax"), ("T", TEXT, "$dTa"), ("F-comma", TEXT, "$2Fa,x"), ("T-semicolon", TEXT, "$Ta;x"),
    # counts between operator and motion, and gg as a motion
    ("d2w", TEXT, "d2w"), ("d3w", TEXT, "d3w"), ("c3l", TEXT, "c3lX\x1b"), ("y2j", TEXT, "y2jGp"), ("2d3w", TEXT, "2d3w"),
    ("dgg", TEXT, "jjdgg"), ("ygg", TEXT, "jjyggGp"), ("cgg", TEXT, "jjcggX\x1b"), ("d2gg", TEXT, "4Gd2gg"),
    ("dot-d2w", TEXT, "d2wj."),
    # counts on inserts, r, p, P, J and through .
    ("count-i", TEXT, "3ix\x1b"), ("count-a", TEXT, "2aab\x1b"), ("count-A", TEXT, "3A!\x1b"),
    ("count-I", TEXT, "j2I>\x1b"), ("count-o", TEXT, "3ofoo\x1b"), ("count-O", TEXT, "j2Obar\x1b"),
    ("count-R", TEXT, "3Rab\x1b"), ("count-R-past-end", b"abc\n", "2Rxy\x1b"), ("count-r", TEXT, "3rx"),
    ("count-r-too-many", TEXT, "$3rx"), ("count-p", TEXT, "yw3p"), ("count-P", TEXT, "yy2P"),
    ("dot-count-insert", TEXT, "ix\x1b3."), ("dot-count-o", TEXT, "2oab\x1bj."), ("count-J", TEXT, "3J"),
    ("count-J-2", TEXT, "2J"), ("count-i-enter", TEXT, "2ia\rb\x1b"),
    # S
    ("S", TEXT, "jSnew\x1b"), ("count-S", TEXT, "2SX\x1b"), ("dot-S", TEXT, "SX\x1bj."),
    # the column j and k keep, the start, M, J's blanks, ranges past the end, searches, failed changes
    ("j-wanted-column", SHORT, "5ljjx"), ("k-wanted-column", SHORT, "G5lkkx"), ("dollar-j", b"abc\nabcdef\nab\n", "$jjx"),
    ("dollar-j-k", b"abcdef\nab\nabcdefgh\n", "$jjkx"), ("first-nonblank-start", b"   abc\n", "x"),
    ("M-short-file", TEXT, "Mx"), ("M-two-lines", b"a\nb\n", "Mx"),
    ("J-trailing-blank", b"a \nb\n", "J"), ("J-paren", b"a\n)b\n", "J"), ("J-sentence", b"a.\nb\n", "J"),
    ("J-empty-next", b"a\n\nb\n", "3J"), ("J-empty-first", b"\nb\n", "J"), ("J-tab", b"a\t\nb\n", "J"),
    ("J-indent", b"a\n   b\n", "J"), ("J-last-line", b"a\nb\n", "jJx"),
    ("ex-d-past-end", TEXT, ":9d\r"), ("ex-range-past-end", TEXT, ":2,9d\r"), ("ex-goto-past-end", TEXT, ":9\rx"),
    ("search-no-overlap", b"    baz\n", "/  \rnrX"), ("search-no-overlap-aa", b"aaaaaa\n", "/aa\rnrX"),
    ("failed-change-not-repeated", TEXT, "xdfz."), ("failed-change-count", TEXT, "dwjdtz."),
    # sentences; :s replacements and delimiters
    ("sentence-forward", SENTENCES, ")x"), ("sentence-forward-count", SENTENCES, "3)x"),
    ("sentence-back", SENTENCES, "$(x"), ("sentence-back-lines", SENTENCES, "G((x"),
    ("d-sentence", SENTENCES, "d)"), ("sentence-empty-line", SENTENCES, "4)x"), ("c-sentence", SENTENCES, "wc)X\x1b"),
    ("s-ampersand", TEXT, ":s/beta/[&]/\r"), 
    ("s-escaped-ampersand", TEXT, ":s/beta/\\&/\r"), ("s-no-closing", TEXT, ":s/beta/2\r"),
    ("s-no-replacement", TEXT, ":s/beta \r"), ("s-global-ampersand", TEXT, ":%s/a/<&>/g\r"),
    ("s-space-star-dollar", b"abc\n\nxyz\n", ":%s/[[:space:]]*$/!/\r"),
    ("s-dollar-empty-lines", b"abc\n\n\nxyz\n", ":%s/$/!/\r"), ("s-star-empty-lines", b"a\n\nb\n", ":%s/x*/-/\r"),
    # found by bench/vi_random_sessions.py: failed motions under > and <, counts past the last
    # paragraph, J after an empty line, UTF-8 letters in words, M and | under operators, D and C
    # with counts, N%, U with nothing to undo
    ("shift-failed-find", TEXT, ">fz"), ("shift-down-last-line", TEXT, "G>\r"), ("shift-k-first-line", TEXT, ">k"),
    ("shift-h-still-shifts", TEXT, ">h"), ("count-brace-past-end", b"a\nb\n\nc\n", "3}>>"),
    ("count-brace-back-past-start", b"a\n\nb\nc\n", "G3{x"), ("J-after-empty-line", b"a  \n\n  b\n", "3J"),
    ("J-blank-line-between", b"a\n  \nb\n", "3J"),
    ("dw-utf8-word", "\u00fcber zeta\n".encode(), "dw"), ("w-utf8", "caf\u00e9 au\n".encode(), "wx"),
    ("dM", TEXT, "dM"), ("d-bar", TEXT, "wd5|"), ("count-D", TEXT, "w2D"), ("count-C", TEXT, "w2CX\x1b"),
    ("count-percent", TEXT, "d50%"), ("count-percent-move", TEXT, "80%x"), ("U-unchanged", TEXT, "lUx"),
    ("tilde-utf8", "\u00fcber \u00c9t\u00e9\n".encode(), "~w3~"), ("J-sentence-then-blank", b"a? \nb\n", "J"),
    ("dollar-count-last-line", TEXT, "G2D"), ("dd-count-last-line", TEXT, "G3dd"), ("cc-count-past-end", TEXT, "5G4ccX\x1b"),
    ("sentence-from-blank", b"    one. two\n", "0)x"), ("sentence-after-dot", SENTENCES, "2f.)x"),
    ("sentence-from-empty-lines", b"a.\n\n\n  b c\n", "j)x"), ("sentence-count-past-end", SENTENCES, "9)x"),
    ("sentence-count-to-end", SENTENCES, "7)x"), ("d-sentence-count-to-end", SENTENCES, "d6)"),
    ("dw-empty-line", b"a\n\n  b c\n", "jdw"), ("dw-empty-lines", b"a\n\n\nb c\n", "jdw"),
    ("count-dw-empty-line", b"a\n\nb c\n", "j2dw"), ("shift-sentence-back-past-start", b"  a. b\n  c\n", "j<3("),
    ("bracket-takes-a-key", TEXT, "[kx"),
    # U as vim keeps it: the line of the latest change (not of an ex command), where U leaves the
    # cursor, and U undoing U
    ("U-after-s-keeps-it", TEXT, ":s/a/X/\rU"), ("U-twice", TEXT, "wxxUU"), ("U-then-x", TEXT, "wwxxUx"),
    ("U-from-another-line", TEXT, "wxjjU"), ("U-after-o", TEXT, "ofoo\x1bU"), ("U-after-insert", TEXT, "wiab\x1bxU"),
    # an Enter typed in an insert leaves U no line; the o command's own line is U's
    ("U-after-insert-enter", b"abc\ndef\n", "A12\r34\x1bU"), ("U-after-insert-enter-then-x", b"abc\ndef\n", "A12\r34\x1bxU"),
    ("U-after-split", b"abc\ndef\n", "lix\ry\x1bkU"), ("U-after-O-enter", b"abc\ndef\n", "Oab\rcd\x1bU"),
    ("U-after-R-enter", b"abc\ndef\n", "Rxy\rzw\x1bU"), ("U-after-O", b"abc\ndef\n", "Oab\x1bU"),
    # a count before : is a range from the cursor's line; offsets; of three addresses the last two
    ("count-colon", FIVE, "j3:s/a/X/\r"), ("count-one-colon", FIVE, "j1:d\r"), ("count-colon-erased", FIVE, "j3:\x7f\x7f3d\r"),
    ("count-colon-past-end", FIVE, "40:2,$s/a/X/\r"), ("count-colon-then-address", FIVE, "j30:.s/a/;/\r"),
    ("ex-offsets-bare", FIVE, "jj:-,+d\r"), ("ex-offset-before-first", FIVE, "jj:-3d\r"), ("ex-three-addresses", FIVE, "jj:1,2,4d\r"),
    ("ex-offset-goto", FIVE, "jj:+2\rx"), ("ex-dot-offsets", FIVE, "jj:.-1,.+1s/a/X/\r"),
    ("shift-brace-leaves-last-line", b"a\n\nb c\nd\n", "jj>{"), ("shift-w-to-next-line", b"a b\nc\n", "w>w"),
    ("d-space-over-line-end", b"ab\n\ncd\n", "jd2 "), ("space-over-line-end", b"ab\ncd\n", "l x"),
    ("backspace-over-line-start", b"ab\ncd\n", "j\x7fx"), ("backspace-onto-empty-line", b"ab\n\ncd\n", "jj\x7fiX\x1b"),
    ("d-backspace-over-line-start", b"ab\ncd\n", "jd\x7f"),
    ("shift-keeps-unnamed", TEXT, "yyj>>p"), ("failed-put-not-repeated", TEXT, "x\"bp\x1b."),
    # the cursor keys in insert mode keep the column
    ("insert-down", b"abcdef\nxy\n", "A<Down>Z\x1b"), ("insert-down-long", b"abcdef\nxyzxyzxyz\n", "A<Down>Z\x1b"),
    ("insert-up", b"xy\nabcdef\n", "jA<Up>Z\x1b"), ("insert-down-twice", SHORT, "A<Down><Down>Z\x1b"),
    # ( goes back to the text's start even where it is blank
    ("sentence-back-to-blank-start", b"  xx yy\n", "$(iX\x1b"), ("sentence-back-over-blank-line", b"  \nzeta,\nb\n", "j$(iX\x1b"),
    ("sentence-back-blank-then-empty", b" \n\n  b c\n", "G$((iX\x1b"), ("sentence-back-empty-first", b"\n  b c\n", "G$(iX\x1b"),
    ("shift-sentence-at-start", b"eta\n\nbeta\n", ">("), ("c-sentence-at-start", b"eta\n\nbeta\n", "c(X\x1b"),
    ("count-sentence-back-at-start", b"a. b\nc\n", ">3("),
]
ARROWS = {"<Up>": b"\x1b[A", "<Down>": b"\x1b[B"}


def send_arrow_keys(term, keys, peer=False):
    for piece in re.split(r"(<Up>|<Down>)", keys):
        if piece in ARROWS:
            term.send(ARROWS[piece])
        elif piece:
            send_keys(term, piece.encode(), peer=peer)


@pytest.mark.skipif(not VIM, reason="vim is not installed (scripts/deps)")
@pytest.mark.parametrize("text,keys", [c[1:] for c in SAME_AS_VIM_KEYS], ids=[c[0] for c in SAME_AS_VIM_KEYS])
def test_more_keys_give_what_vim_gives(pty_term, tmp_path, text, keys):
    results = []
    for peer in (False, True):
        d = tmp_path / ("vim" if peer else "ours")
        d.mkdir()
        (d / "f.txt").write_bytes(text)
        if peer:
            term = pty_term([VIM, "-u", "NONE", "-N", "-n", "-i", "NONE", "f.txt"], rows=24, cols=80, cwd=d,
                            results=False, env={"HOME": str(d), "LC_ALL": "C.UTF-8"})
            term.expect("f.txt")
            term.await_idle()
        else:
            term = start_vi(pty_term, "f.txt", cwd=d)
            term.expect(STATUS)
        send_arrow_keys(term, PLAIN + keys + "\x1b:wq\r", peer=peer)
        term.finish(timeout=20)
        results.append((d / "f.txt").read_bytes())
    assert results[0] == results[1]


def two_editors(pty_term, tmp_path, files, keys, args=()):
    """Runs both editors on the files (a dict of names and bytes) with the keys: the files after."""
    results = []
    for peer in (False, True):
        d = tmp_path / ("vim" if peer else "ours")
        d.mkdir()
        for name, data in files.items():
            (d / name).write_bytes(data)
        if peer:
            term = pty_term([VIM, "-u", "NONE", "-N", "-n", "-i", "NONE", *args], rows=24, cols=80, cwd=d,
                            results=False, env={"HOME": str(d), "LC_ALL": "C.UTF-8"})
        else:
            term = start_vi(pty_term, *args, cwd=d)
        if keys:
            if peer:
                term.await_idle()
            else:
                term.expect(STATUS)
            send_keys(term, keys, peer=peer)
        term.finish(timeout=20)
        results.append({p.name: p.read_bytes() for p in sorted(d.iterdir()) if p.is_file()})
    return results


FILE_CASES = [
    # a write to another file leaves the text modified: :q refuses, :wq then writes the file
    ("w-other-then-q", {"f.txt": TEXT}, ["f.txt"], "x:w b.txt\r:q\r:wq\r"),
    ("w-other-then-q-bang", {"f.txt": TEXT}, ["f.txt"], "x:w b.txt\r:q\r:q!\r"),
    ("w-range-own-then-q", {"f.txt": TEXT}, ["f.txt"], "x:1,2w\r:q\r:wq\r"),
    ("w-own-then-q", {"f.txt": TEXT}, ["f.txt"], "x:w\r:q\r"),
    # :w >> appends; :e # edits the alternate file
    ("w-append", {"f.txt": TEXT, "b.txt": b"old\n"}, ["f.txt"], ":2,3w >> b.txt\r:w>>b.txt\r:q\r"),
    ("e-alternate", {"f.txt": TEXT, "b.txt": b"bee\n"}, ["f.txt"], ":e b.txt\rx:w\r:e #\rx:w\r:e #\rx:wq\r"),
    ("e-alternate-after-w", {"f.txt": TEXT, "b.txt": b"bee\n"}, ["f.txt"], ":w c.txt\r:e #\rx:wq\r"),
    # each -c in turn
    ("c-twice", {"f.txt": b"abc a\n"}, ["-c", "%s/a/b/g", "-c", "wq", "f.txt"], ""),
    ("c-three", {"f.txt": b"abc a\n"}, ["-c", "s/a/X/", "-c", "s/a/Y/", "-c", "wq", "f.txt"], ""),
]


@pytest.mark.skipif(not VIM, reason="vim is not installed (scripts/deps)")
@pytest.mark.parametrize("files,args,keys", [c[1:] for c in FILE_CASES], ids=[c[0] for c in FILE_CASES])
def test_files_written_as_vim_writes_them(pty_term, tmp_path, files, args, keys):
    ours, theirs = two_editors(pty_term, tmp_path, files, keys, args)
    assert ours == theirs


def test_w_other_keeps_modified_and_q_says_so(pty_term, tmp_path):
    (tmp_path / "f.txt").write_bytes(TEXT)
    term = start_vi(pty_term, "f.txt")
    converse(term, [("", STATUS), ("x:w b.txt\r", '"b.txt" 6L'), (":q\r", "No write since last change (:q! overrides)")])
    term.send(":q!\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "f.txt").read_bytes() == TEXT
    assert (tmp_path / "b.txt").read_bytes() == TEXT[1:]


def test_e_hash_without_alternate_and_append_to_missing(pty_term, tmp_path):
    (tmp_path / "f.txt").write_bytes(TEXT)
    term = start_vi(pty_term, "f.txt")
    converse(term, [("", STATUS), (":e #\r", "No alternate file name"),
                    (":w >> none.txt\r", '"none.txt" No such file or directory')])
    term.send(":q\r")
    assert term.finish()[0] == 0
    assert not (tmp_path / "#").exists() and not (tmp_path / "none.txt").exists()
    assert not any(p.name.startswith(">") for p in tmp_path.iterdir())


# Where vim's motion fails, a c over an empty character range still changes it (and inserts).
OWN_EMPTY_CHANGES = [
    ("cl-empty-line", EMPTY_LINE, "jclX\x1b", b"one\nX\ntwo\nthree\n"),
    ("ch-column-0", EMPTY_LINE, "chX\x1b", b"Xone\n\ntwo\nthree\n"),
    ("c0-column-0", EMPTY_LINE, "lc0X\x1b0c0Y\x1b", b"YXne\n\ntwo\nthree\n"),
]


@pytest.mark.parametrize("text,keys,result", [c[1:] for c in OWN_EMPTY_CHANGES], ids=[c[0] for c in OWN_EMPTY_CHANGES])
def test_c_over_an_empty_range_inserts(pty_term, tmp_path, text, keys, result):
    assert vi_session(pty_term, tmp_path, PLAIN + keys + "\x1b:wq\r", text=text) == result


@pytest.mark.skipif(not VIM, reason="vim is not installed (scripts/deps)")
@pytest.mark.parametrize("text,keys", [c[1:] for c in SAME_AS_VIM_ON_TEXT], ids=[c[0] for c in SAME_AS_VIM_ON_TEXT])
def test_keys_on_text_give_what_vim_gives(pty_term, tmp_path, text, keys):
    ours = vi_session(pty_term, tmp_path, PLAIN + keys + "\x1b:wq\r", text=text)
    theirs = vim_session(pty_term, tmp_path, PLAIN + keys + "\x1b:wq\r", text=text)
    assert ours == theirs


# Data that both editors keep byte for byte through an edit of the first line.
DATA = [
    ("no-final-newline", b"one\ntwo"),
    ("nul-bytes", b"a\0b\nc\0\0d\n"),
    ("long-line", b"x" * 100000 + b"\nend\n"),
    ("all-bytes", bytes(range(256)) + b"\n"),
    ("crlf", b"one\r\ntwo\r\n"),
]


@pytest.mark.skipif(not VIM, reason="vim is not installed (scripts/deps)")
@pytest.mark.parametrize("text", [d[1] for d in DATA], ids=[d[0] for d in DATA])
@pytest.mark.parametrize("keys", ["Gx", "ggyyGp", "G$x"], ids=["x", "yank-put", "end"])
def test_data_survives_edits(pty_term, tmp_path, text, keys):
    ours = vi_session(pty_term, tmp_path, keys + ":wq\r", text=text)
    theirs = vim_session(pty_term, tmp_path, keys + ":wq\r", text=text)
    assert ours == theirs


# This editor's own values where vim differs.
OWN_VALUES = [
    ("u-is-not-an-undo", "xu", b"lpha beta gamma\n"),
    # the key after a lead byte that no continuation follows is still a key: here the ESC
    ("key-after-a-cut-character", "ia\xc3", b"a\xc3alpha beta gamma\n"),
    ("after-named-delete-unnamed-kept", "yw\"adwP", b"alpha beta gamma\n"),
    ("autoindent-is-on", "jA\rx\x1b", b"alpha beta gamma\n  delta (epsilon) zeta\n  x\n"),
    ("ignorecase-is-on", "/ALPHA\rx:s/BETA/b/\r", b"lpha b gamma\n"),
    ("count-before-operator", "2dw", b"gamma\n"),
    # groups in the extended syntax (vim's own syntax writes them \( \))
    ("s-groups", ":s/(al)(pha)/\\2\\1/\r", b"phaal beta gamma\n"),
    ("s-global-groups", ":%s/(a)(.)/<\\2\\1>/g\r", b"<la>ph< a>bet< a>g<ma>ma\n"),
    ("extended-patterns", "/(kap|lam)+b\rx", b"alpha beta gamma\n  delta (epsilon) zeta\n\neta theta\n"
     b"iota kappa ambda\n"),
    ("line-anchors", "/^eta\rx:%s/a$/A/\r", b"alpha beta gammA\n  delta (epsilon) zetA\n\nta thetA\n"),
]


@pytest.mark.parametrize("keys,first_lines", [c[1:] for c in OWN_VALUES], ids=[c[0] for c in OWN_VALUES])
def test_own_values(pty_term, tmp_path, keys, first_lines):
    out = vi_session(pty_term, tmp_path, keys + "\x1b:wq\r")
    assert out.startswith(first_lines), out


def test_dot_repeats_count_and_typed_text(pty_term, tmp_path):
    out = vi_session(pty_term, tmp_path, "2cwX\x1bj0.:wq\r")
    assert out.split(b"\n")[:2] == [b"X gamma", b"X(epsilon) zeta"]


def test_ex_s_faults_of_the_text(pty_term, tmp_path):
    text = b"one\nabc\ntwo o\n"
    out = vi_session(pty_term, tmp_path, ":1s/o.*/X/\r:2s/x*/-/g\r:1,2s/e*/-/g\r:wq\r", text=text)
    # line 1 "X", then "-X": nothing at the end of a line already changed; "abc" -> "-a-b-c"
    # -> "-" before each byte but the dashes that matched before
    assert out.split(b"\n")[0] == b"-X"
    assert out.split(b"\n")[2] == b"two o"


def test_ex_s_on_a_line_without_match_leaves_it(pty_term, tmp_path):
    out = vi_session(pty_term, tmp_path, ":s/zeta/Z/\r:wq\r")
    assert out == TEXT


# ---- ex files ----

def test_read_write_names_and_ranges(pty_term, tmp_path):
    (tmp_path / "other").write_bytes(b"R1\nR2")
    out = vi_session(pty_term, tmp_path,
                     ":r other\r:0r other\r:$r other\r:w whole\r:1,2w part\r:wq\r")
    lines = out.split(b"\n")
    assert lines[:3] == [b"R1", b"R2", b"alpha beta gamma"]
    assert lines[3:5] == [b"R1", b"R2"]
    assert out.endswith(b"omicron\nR1\nR2\n")
    assert (tmp_path / "whole").read_bytes() == out
    assert (tmp_path / "part").read_bytes() == b"R1\nR2\n"


def test_x_zz_and_q_bang(pty_term, tmp_path):
    assert vi_session(pty_term, tmp_path, "x:x\r") == TEXT[1:]
    assert vi_session(pty_term, tmp_path, "xZZ") == TEXT[1:]
    assert vi_session(pty_term, tmp_path, "dd:q!\r") == TEXT


def test_e_bang_reloads_a_file_changed_on_disk(pty_term, tmp_path):
    path = tmp_path / "f.txt"
    path.write_bytes(TEXT)
    term = start_vi(pty_term, "f.txt")
    term.expect(STATUS)
    term.send("dd")
    term.expect("Delete 1 lines")
    path.write_bytes(b"new\ncontents\n")
    term.send(":e!\r")
    term.expect('"f.txt" 2L, 13C')
    term.send("x:wq\r")
    assert term.finish()[0] == 0
    assert path.read_bytes() == b"ew\ncontents\n"


def test_f_names_the_file_written(pty_term, tmp_path):
    vi_session(pty_term, tmp_path, ":f renamed\rx:wq\r")
    assert (tmp_path / "renamed").read_bytes() == TEXT[1:]
    assert (tmp_path / "f.txt").read_bytes() == TEXT


def converse(term, steps):
    """Each step: keys to send, then the text awaited."""
    for keys, awaited in steps:
        if keys:
            term.send(keys)
        term.expect(awaited)


def test_two_files_with_wn(pty_term, tmp_path):
    (tmp_path / "a").write_bytes(b"a1\n")
    (tmp_path / "b").write_bytes(b"b1\n")
    term = start_vi(pty_term, "a", "b")
    converse(term, [("", "- a 1/1"), (":q\r", "1 more file(s) to edit"), ("x:wn\r", "b1"),
                    ("", '"a" 1L, 2C')])
    term.send("x:wq\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "a").read_bytes() == b"1\n"
    assert (tmp_path / "b").read_bytes() == b"1\n"


def test_prev_and_rewind(pty_term, tmp_path):
    for name in "abc":
        (tmp_path / name).write_bytes(name.encode() + b"1\n")
    term = start_vi(pty_term, "a", "b", "c")
    converse(term, [("", "- a 1/1"), (":n\r", "- b 1/1"), (":n\r", "- c 1/1"),
                    (":prev\r", "- b 1/1"),
                    ("x:rew\r", "No write since last change (:rew! overrides)"),
                    (":rew!\r", "- a 1/1")])
    term.send(":q!\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "b").read_bytes() == b"b1\n"


def test_c_option_and_exinit(pty_term, tmp_path):
    (tmp_path / "f.txt").write_bytes(TEXT)
    term = start_vi(pty_term, "-c", ":%s/a/A/g", "f.txt",
                    env={"EXINIT": "s/alpha/first/\n\n:$d"})
    term.expect(STATUS)
    term.send(":wq\r")
    assert term.finish()[0] == 0
    out = (tmp_path / "f.txt").read_bytes()
    # EXINIT ran before -c, both of its lines
    assert out.startswith(b"first betA gAmmA\n")
    assert b"omicron" not in out


def test_initial_commands_run_for_the_first_file_only(pty_term, tmp_path):
    (tmp_path / "a").write_bytes(b"a1\n")
    (tmp_path / "b").write_bytes(b"a1\n")
    term = start_vi(pty_term, "-c", "s/a/X/", "a", "b")
    converse(term, [("", "X1"), (":wn\r", '"a" 1L, 3C')])
    term.send(":wq\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "a").read_bytes() == b"X1\n"
    assert (tmp_path / "b").read_bytes() == b"a1\n"


def test_a_long_message_is_cut_at_199_bytes(pty_term, tmp_path):
    name = "missing/" + "n" * 200
    term = start_vi(pty_term, name)
    term.expect("- missing/nnn")
    term.await_rows({23: ("- " + name)[:79]})  # the status line fits the screen  # the status line fits the screen
    term.send(":w\r")
    m = term.expect(re.compile(rb'\x1b\[24;1H("missing/n+[^\x1b]*)\x1b\[K'))
    assert m.group(1) == ('"' + name + '" No such file or directory').encode()[:199]
    term.expect("[Hit return to continue]")
    term.send("\r:q\r")
    assert term.finish()[0] == 0


def test_c_wq_without_terminal_keys(pty_term, tmp_path):
    (tmp_path / "f.txt").write_bytes(b"foo x foo\n")
    term = start_vi(pty_term, "-c", "%s/foo/bar/g\n:wq", "f.txt")
    assert term.finish()[0] == 0
    assert (tmp_path / "f.txt").read_bytes() == b"bar x bar\n"


# ---- the screen ----

def screen_of(pty_term, tmp_path, text, keys="", rows=24, cols=80, args=(), settle=None):
    (tmp_path / "f.txt").write_bytes(text)
    term = start_vi(pty_term, *args, "f.txt", rows=rows, cols=cols)
    term.expect(STATUS)
    if keys:
        send_keys(term, keys)
    if settle:
        term.expect(settle)
    term.await_idle()
    return term


def test_first_screen(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, b"one\ntwo\nthree\n")
    s = term.screen
    assert [s.text(r) for r in range(4)] == ["one", "two", "three", "~"]
    assert all(s.text(r) == "~" for r in range(3, 23))
    assert s.text(23) == "- f.txt 1/3 33%"
    assert s.cursor == (0, 0)


def test_control_characters_and_tabs(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, b"\x01\x7f\x00\x1b\x9bx\n\tt\nab\tc\n")
    s = term.screen
    assert s.text(0) == "^A^?^@^[.x"
    assert s.text(1) == "        t"
    assert s.text(2) == "ab      c"
    term.send(":set tabstop=4\r")
    term.await_rows({1: "    t", 2: "ab  c"})


# UTF-8 text at 80 columns: (text, keys, the first row shown, the cursor's column after the keys).
UTF8_SCREENS = [
    ("accented", "ééé abc def\n", "fbx", "ééé ac def", 5),
    ("wide", "日本語 abc\n", "fbx", "日本語 ac", 8),
    ("combining", "e\u0301e\u0301 abc\n", "fbx", "e\u0301e\u0301 ac", 4),
    ("l-steps-a-character", "éxé\n", "lx", "éé", 1),
    ("x-deletes-a-character", "éab\n", "x", "ab", 0),
    ("dollar-on-the-last", "abé\n", "$", "abé", 2),
    ("h-back-over-wide", "a日b\n", "$h", "a日b", 1),
    ("tab-after-accent", "é\tx\n", "$", "é       x", 8),
    ("raw-bytes-shown", "a\udce9\udcc3b\n", "$", "a..b", 3),
]


@pytest.mark.parametrize("text,keys,row,column", [c[1:] for c in UTF8_SCREENS], ids=[c[0] for c in UTF8_SCREENS])
def test_utf8_screen_shows_the_buffer(pty_term, tmp_path, text, keys, row, column):
    (tmp_path / "f.txt").write_bytes(text.encode("utf-8", "surrogateescape"))
    term = start_vi(pty_term, "f.txt", utf8=True)
    term.expect(STATUS)
    send_keys(term, keys)
    term.wait_for(lambda: term.screen.text(0) == row and term.screen.cursor == (0, column),
                  what=f"row {row!r} with the cursor at column {column}")


UTF8_TEXT = "ééé abc\n日本 xyz\nä\tö\n".encode()


@pytest.mark.skipif(not VIM, reason="vim is not installed (scripts/deps)")
@pytest.mark.parametrize("keys", ["x", "3x", "$X", "lrZ", "jlx", "jldw", "ja!\x1b", "Rxy\x1b", "jjlx"])
def test_utf8_keys_give_what_vim_gives(pty_term, tmp_path, keys):
    ours = vi_session(pty_term, tmp_path, keys + "\x1b:wq\r", text=UTF8_TEXT)
    theirs = vim_session(pty_term, tmp_path, keys + "\x1b:wq\r", text=UTF8_TEXT, env={"LC_ALL": "C.UTF-8"})
    assert ours == theirs


# Every C0 control, DEL, every C1 control raw and UTF-8-encoded, a title-setting OSC and an
# unterminated CSI: none of them may reach the terminal as it is.
CONTROLS = (bytes(c for c in range(32) if c != 10) + b"\x7f\n" + bytes(range(0x80, 0xa0)) + b"\n" +
            "".join(chr(c) for c in range(0x80, 0xa0)).encode() + b"\n" +
            b"\xc2\x9d2;PWNED\xc2\x9c\n\x1b]2;PWNED\x07\n\xc2\x9b2J\n\x9b2J\n")


@pytest.mark.parametrize("name", ["f.txt", "f\xc2\x9d2;T\xc2\x9c\x9b2J.txt"], ids=["plain-name", "name-with-controls"])
def test_file_controls_never_reach_the_terminal(pty_term, tmp_path, name):
    import ptyterm
    path = os.path.join(os.fsencode(tmp_path), name.encode("latin-1"))
    with open(path, "wb") as f:
        f.write(CONTROLS)
    term = start_vi(pty_term, name.encode("latin-1").decode("utf-8", "surrogateescape"), utf8=True)
    term.expect(STATUS)
    # the screen, a move over every line, the file status and :list
    send_keys(term, "jjjjjjjk\x07:1,4l\r")
    term.expect("[Hit return to continue]")
    term.send("\r:q\r")
    assert term.finish()[0] == 0
    assert ptyterm.foreign_controls(term.output) == []
    assert "PWNED" in term.screen.dump() or b"PWNED" in term.output


def test_long_line_scrolls_sideways(pty_term, tmp_path):
    line = b"".join(b"%09d " % i for i in range(40))
    term = screen_of(pty_term, tmp_path, line + b"\nshort\n", keys="$", cols=40)
    s = term.screen
    assert s.text(0).endswith("000000039")
    assert s.text(1) == ""  # "short" is off to the left
    term.send("0")
    term.await_rows({0: line[:40].decode().rstrip(), 1: "short"})


def test_typing_past_the_edge_brings_the_cursor_to_the_middle(pty_term, tmp_path):
    # half a screen at a time, so that the screen is rewritten once per 20 keys, not at each
    term = screen_of(pty_term, tmp_path, b"a" * 38 + b"\nshort\n", keys="A", cols=40)
    term.send("XYZ")
    term.await_rows({0: "a" * 17 + "XYZ", 1: ""})
    assert term.screen.cursor == (0, 20)
    term.send("\x7f" * 3)  # still on the screen: it stays
    term.await_rows({0: "a" * 17, 1: ""})
    send_keys(term, "\x1b0")
    term.await_rows({0: "a" * 38, 1: "short"})
    send_keys(term, ":q!\r")
    assert term.finish()[0] == 0


def test_readonly_and_modified_in_the_status(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, b"a\nb\n", args=("-R",))
    assert term.screen.text(23) == "- f.txt [Readonly] 1/2 50%"
    send_keys(term, "x")
    term.expect("[Modified]")
    term.await_rows({23: "- f.txt [Readonly] [Modified] 1/2 50%"})
    term.send(":w\r")
    term.expect('"f.txt" File is read only')
    term.send(":q!\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "f.txt").read_bytes() == b"a\nb\n"


MESSAGES = [
    ("delete", "3dd", "Delete 3 lines (41 chars) using [D]"),
    ("yank-register", "\"a2yy", "Yank 2 lines (40 chars) using [a]"),
    ("put", "yyp", "Put 1 lines (17 chars) from [D]"),
    ("nothing-in-register", "\"zp", "Nothing in register z"),
    ("not-found", "/zzz\r", "Pattern not found"),
    ("wrap-bottom", "G/alpha\r", "search hit BOTTOM, continuing at TOP"),
    ("wrap-top", "?mu\r", "search hit TOP, continuing at BOTTOM"),
    ("set", ":set\r", "autoindent noflash ignorecase showmatch tabstop=8"),
    ("set-words", ":set noai fl tabstop=40\r:set\r", "noautoindent flash ignorecase showmatch tabstop=8"),
    ("ex-yank", ":1,2y\r", "Yank 2 lines (40 chars) into [D]"),
    ("not-implemented-ex", ":g/x/d\r", "'g/x/d' is not implemented"),
    ("no-write", "x:q\r", "No write since last change (:q! overrides)"),
    ("no-write-edit", "x:e\r", "No write since last change (:e! overrides)"),
    ("equals", "jj:=\r", "3"),
    ("bad-pattern", "/a(\r", 'bad search pattern: "a("'),
    ("no-filename-read", ":r\r", "No filename given"),
    ("file-status", "\x07", 'f.txt 1/6 16%'),
    ("write", ":w\r", '"f.txt" 6L, 86C'),
    ("file-address", ":1f x\r", "No address allowed on this command"),
    ("no-previous", ":prev\r", "No previous files to edit"),
    ("no-more", ":n\r", "No more files to edit"),
]


@pytest.mark.parametrize("keys,message", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES])
def test_messages(pty_term, tmp_path, keys, message):
    term = screen_of(pty_term, tmp_path, TEXT, keys=keys, settle=message)
    assert term.screen.text(23).startswith(message)
    assert term.screen.text(23).startswith(message)


def test_U_after_dd_restores_the_line_then_under_the_cursor(pty_term, tmp_path):
    out = vi_session(pty_term, tmp_path, "ddxxU:wq\r")
    assert out == TEXT[TEXT.index(b"\n") + 1:]


def test_recording_overrun(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT)
    send_keys(term, "i" + "y" * 130 + "\x1b")
    term.expect("last_modifying_cmd overrun")
    send_keys(term, "j0.\x1b:wq\r")
    assert term.finish()[0] == 0
    # 127 keys were kept: the i and 126 of the letters, without the ESC
    lines = (tmp_path / "f.txt").read_bytes().split(b"\n")
    assert lines[0] == b"y" * 130 + b"alpha beta gamma"
    assert lines[1] == b"y" * 126 + b"  delta (epsilon) zeta"


def test_colon_line_stops_at_127(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT)
    bells = term.screen.bells
    term.send(":s/alpha/" + "Z" * 130)
    term.expect("Z" * 60)
    term.await_idle()
    assert term.screen.bells > bells
    # still waiting: a half-typed command never runs; Enter runs what the line holds
    assert "missing delimiters" not in term.screen.text(23)
    term.send("\r:wq\r")
    assert term.finish()[0] == 0
    # the last delimiter may be left out: the line as cut is the substitution
    first, rest = (tmp_path / "f.txt").read_bytes().split(b"\n", 1)
    assert first == b"Z" * (127 - len(":s/alpha/")) + b" beta gamma"
    assert rest == TEXT.split(b"\n", 1)[1]


def test_features_and_list(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, b"a\tb\x01\x9b\n")
    term.send(":features\r")
    term.expect("Adapt to window re-sizes")
    term.expect("[Hit return to continue]")
    term.send("\r")
    term.expect(STATUS)
    term.send(":list\r")
    term.expect("[Hit return to continue]")
    term.await_idle()
    rows = [term.screen.text(r) for r in range(24)]
    assert "a^Ib^A.$" in rows
    row = rows.index("a^Ib^A.$")
    assert term.screen.standout_text(row) == "."
    term.send("\r:q\r")
    assert term.finish()[0] == 0


def test_not_implemented_is_in_standout(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT, keys="u", settle="is not implemented")
    assert term.screen.text(23) == "'u' is not implemented"
    assert term.screen.standout_text(23) == "'u' is not implemented"
    term.send("\x01")
    term.expect("not implemented")
    term.await_rows({23: "'^A' is not implemented"})


def test_no_current_filename(pty_term, tmp_path):
    term = start_vi(pty_term)
    term.expect("- No file 1/1 100%")
    send_keys(term, "ihello\x1b")
    term.send(":w\r")
    term.expect("No current filename")
    term.send(":w named\r")
    term.expect('"named" 1L, 6C')
    term.send(":q\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "named").read_bytes() == b"hello\n"


def test_long_message_asks_for_return(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT, cols=30)
    term.send(":set\r")
    term.expect("[Hit return to continue]")
    term.await_idle()
    assert "[Hit return to continue]" in term.screen.standout_text(23)
    term.send("x")
    term.await_idle()
    term.send("\r")
    term.expect("alpha beta")
    term.await_rows({0: "alpha beta gamma"})
    term.send(":q!\r")
    assert term.finish()[0] == 0


def test_shell_command_and_its_status(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT)
    term.send(":!echo hi; exit 3\r")
    term.expect("shell returned 3")
    term.expect("[Hit return to continue]")
    term.send("\r")
    term.expect("- f.txt")
    term.await_rows({0: "alpha beta gamma"})
    term.send(":q\r")
    assert term.finish()[0] == 0


def test_status_is_rewritten_when_it_changes(pty_term, tmp_path):
    text = b"".join(b"line %d\n" % i for i in range(100))
    term = screen_of(pty_term, tmp_path, text)
    term.send("12G")
    term.expect("12/100 12%")
    term.send("21G")
    term.expect("21/100 21%")
    term.await_rows({23: "- f.txt 21/100 21%"})


# Changes that add or remove lines: the total the status line shows is the file's count.
LINE_CHANGES = ["11Go1\r2\r3\x1b", "3dd", "yyP", "3J", "ia\rb\x1bx", ":5,9d\r", "5GdG", "yGP",
                "Rab\rc\x1b", "cwX\rY\x1b", ":2r f.txt\r", "2G:s/ /\\n/\r", "i\x16\r\x1b", "jddkP"]


@pytest.mark.parametrize("keys", LINE_CHANGES)
def test_line_total_follows_the_changes(pty_term, tmp_path, keys):
    term = screen_of(pty_term, tmp_path, b"".join(b"line %d\n" % i for i in range(100)))
    send_keys(term, keys + "\x1b\x07")
    total = int(term.expect(re.compile(rb"\[Modified\] \d+/(\d+) \d+%")).group(1))
    term.send(":wq\r")
    assert term.finish()[0] == 0
    assert total == (tmp_path / "f.txt").read_bytes().count(b"\n")


@pytest.mark.parametrize("keys,top", [("z.", "line 9"), ("z-", "line 0"), ("z\r", "line 20")])
def test_z_places_the_line(pty_term, tmp_path, keys, top):
    text = b"".join(b"line %d\n" % i for i in range(50))
    term = screen_of(pty_term, tmp_path, text, rows=24)
    term.send("21G")
    term.expect("21/50")
    term.send(keys)
    term.await_rows({0: top})
    assert term.screen.text(23).startswith("- f.txt 21/50")


def test_resize_redraws(pty_term, tmp_path):
    text = b"".join(b"line %d\n" % i for i in range(50))
    term = screen_of(pty_term, tmp_path, text)
    term.set_size(10, 40)
    term.expect(re.compile(rb"\x1b\[10;1H- f\.txt 1/50 2%"))
    term.await_rows({**{r: "line %d" % r for r in range(9)}, 9: "- f.txt 1/50 2%"})
    term.send("G")
    term.expect("50/50")
    # far below the screen: the line comes to the middle
    term.await_rows({3: "line 48", 4: "line 49", 5: "~"})


def test_interrupt_in_insert_mode(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT)
    term.send("jjiabc")
    term.expect("I f.txt")
    os.killpg(term.pid, signal.SIGINT)
    term.expect("- f.txt [Modified] 1/6")
    term.send("x:wq\r")
    assert term.finish()[0] == 0
    # back to command mode at the start of the text; what was typed stays
    assert (tmp_path / "f.txt").read_bytes() == TEXT[1:].replace(b"\n\n", b"\nabc\n", 1)


def test_suspend_and_fg_under_the_shell(pty_term, tmp_path):
    (tmp_path / "f.txt").write_bytes(TEXT)
    term = pty_term([str(KORVANE), "sh", "-i"], results=False,
                    env={"PS1": "PROMPT$ ", "ENV": None})
    term.expect("PROMPT$ ")
    term.send(f"{KORVANE} vi f.txt\r")
    term.expect(STATUS)
    term.send("\x1a")
    term.expect("PROMPT$ ")
    term.send("fg\r")
    term.expect("alpha beta gamma")
    term.expect("- f.txt")
    term.send("x")
    term.expect("[Modified]")
    term.send(":wq\r")
    term.expect("PROMPT$ ")
    term.send("exit\r")
    term.finish()
    assert (tmp_path / "f.txt").read_bytes() == TEXT[1:]


def test_stop_and_continue_keeps_the_settings_to_restore(pty_term, tmp_path):
    import termios
    term = screen_of(pty_term, tmp_path, TEXT)
    os.kill(term.pid, signal.SIGSTOP)
    term.wait_for(lambda: term.process_state() == "T")
    os.kill(term.pid, signal.SIGCONT)
    term.expect("- f.txt 1/6")
    term.send("x")
    term.expect("[Modified]")
    term.send(":wq\r")
    assert term.finish()[0] == 0
    attrs = term.attributes()
    assert attrs[3] & termios.ICANON and attrs[3] & termios.ECHO and attrs[0] & termios.ICRNL
    assert (tmp_path / "f.txt").read_bytes() == TEXT[1:]


def test_end_of_keyboard_input(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT)
    term.send("x")
    term.expect("[Modified]")
    term.hang_up()
    assert term.wait() == 1
    assert (tmp_path / "f.txt").read_bytes() == TEXT


def test_keys_from_a_pipe_end_with_status_1(tmp_path):
    (tmp_path / "f.txt").write_bytes(TEXT)
    p = subprocess.run([str(KORVANE), "vi", "f.txt"], input=b"x", capture_output=True, cwd=tmp_path,
                       timeout=20)
    assert p.returncode == 1
    assert b"can't read user input" in p.stderr
    assert (tmp_path / "f.txt").read_bytes() == TEXT


def test_H_lists_the_features(tmp_path):
    p = subprocess.run([str(KORVANE), "vi", "-H"], capture_output=True, cwd=tmp_path, timeout=20)
    assert p.stdout.startswith(b"These features are available:\n\tPattern searches with / and ?\n")
    assert p.stdout.endswith(b"\tAdapt to window re-sizes\n")
    assert b"Usage: vi [-R] [-H] [-c CMD] [FILE]..." in p.stderr


@pytest.mark.parametrize("leave", [":q\r", "SIGTERM", "hang-up-keys"])
def test_terminal_is_restored(pty_term, tmp_path, leave):
    import termios
    term = screen_of(pty_term, tmp_path, TEXT)
    raw = term.attributes()
    assert not raw[3] & termios.ICANON and not raw[0] & termios.ICRNL and not raw[1] & termios.ONLCR
    if leave == "SIGTERM":
        os.kill(term.pid, signal.SIGTERM)
    elif leave == "hang-up-keys":
        term.send("\x04")  # ^D is only a key in raw mode; a scroll, then :q
        term.send(":q\r")
    else:
        term.send(leave)
    term.finish()
    attrs = term.attributes()
    assert attrs[3] & termios.ICANON and attrs[3] & termios.ECHO
    assert attrs[0] & termios.ICRNL and attrs[1] & termios.ONLCR


# Keys that must neither crash nor hang, whatever they ask for; the file is left alone.
HOSTILE_KEYS = [
    "99999999dd", "99999999x", "99999999J", "99999999~", "yy99999999p", "9999999999G",
    "99999999999999999999j", "99999999\x06", "99999999\x02", "99999999w", "99999999b",
    ":99999999d\r", ":0d\r", ":0,0y\r", "d'z", ":'z,'ad\r", ":/(/d\r", ":s/(/x/\r", "/[\r",
    "%", "\"1p", "m1", "'1", "zz", "z\r", "g\x01", "\x16", "i\x16\x00\x1b", "R\r\r\x1b",
    ":s///\r", ":s/x\r", ":r /\r", ":r /nonexistent\r", ":e /\r", ":set tabstop=0 ts=99\r",
    ":1,$>\r", "\x1b\x1b\x1b", ":" + "\x7f" * 3, "/\x7f", "\x1b[1;5C\x1b[5~\x1b[6~\x1b[2~x\x1b",
    "O\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[F\x1b[3~\x1b", ":list\r\r", "99999999>>", "99999999<<",
]


@pytest.mark.parametrize("keys", HOSTILE_KEYS, ids=[repr(k)[1:-1][:24] for k in HOSTILE_KEYS])
def test_hostile_keys_leave_the_file(pty_term, tmp_path, keys):
    path = tmp_path / "f.txt"
    path.write_bytes(TEXT)
    term = start_vi(pty_term, "f.txt")
    term.expect(STATUS)
    send_keys(term, keys)
    send_keys(term, "\x1b\r")
    term.await_idle()
    term.send(":q!\r")
    assert term.finish()[0] == 0
    assert path.read_bytes() == TEXT


# ---- writing safely ----

def test_write_to_dev_full_keeps_modified(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT, keys="x")
    term.send(":w /dev/full\r")
    term.expect('"/dev/full" No space left on device')
    term.send(":q\r")
    term.expect("No write since last change")
    term.send(":w /dev/null\r")
    term.expect('"/dev/null" 6L, 85C')
    term.send(":q\r")  # another file written: the text is still modified
    term.expect("No write since last change")
    term.send(":q!\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "f.txt").read_bytes() == TEXT


def numbered_lines(size):
    return b"".join(b"line %06d\n" % i for i in range(size // 12))


# A small file system of each kind: tmpfs reserves room with fallocate, ext2 cannot.
# free: bytes left beside the file (None: no filler); the substitution adds 6 bytes a line.
FULL_DISK = [
    ("tmpfs-full", "tmpfs", 30000, 12000, False),
    ("ext2-full", "ext2", 280000, 60000, False),
    ("ext2-fits", "ext2", 280000, None, True),
]


@pytest.mark.parametrize("kind,size,free,fits", [c[1:] for c in FULL_DISK], ids=[c[0] for c in FULL_DISK])
def test_write_on_a_full_filesystem(pty_term, tmp_path, kind, size, free, fits):
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        pytest.skip("a private mount needs root, unshare and nsenter")
    mnt = tmp_path / "small"
    mnt.mkdir()
    if kind == "tmpfs":
        mount = f'mount -t tmpfs -o size=64k kv-small "{mnt}"'
    else:
        if not shutil.which("mkfs.ext2"):
            pytest.skip("mkfs.ext2 is not installed")
        image = tmp_path / "fs.img"
        with open(image, "wb") as f:
            f.truncate(1 << 20)
        r = subprocess.run(["mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", str(image)], capture_output=True)
        if r.returncode:
            pytest.skip(f"mkfs.ext2 failed: {r.stderr.decode(errors='replace')}")
        mount = f'mount -t ext2 -o loop "{image}" "{mnt}"'
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         f'{mount} && echo ready && exec cat >/dev/null'],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        if holder.stdout.readline() != b"ready\n":
            pytest.skip(f"cannot mount {kind} in a private namespace: {holder.stderr.read1(400)!r}")
        root = f"/proc/{holder.pid}/root{mnt}"
        original = numbered_lines(size)
        with open(f"{root}/f.txt", "wb") as f:
            f.write(original)
        if free is not None:
            with open(f"{root}/filler", "wb") as f:
                vfs = os.statvfs(root)
                f.write(b"z" * max(0, vfs.f_bavail * vfs.f_frsize - free))
            vfs = os.statvfs(root)
            assert vfs.f_bavail * vfs.f_frsize < len(original) // 2, "the filler left too much room"
        term = pty_term(["nsenter", f"--target={holder.pid}", "--mount", "--", "sh", "-c",
                         f'cd "{mnt}" && exec "$0" vi f.txt', str(KORVANE)], results=False)
        term.expect(STATUS)
        term.send(":%s/line/LONGERLINE/\r")
        term.expect("LONGERLINE")
        term.send(":w\r")
        wanted = original.replace(b"line", b"LONGERLINE")
        if fits:
            term.expect('"f.txt" %dL, %dC' % (wanted.count(b"\n"), len(wanted)))
            term.send(":q\r")
        else:
            term.expect('"f.txt" No space left on device')
            term.send(":q\r")
            term.expect("No write since last change")
            term.send(":q!\r")
        assert term.finish()[0] == 0
        with open(f"{root}/f.txt", "rb") as f:
            assert f.read() == (wanted if fits else original)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


def test_mode_0444_file(pty_term, tmp_path):
    path = tmp_path / "f.txt"
    path.write_bytes(TEXT)
    path.chmod(0o444)
    term = start_vi(pty_term, "f.txt")
    term.expect("[Readonly]")
    term.send("x:w\r")
    term.expect('"f.txt" File is read only')
    term.send(":wq!\r")
    assert term.finish()[0] == 0
    assert path.read_bytes() == TEXT[1:]
    assert path.stat().st_mode & 0o777 == 0o444


def test_write_keeps_inode_and_links(pty_term, tmp_path):
    path = tmp_path / "f.txt"
    path.write_bytes(TEXT)
    os.link(path, tmp_path / "link")
    ino = path.stat().st_ino
    out = vi_session(pty_term, tmp_path, "dd:wq\r")
    assert path.stat().st_ino == ino
    assert (tmp_path / "link").read_bytes() == out == TEXT[TEXT.index(b"\n") + 1:]


def test_missing_directory(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, TEXT)
    term.send(":w nodir/x\r")
    term.expect('"nodir/x" No such file or directory')
    term.send("x:x\r")
    assert term.finish()[0] == 0


def test_directory_operand(pty_term, tmp_path):
    (tmp_path / "d").mkdir()
    term = start_vi(pty_term, "d")
    term.expect('"d" Not a regular file')
    term.send(":q\r")
    assert term.finish()[0] == 0


def test_unreadable_file_as_an_ordinary_user(pty_term, tmp_path, open_tmp_path):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root to run as an ordinary user")
    path = open_tmp_path / "secret"
    path.write_bytes(b"hidden\n")
    path.chmod(0o600)
    term = pty_term(as_ordinary_user([str(KORVANE), "vi", str(path)]), results=False, cwd=open_tmp_path)
    term.expect("Permission denied")
    term.await_idle()
    assert term.screen.text(0) == ""
    term.send(":q\r")
    assert term.finish()[0] == 0
    assert path.read_bytes() == b"hidden\n"


def test_new_file(pty_term, tmp_path):
    out = vi_session(pty_term, tmp_path, "ihello\x1b:wq\r", text=None, name="new.txt")
    assert out == b"hello\n"
