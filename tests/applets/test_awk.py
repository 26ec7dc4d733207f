"""awk: values and conversions, fields and records, the grammar, the evaluator, the builtins and
printf, streams and commands, errors and limits. Cases where the distribution's awks agree are
also run through them (mawk, gawk --posix); the deliberate differences are listed on their own."""
import os
import shutil
import subprocess

import pytest

from kvtest import KORVANE

PEERS = [p for p in (["mawk"], ["gawk", "--posix"]) if shutil.which(p[0])]


def peer_output(peer, program, stdin, args=()):
    proc = subprocess.run([*peer, program, *args], input=stdin.encode(), capture_output=True,
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, timeout=30)
    return proc.returncode, proc.stdout.decode("utf-8", "surrogateescape")


def sorted_lines(text):
    return sorted(text.splitlines())


# (program, input, expected output). Every peer gives the same answer.
CONVERSIONS = [
    ('BEGIN { print 010, 09, 0.5, 1e3, .5e1 }', "", "10 9 0.5 1000 5\n"),
    ('{ print ($1 == 10), ($1 + 0) }', "010\n", "1 10\n"),
    ('{ print ($1 == 12) }', " 12 \n12abc\n", "1\n0\n"),
    ('BEGIN { x; print (x == 0), (x == ""), length(x) }', "", "1 1 0\n"),
    # a never-set value stays both "" and 0 through copies, beside builtin calls and as an argument
    ('BEGIN { print (x == length("")), (x == substr("0", 1) + 0), (x == 0), (x == "") }', "", "1 1 1 1\n"),
    ('BEGIN { y = x; print (y == 0), (y == ""), length(y); y = y ""; print (y == 0) }', "", "1 1 0\n0\n"),
    ('function f(p) { return (p == 0) (p == "") } BEGIN { print f(x), f("") }', "", "11 01\n"),
    ('function g() { return x } BEGIN { y = g(); print (y == 0), (y == ""), (g() < 1) }', "", "1 1 1\n"),
    ('BEGIN { a[1] = x; b = a[1]; print (a[1] == 0), (b == 0), (b == ""); y = ""; print (y == 0) }', "",
     "1 1 1\n0\n"),
    ('{ print ($1 < $2) }', "10 9\nabc abd\n2 10\n", "0\n1\n1\n"),
    ('{ print ($1 == $2) }', "1 1.0\n1e2 100\nabc abc\n", "1\n1\n1\n"),
    ('BEGIN { print 1==1.0, "1"==1, "a"<"b", "10"<"9", 10<9 }', "", "1 1 1 1 0\n"),
    ('BEGIN { print 1/3; OFMT = "%.2f"; print 1/3; x = 1/3; CONVFMT = "%.3f"; y = x ""; print y }', "",
     "0.333333\n0.33\n0.333\n"),
    ('BEGIN { print 3000000000, 2147483648, -2147483649, 0.1 + 0.2, 1e6, 1e16 }', "",
     "3000000000 2147483648 -2147483649 0.3 1000000 10000000000000000\n"),
    ('BEGIN { FS = "," } { print ($1 == 0), ($2 == 0) }', " ,0\n", "0 1\n"),   # blanks only: text
    ('BEGIN { print -7 % 3, 7 % 3, 1e10 % 3, 7.5 % 2, int(-3.7), int(3.7) }', "", "-1 1 1 1.5 -3 3\n"),
    ('BEGIN { print !0, !1, !"", !"a", - "3", + "4x" }', "", "1 0 1 0 -3 4\n"),
    ('BEGIN { x = 5; y = 2; y *= 3; y -= 1; y /= 5; y %= 2; print y; print x++ + ++x, x-- - --x }', "",
     "1\n12 2\n"),
]

FIELDS = [
    ('{ print NF, $2 }', "  a   b  \n", "2 b\n"),
    ('BEGIN { FS = "," } { print NF }', "a,,b\na,\n\n", "3\n2\n0\n"),
    ('BEGIN { FS = "[0-9]+" } { print NF, $2 }', "a12b3c\n", "3 b\n"),
    ('BEGIN { FS = "\t" } { print $2 }', "a b\tc\n", "c\n"),
    ('BEGIN { FS = "|" } { print $2 }', "a|b|c\n", "b\n"),
    ('{ FS = ":"; print $1 }', "a:b c\nd:e f\n", "a:b\nd\n"),
    ('{ $5 = "e"; print; print NF }', "a b c\n", "a b c  e\n5\n"),
    ('{ NF = 2; print; $0 = "x y z"; print $3, NF }', "a b c\n", "a b\nz 3\n"),
    ('{ $2 = $1 = "q"; print }', "a b c\n", "q q c\n"),
    ('{ $0 = $2; print $1, NF }', "a b c\n", "b 1\n"),
    ('{ NF++; $NF = "z"; print }', "a b\n", "a b z\n"),
    ('BEGIN { OFS = "-" } { $1 = $1; print }', "a  b   c\n", "a-b-c\n"),
    ('{ print $(1+1) $NF }', "a b c\n", "bc\n"),
    ('END { print $0, NF }', "a b\nc d e\n", "c d e 3\n"),
]

RECORDS = [
    ('BEGIN { RS = "" } { print NR ": " $1 "," $NF, NF }', "\n\np1 a\nb\n\n\np2\n\n",
     "1: p1,b 3\n2: p2,p2 1\n"),
    ('BEGIN { RS = ";" } { print NR ":" $0 "|" }', "a;b;c", "1:a|\n2:b|\n3:c|\n"),
    ('BEGIN { RS = "" } END { print NR, "[" $0 "]" }', "p1\n\np2\n", "2 [p2]\n"),
    ('BEGIN { RS = ""; FS = ":" } { print NF, $2 }', "a:b\nc\n", "3 b\n"),
    ('{ print NR, FNR, $0 } END { print NR }', "a\nb\n", "1 1 a\n2 2 b\n2\n"),
    ('END { print NR }', "a\nb", "2\n"),
]

GRAMMAR = [
    ('BEGIN { print 1 " " 2, 1-1, "a" "b", 2-1-1, 1 - -1, -1 " " -1 }', "", "1 2 0 ab 0 2 -1-1\n"),
    ('BEGIN { x = y = 3; print x, y; print 1?2?3:4:5, 0?1:0?2:3 }', "", "3 3\n3 3\n"),
    ('BEGIN { print (1 > 2), (2 > 1) }', "", "0 1\n"),
    ('BEGIN { print(1)(2); print("a", "b") }', "", "12\na b\n"),
    ('BEGIN { "echo a b" | getline; print $2 }', "", "b\n"),
    ('BEGIN { "echo 5" | getline x; print x + 1 }', "", "6\n"),
    ('BEGIN { print (1 == 1 && 2 >= 1 || 0), !(1 in a), ("ab" ~ "b" "c"), (1 < 2) }', "", "1 1 0 1\n"),
    ('\n# only a comment\n\n', "x\n", ""),
    ('function f(a) { return a * 2 }\nBEGIN { print f(2) g(3) }\nfunction g(b) { return b + 1 }', "",
     "44\n"),
    ('BEGIN { if (1)\nprint "a"\nelse\nprint "b"; if (0) print "c"; else print "d" }', "", "a\nd\n"),
    ('BEGIN { do { i++ } while (i < 5); print i; for (;;) { if (++j > 3) break }; print j;'
     ' while (k < 10) { k++; if (k % 2) continue; s = s k }; print s }', "", "5\n4\n246810\n"),
    ('NR==2,NR==3', "1\n2\n3\n4\n", "2\n3\n"),
    ('/b/,/b/', "a\nb\nc\nb\n", "b\nb\n"),
    ('/a/', "xa\nb\n", "xa\n"),
    ('$1 > 1 { print "big", $1 } $1 <= 1', "1\n2\n", "1\nbig 2\n"),
]

FUNCTIONS_AND_ARRAYS = [
    ('function f(a, b) { a[1] = 5; b = 7 } BEGIN { f(x, y); print x[1], "[" y "]" }', "", "5 []\n"),
    ('function fact(n) { return n <= 1 ? 1 : n * fact(n - 1) } BEGIN { print fact(10) }', "", "3628800\n"),
    ('function g() { next } { if ($1 == 2) g(); print }', "1\n2\n3\n", "1\n3\n"),
    ('function loc(n,   t) { t = n * 2; return t } BEGIN { t = 1; print loc(4), t }', "", "8 1\n"),
    ('function fill(arr, n) { for (i = 1; i <= n; i++) arr[i] = i * i } BEGIN { fill(sq, 4); for (k in sq) c++; print sq[3], c }',
     "", "9 4\n"),
    ('BEGIN { x["a"]; if ("a" in x) print "yes"; if (!("b" in x)) print "no"; delete x["a"]; for (k in x) n++; print n + 0 }',
     "", "yes\nno\n0\n"),
    ('BEGIN { a[1, 2] = 3; for (k in a) { split(k, p, SUBSEP); print p[1], p[2] }; if ((1, 2) in a) print "in" }',
     "", "1 2\nin\n"),
    ('BEGIN { a[1]; a[2]; a[3]; for (k in a) { delete a; n++ }; print n }', "", "3\n"),
    ('BEGIN { for (i = 0; i < 2000; i++) a[i] = i; for (i = 0; i < 2000; i += 2) delete a[i];'
     ' for (k in a) { n++; s += a[k] }; print n, s, (1 in a), (2 in a) }', "", "1000 1000000 1 0\n"),
    ('{ c[$1]++ } END { for (k in c) print k, c[k] }', "x\ny\nx\n", "x 2\ny 1\n"),
]

BUILTINS = [
    ('BEGIN { print index("hello", "ll"), substr("hello", 2, 3), substr("hello", 2, 100), substr("hello", 0), length("abc") }',
     "", "3 ell ello hello 3\n"),
    ('BEGIN { print toupper("abc"), tolower("ABC"), toupper("\\351") == "\\351" }', "", "ABC abc 1\n"),
    ('BEGIN { s = "abc"; n = gsub(/x*/, "-", s); print n, s }', "", "4 -a-b-c-\n"),
    ('BEGIN { s = "abc"; print gsub(/b*/, "-", s), s }', "", "3 -a-c-\n"),
    ('BEGIN { s = "abc"; sub(/b/, "[&]", s); print s; s = "abc"; sub(/b/, "[\\\\&]", s); print s }', "",
     "a[b]c\na[&]c\n"),
    ('BEGIN { s = "aaa"; print gsub(/a/, "\\\\\\\\&", s), s }', "", "3 \\a\\a\\a\n"),
    ('{ n = gsub(/[0-9]+/, "<&>"); print n, $0, NF }', "a1 b22  c\n", "2 a<1> b<22>  c 3\n"),
    ('{ sub(/a/, "b", $2); print }', "x  a  y\n", "x b y\n"),
    # patterns that are plain strings, replacements without "&": with matches, without, in $0 and a copy
    ('{ n = gsub(/o/, "0"); print n, $0, NF, $2 }', "foo boo\nxyz a\n", "4 f00 b00 2 b00\n0 xyz a 2 a\n"),
    # one-character patterns: first and last byte, runs, the first only, no hit
    ('BEGIN { s = "oxoo"; t = s; print gsub(/o/, "0", s), s, sub("o", "-", t), t, gsub(/q/, "z", t), t }', "",
     "3 0x00 1 -xoo 0 -xoo\n"),
    ('{ t = $0; print gsub(/oo/, "", t), t "|" $0, gsub("b", "&&"), $0 }', "foo boo\n", "2 f b|foo boo 1 foo bboo\n"),
    ('{ s = "a.b.c"; print gsub(".", "-", s), s, gsub(/\\./, "", $0), $0 }', "x.y\n", "5 ----- 1 xy\n"),
    ('BEGIN { s = "banana"; print sub(/an/, "AN", s), s, gsub(/an/, "<&>", s), s, gsub(/q/, "z", s), s }', "",
     "1 bANana 1 bAN<an>a 0 bAN<an>a\n"),
    ('{ while (gsub(/ab/, "b")) n++; print n, $0, NF }', "aaab c\n", "3 b c 2\n"),
    ('BEGIN { n = split("a  b", arr); print n, arr[1], arr[2]; n = split("", arr); for (k in arr) m++; print n, m + 0 }',
     "", "2 a b\n0 0\n"),
    ('BEGIN { split("a b c d", p); n = split("x y", p); for (k in p) m++; print n, m, p[1] p[2], (3 in p);'
     ' p[1] = "q"; split("u v w", p); print p[1] p[3]; delete p[2]; split("e", p); for (k in p) print k, p[k] }',
     "", "2 2 xy 0\nuw\n1 e\n"),
    ('BEGIN { n = split("a:b:c", arr, ":"); print n, arr[3]; n = split("a1b2c", arr, /[0-9]/); print n, arr[2] }',
     "", "3 c\n3 b\n"),
    # separators that change between calls, a pattern among them
    ('{ s = "::"; print split($0, x, s), split($0, y, ":"), split($0, z, s), x[2] y[2] z[2] }', "a::b\nc:d\n",
     "2 3 2 bb\n1 2 1 d\n"),
    ('BEGIN { print match("foobar", /o+/), RSTART, RLENGTH; print match("x", /z/), RSTART, RLENGTH }', "",
     "2 2 2\n0 0 -1\n"),
    ('BEGIN { r = "^[a-c]+$"; print ("abc" ~ r), ("abd" ~ r), "abd" !~ r }', "", "1 0 1\n"),
    ('BEGIN { print length() }', "", "0\n"),
    ('{ print length() }', "abcd\n", "4\n"),
    ('BEGIN { x = sprintf("%d-%s", 3, "a"); print x, length(x) }', "", "3-a 3\n"),
]

PRINTF = [
    ('{ printf "%-5s|%5d|%05.1f\\n", $1, $2, $3 }', "ab 12 3.14159\n", "ab   |   12|003.1\n"),
    ('BEGIN { printf "%5.2s|%-3c|%+d|% d|%o|%X|%e|%G\\n", "abcdef", "x", 5, 5, 8, 255, 1234.5, 0.00001 }', "",
     "   ab|x  |+5| 5|10|FF|1.234500e+03|1E-05\n"),
    ('BEGIN { printf "%c%c\\n", 65, "BCD" }', "", "AB\n"),
    ('BEGIN { printf "%d%%\\n", 50 }', "", "50%\n"),
    ('BEGIN { printf "%d %d %i\\n", 3000000000, -3.9, "12abc" }', "", "3000000000 -3 12\n"),
    ('BEGIN { printf("%s-%s\\n", "a", "b") }', "", "a-b\n"),
    # Whether a record matches, decided without regexec where the expression allows it.
    ('/ch[aeiou]+r|lim[a-c]7/ { n++ } END { print n }', "chair\nchr\nlimb7\nx lima7\nCHAIR\n", "3\n"),
    ('{ print ($0 ~ /a.b/), ($0 ~ "^a"), ($0 ~ /(ab)+c/), ($0 ~ /[[:digit:]]/) }', "a+b\nxababc1\nab\n",
     "1 1 0 0\n0 0 1 1\n0 1 0 0\n"),
    ('{ r = "x|y+z"; print ($1 ~ r), ($1 !~ "[^a-c]") }', "yyz\nabc\nx\n", "1 0\n0 1\n1 0\n"),
    ('{ n += gsub(/[aeiou]+r/, "<&>"); print } END { print n }', "chair cheer xyz\nnone\n",
     "ch<air> ch<eer> xyz\nnone\n2\n"),
    ('{ print match($0, /b+c/), RSTART, RLENGTH, match($0, /z(a|b)/) }', "aabbbcx\nbc\n", "3 3 4 0\n1 1 2 0\n"),
    ('{ n = split($0, p, /[0-9]+/); print n, p[1], p[n] }', "a1b22c\n9x9\n", "3 a c\n3  \n"),
    ('{ sub(/o+/, "0"); gsub(/x|y/, "-"); print }', "foo xy\nbar\n", "f0 --\nbar\n"),
    # One byte for another: every hit, the first and last bytes, none at all; NF follows the new record.
    ('{ n = gsub(/o/, "0"); m = gsub(/ /, ":"); print n, m, $0, NF }', "foo boo\nxyz\no\noo o \n",
     "4 1 f00:b00 1\n0 0 xyz 1\n1 0 0 1\n3 2 00:0: 1\n"),
    ('{ s = $0; print gsub(/a/, "b", s), s, $0 }', "banana\n", "3 bbnbnb banana\n"),
    # Arguments beyond those the format uses are evaluated all the same, left to right.
    ('BEGIN { j = 1; x = sprintf("%d", 99, ++j); print j, x }', "", "2 99\n"),
    ('BEGIN { j = 1; x = sprintf("abc", j++, j++, j++); print j, x }', "", "4 abc\n"),
    ('BEGIN { j = 0; printf "%s.%s\\n", ++j, ++j, ++j, ++j; print j }', "", "1.2\n4\n"),
    ('BEGIN { printf "none\\n", a[1] = 5; print a[1] }', "", "none\n5\n"),
    ('function f() { n++; return "" } BEGIN { printf("%d%%\\n", 7, f(), f()); print n }', "", "7%\n2\n"),
    ('BEGIN { x = sprintf("%c", 65, sub(/a/, "b", s)); print x, s }', "", "A \n"),
]

STREAMS = [
    ('BEGIN { print "a" > "o1"; print "b" >> "o1"; close("o1"); print "c" >> "o1"; close("o1");'
     ' while ((getline l < "o1") > 0) print "got", l }', "", "got a\ngot b\ngot c\n"),
    ('BEGIN { print "x" | "cat"; close("cat"); print "y" }', "", "x\ny\n"),
    ('BEGIN { printf "a"; system("echo b"); print "c" }', "", "ab\nc\n"),
    ('BEGIN { print system(""), system("exit 3") }', "", "0 3\n"),
    ('{ getline; print "after", $0, NR }', "1\n2\n3\n", "after 2 2\nafter 3 3\n"),
    ('{ getline x; print $0, x, NR, NF }', "1 a\n2 b\n3\n", "1 a 2 b 2 2\n3 2 b 3 1\n"),
    ('NR == 1 { while ((getline line < "data") > 0) n++; print n, NR, FNR, $0 }', "top\n", "2 1 1 top\n"),
    ('BEGIN { while (("echo a b; echo c" | getline) > 0) print $2, NF }', "", "b 2\n 1\n"),
    ('BEGIN { print "to stderr" > "/dev/stderr"; print "out" }', "", "out\n"),
    ('BEGIN { print "z" | "sort"; print "a" | "sort"; close("sort"); print "done" }', "", "a\nz\ndone\n"),
    ('BEGIN { exit 0 } END { print "end" }', "", "end\n"),
    ('BEGIN { print "only begin" }', "never read\n", "only begin\n"),
    ('BEGIN { r = getline; print r, $0 }', "in\n", "1 in\n"),
]

# A name, blanks and "(": a builtin's call, otherwise a variable before a parenthesised expression.
CONCATENATION = [
    ('{ s = ""; for (i = 1; i <= NF; i++) s = s (i > 1 ? "," : "") $i; print s }', "a b c\n", "a,b,c\n"),
    ('BEGIN { x = "a"; print x ("b"); print x\t("c") }', "", "ab\nac\n"),
    ('BEGIN { x = 1; print x (2) (3), x (-1) }', "", "123 1-1\n"),
    ('BEGIN { y = "p"; print y (1 > 0) }', "", "p1\n"),
    ('BEGIN { a["k"] = 1; k = "k"; print a[k] (k) }', "", "1k\n"),
    ('BEGIN { print substr ("hello", 2, 3), length ("ab"), index ("abc", "c") }', "", "ell 2 3\n"),
    ('function g(x) { return x "!" } { print g($1) (NR) }', "q\n", "q!1\n"),
    ('{ print undefined_name ($1) }', "z\n", "z\n"),
]

AGREED = CONCATENATION + CONVERSIONS + FIELDS + RECORDS + GRAMMAR + FUNCTIONS_AND_ARRAYS + BUILTINS + PRINTF + STREAMS
# Outputs whose order is the table's: compared sorted with the peers.
UNORDERED = {'{ c[$1]++ } END { for (k in c) print k, c[k] }'}


def run_awk(run, program, stdin, *args):
    return run("awk", program, *args, stdin=stdin)


@pytest.mark.parametrize("program,stdin,expected", AGREED)
def test_agreed_behaviour(run, tmp_path, program, stdin, expected):
    (tmp_path / "data").write_text("one\ntwo\n")
    r = run_awk(run, program, stdin)
    assert r.status == 0, r.err
    out = r.out
    if program in UNORDERED:
        assert sorted_lines(out) == sorted_lines(expected)
    else:
        assert out == expected


@pytest.mark.skipif(not PEERS, reason="neither mawk nor gawk is installed")
@pytest.mark.parametrize("program,stdin,expected", AGREED)
def test_peers_agree(tmp_path, program, stdin, expected):
    """The table's expectations are what the distribution's awks print too."""
    (tmp_path / "data").write_text("one\ntwo\n")
    os.chdir(tmp_path)
    peers_here = [p for p in PEERS if not (p[0] == "mawk" and program in MAWK_DIFFERS)
                  and not (p[0] == "gawk" and program in GAWK_DIFFERS)]
    for peer in peers_here:
        status, out = peer_output(peer, program, stdin)
        assert status == 0
        if program in UNORDERED:
            assert sorted_lines(out) == sorted_lines(expected), peer
        else:
            assert out == expected, peer


# mawk prints large integral numbers through OFMT, has no bit functions and refuses next inside
# a function; gawk --posix agrees with these rows.
MAWK_DIFFERS = {
    'BEGIN { print 3000000000, 2147483648, -2147483649, 0.1 + 0.2, 1e6, 1e16 }',
    'BEGIN { RS = ""; FS = ":" } { print NF, $2 }',
    'BEGIN { printf "%d %d %i\\n", 3000000000, -3.9, "12abc" }',
    'function g() { next } { if ($1 == 2) g(); print }',
}


# gawk --posix gives system() the raw wait status.
GAWK_DIFFERS = {'BEGIN { print system(""), system("exit 3") }'}


# This awk's own answers where the distribution's awks differ (deliberate differences).
DELIBERATE = [
    # for-in visits the hash buckets in order (hash h = c + 63h), newest first within a bucket
    ('BEGIN { a["b"]; a["a"]; a["c"]; for (k in a) printf "%s", k; print "" }', "", "abc\n", 0),
    ('BEGIN { a[1]; a[2]; a[62]; for (k in a) printf "%s ", k; print "" }', "", "62 1 2 \n", 0),
    ('BEGIN { print 0x1F, 0X10 + 0 }', "", "31 16\n", 0),
    ('BEGIN { x = 1 +\n 2; print x }', "", "3\n", 0),     # a newline after any binary operator
    ('BEGIN { exit 3 } END { print "end" }', "", "end\n", 3),
    ('BEGIN { print and(12, 10), or(12, 10), xor(12, 10), lshift(1, 4), rshift(256, 4), compl(0) }', "",
     "8 14 6 16 16 4294967295\n", 0),
    ('BEGIN { print and(-1, 3), compl(2^0 ^ 0 - 0) }', "", "", 1),  # ^ stops the program
    ('BEGIN { printf "%s|%s|\\n", "a" }', "", "a||\n", 0),            # a missing argument is empty
    ('BEGIN { print index("abc", ""), substr("hello", -1, 3), substr("hello", 1.5, 2.3) }', "", "0 hel he\n", 0),
    ('BEGIN { print srand(), close("never opened") }', "", "1 0\n", 0),
    ('BEGIN { print ARGV[0], ARGC }', "", "awk 1\n", 0),
    ('BEGIN { exit 3 } END { exit }', "", "", 0),                     # exit without expression: 0
    ('function f(a) { return a } BEGIN { print f(1, x++), x + 0 }', "", "1 0\n", 0),  # surplus not evaluated
    ('BEGIN { FS = "" } { print NF, $3 }', "abcd\n", "4 c\n", 0),
    ('BEGIN { x = "A"; IGNORECASE = 1; print (x ~ "a"), ("AB" == "ab"), index("xAb", "ab") }', "", "1 1 2\n", 0),
    ('{ print $1 + 0, $2 + 0 }', "0x10 010\n", "16 10\n", 0),
    ('BEGIN { printf "%x %o %d %d\\n", -1, -1, 1e30, "nan" }', "",
     "ffffffffffffffff 1777777777777777777777 9223372036854775807 0\n", 0),
    ('BEGIN { print int(1e30) == 1e30, int(-1e20), int(-2^0) }', "", "", 1),
    ('BEGIN { print int(1e30) == 1e30, int(-1e20), int(9e15 + 0.5) }', "", "1 -1e+20 9000000000000000\n", 0),
    ('BEGIN { CONVFMT = "%.2f"; x = 3.14159; a = x ""; CONVFMT = "%.4f"; b = x ""; print a, b }', "",
     "3.14 3.1416\n", 0),
    ('BEGIN { printf "%5000s|%.500f\\n", "x", 1 }', "", " " * 4999 + "x|1." + "0" * 500 + "\n", 0),
    ('BEGIN { x = "a"; delete a[x++]; a[1]; a[2]; i = 1; delete a[i++]; for (k in a) print k, i }', "", "2 2\n", 0),
    ('function f() {} BEGIN { print "[" f() "]" }', "", "[]\n", 0),
    ('BEGIN { r = getline l < "-"; print r, l "|" (ERRNO != "") }', "stdin\n", "-1 |1\n", 0),
    ('BEGIN { RS = "" } { print NR ":" $0 "|" }', "p1\n\np2\n\n\n", "1:p1|\n2:p2|\n", 0),
    ('{ print length($0) }', "ab\0cd\nef\n", "2\n2\n2\n", 0),       # NUL ends a record under RS "\n"
    ('BEGIN { x = $1000000000; print NF, "ok" }', "", "0 ok\n", 0),
    ('BEGIN { print (systime() > 1000000000), mktime(), (mktime("2020 1 1 0 0 0") > 0), mktime("1899 1 1 0 0 0") }',
     "", "1 -1 1 -1\n", 0),
    ('BEGIN { print fflush(), fflush("") }', "", "0 0\n", 0),
    ('BEGIN { print gensub(/a/, "X", 2, "banana"), gensub("an", "-", "g", "banana"), gensub(/na/, "Y", 3, "banana") }',
     "", "banXna b--a banana\n", 0),
    # RT follows each record's separator, also after the program changed it
    ('BEGIN { RS = "[;,]+" } { print NR, $0, RT; RT = "x" }', "a;b,,c;d", "1 a ;\n2 b ,,\n3 c ;\n4 d \n", 0),
    ('BEGIN { RS = ";" } { print NR $0 RT; if (NR == 2) RT = 7 }', "a;b;c;d;", "1a;\n2b;\n3c;\n4d;\n", 0),
    ('BEGIN { print gensub(/(a)(b)/, "\\\\2\\\\1", "g", "abab"), gensub(/(a)(b)/, "\\\\2\\\\1", 2, "abab") }', "",
     "baba abba\n", 0),
    ('BEGIN { print strftime("%Y", 0) >= 1969, (length(strftime()) > 10) }', "", "1 1\n", 0),
    ('BEGIN { printf "%c", "" ; print "|" }', "", "|\n", 0),
    ('BEGIN { a = "x"; b = a; sub(/x/, "y", b); print a b }', "", "xy\n", 0),
    # blanks before "(" after a function the program defines keep it a call (mawk and gawk refuse)
    ('BEGIN { print f (1) } function f(a) { return a + 1 }', "", "2\n", 0),
    ('function f(a) { return a + 1 }\nBEGIN { print f (1) f(2) }', "", "23\n", 0),
]


@pytest.mark.parametrize("program,stdin,expected,status", DELIBERATE)
def test_text_values(run, program, stdin, expected, status):
    r = run_awk(run, program, stdin)
    assert (r.status, r.out) == (status, expected), r.err


def test_table_growth_keeps_every_element(run):
    # the 671st element moves the table from 61 to 251 buckets
    r = run_awk(run, 'BEGIN { for (i = 1; i <= 671; i++) a[i] = i; for (k in a) { n++; s += a[k] }; '
                     'print n, s; for (k in a) { print k; break } }', "")
    assert r.out == "671 225456\n" + r.out.split("\n")[1] + "\n"
    first_670 = run_awk(run, 'BEGIN { for (i = 1; i <= 670; i++) a[i] = i; for (k in a) { print k; break } }', "")
    assert first_670.out != r.out.split("\n", 1)[1]  # the first bucket's newest key changes with the growth


def test_for_in_visits_keys_deleted_during_the_loop(run):
    r = run_awk(run, 'BEGIN { a[1]; a[2]; a[3]; for (k in a) { delete a; seen++ ; if (k in a) p++ } print seen, p + 0 }', "")
    assert r.out == "3 0\n"


# (program, message after "awk: ", status)
SYNTAX_ERRORS = [
    ('BEGIN { print "abc }', "cmd. line:1: Unexpected end of string"),
    ('BEGIN { x = /abc }', "cmd. line:1: Unexpected end of string"),
    ('BEGIN { x = 1..2 }', "cmd. line:1: Unexpected token"),
    ('BEGIN { x = () }', "cmd. line:1: Empty sequence"),
    ('{ print $1 ', "cmd. line:1: Unexpected end of string"),
    ('BEGIN {\nx = 1\ny = 2 +* 3\n}', "cmd. line:3: Unexpected token"),
    ('BEGIN { print length }', "cmd. line:1: Unexpected token"),
    ('BEGIN { x = "a" @ 1 }', "cmd. line:1: Unexpected token"),
    ('BEGIN { x = /a(/ }', "bad regex 'a(': "),
]

RUNTIME_ERRORS = [
    ('BEGIN { print 1/0 }', "cmd. line:1: Division by zero"),
    ('BEGIN {\n x = 0\n print 5 % x }', "cmd. line:3: Division by zero"),
    ('BEGIN { print 2 ^ 3 }', "cmd. line:1: Math support is not compiled in"),
    ('BEGIN { x = 2; x **= 2 }', "cmd. line:1: Math support is not compiled in"),
    ('BEGIN {\n\n print sqrt(4) }', "cmd. line:3: Math support is not compiled in"),
    ('BEGIN { f() }', "cmd. line:1: Call to undefined function"),
    ('BEGIN { print $(-1) }', "cmd. line:1: Negative field index"),
    ('BEGIN { printf "%*d", 3, 4 }', "cmd. line:1: %*x formats are not supported"),
    ('BEGIN { printf "%n" }', "cmd. line:1: Invalid format specifier"),
    ('BEGIN { printf "%ld", 3 }', "cmd. line:1: Invalid format specifier"),
    ('BEGIN { printf "%1$d", 3 }', "cmd. line:1: Invalid format specifier"),
    ('BEGIN { CONVFMT = "%d%d"; x = 0.5 "" }', "cmd. line:1: Invalid format specifier"),
    ('BEGIN { OFMT = "%s"; print 0.5 }', "cmd. line:1: Invalid format specifier"),
    ('BEGIN { print substr("a") }', "cmd. line:1: Too few arguments for builtin"),
    ('BEGIN { x = "[a"; if ("a" ~ x) print }', "bad regex '[a': "),
    ('BEGIN { print "x" > "/nonexistent/dir/f" }', "can't open '/nonexistent/dir/f': No such file or directory"),
    ('{ print }', "/nonexistent/input: No such file or directory"),
]


@pytest.mark.parametrize("program,message", SYNTAX_ERRORS + RUNTIME_ERRORS)
def test_errors(run, program, message):
    r = run_awk(run, program, "", "/nonexistent/input")
    assert r.status == 1
    assert r.err.startswith("awk: " + message), r.err
    assert r.err.count("\n") == 1


def test_printf_of_two_directives_in_sprintf_is_two_directives(run):
    r = run_awk(run, 'BEGIN { x = sprintf("%d %d"); print "[" x "]" }', "")
    assert (r.status, r.out) == (0, "[0 0]\n")


def test_error_names_the_program_file(run, tmp_path):
    (tmp_path / "p.awk").write_text("BEGIN {\n  x = 1\n  print 1/0\n}\n")
    r = run("awk", "-f", "p.awk")
    assert (r.status, r.err) == (1, "awk: p.awk:3: Division by zero\n")
    (tmp_path / "q.awk").write_text("BEGIN {\n\n  x = (1\n}\n")
    r = run("awk", "-f", "q.awk")
    assert (r.status, r.err) == (1, "awk: q.awk:3: Unexpected end of string\n")


def test_a_function_from_another_file_reports_its_own_file(run, tmp_path):
    (tmp_path / "lib.awk").write_text("\nfunction bad() { return 1/0 }\n")
    (tmp_path / "main.awk").write_text("BEGIN { bad() }\n")
    r = run("awk", "-f", "lib.awk", "-f", "main.awk")
    assert (r.status, r.err) == (1, "awk: lib.awk:2: Division by zero\n")


def test_command_line_pieces(run, tmp_path):
    (tmp_path / "f1").write_text("l\n")
    (tmp_path / "f2").write_text("m\n")
    r = run("awk", '{ print v, $0, FILENAME } END { print v }', "v=1", "f1", "v=2", "f2", "v=3")
    assert r.out == "1 l f1\n2 m f2\n3\n"
    # plain getline goes on into the next file
    r = run("awk", 'NR == 1 { while ((getline l) > 0) last = l } END { print last, NR, FNR }', "f1", "f2")
    assert r.out == "m 2 1\n"
    r = run("awk", "-v", "x=a\\tb\\\\c\\q", 'BEGIN { print x }')
    assert r.out == "a\tb\\cq\n"
    r = run("awk", "-F", "\\t", '{ print $2 }', stdin="a b\tc d\n")
    assert r.out == "c d\n"
    r = run("awk", "-v", "o=010", "-v", "h=0x10", 'BEGIN { print o + 0, h + 0, (o == 10) }')
    assert r.out == "10 16 1\n"
    r = run("awk", "-F:", '{ print $2 }', stdin="a:b\n")
    assert r.out == "b\n"
    r = run("awk", 'BEGIN { print ARGC, ARGV[0], ARGV[1], ARGV[2] }', "x", "y")
    assert r.out == "3 awk x y\n"
    r = run("awk", 'BEGIN { print ENVIRON["FOO"] + 1, ENVIRON["FOO"] == 41 }', env={"FOO": "041"})
    assert r.out == "42 1\n"
    r = run("awk", "-W", "posix", 'BEGIN { print "w" }')
    assert (r.out, r.err) == ("w\n", "awk: warning: option -W is ignored\n")
    assert run("awk").status == 1
    assert run("awk", "-v", "novalue", "BEGIN{}").status == 1


def test_a_failed_write_is_an_error(korvane_path):
    with open("/dev/full", "wb") as full:
        r = subprocess.run([str(korvane_path), "awk", 'BEGIN { print "x"; print "not reached" > "/dev/stderr" }'],
                           stdout=full, capture_output=False, stderr=subprocess.PIPE)
    assert (r.returncode, r.stderr) == (1, b"awk: standard output: I/O error\n")


def test_several_program_files(run, tmp_path):
    (tmp_path / "p1.awk").write_text("function f(x) { return x * 2 }\n")
    (tmp_path / "p2.awk").write_text("BEGIN { print f(21) }\n")
    assert run("awk", "-f", "p1.awk", "-f", "p2.awk").out == "42\n"
    r = run("awk", "-f", "p1.awk", "-f", "-", stdin="BEGIN { print f(4) }\n")
    assert r.out == "8\n"


def test_a_function_of_a_later_file_is_called_with_blanks(run, tmp_path):
    (tmp_path / "p1.awk").write_text("BEGIN { print f (21), g (1) }\n")
    (tmp_path / "p2.awk").write_text("function f(x) { return x * 2 }\n")
    r = run("awk", "-v", "g=x", "-f", "p1.awk", "-f", "p2.awk")
    assert (r.status, r.out) == (0, "42 x1\n"), r.err


def test_large_record_and_field_reads(run):
    big = "a" * (10 << 20)
    r = run_awk(run, '{ print length($0), NF, length($1) } END { x = $1000000000; print NF }', big + "\nb c\n")
    assert r.out == f"{10 << 20} 1 {10 << 20}\n3 2 1\n2\n"


# A NUL ends a record under a one-character RS wherever it falls: in the first bytes, across the
# reader's 64 KiB blocks, after a record that spans blocks, twice in a row, last.
NUL_PLACES = {
    "first bytes": ("\0a\nb\0\0c\n", "\n"),
    "across blocks": ("x" * 65533 + "\n" + "y\0z\n" + "w" * 70000 + "\0" + "v\n" * 3, "\n"),
    "after many records": ("r\n" * 40000 + "\0" + "q" * 1000 + "\0", "\n"),
    "other separator": ("a;b\0c;" * 20000 + "d\0", ";"),
}


@pytest.mark.parametrize("text,rs", NUL_PLACES.values(), ids=NUL_PLACES.keys())
def test_nul_ends_a_record(run, text, rs):
    records = text.replace("\0", rs).split(rs)
    if records[-1] == "":
        records.pop()
    expected = "".join(f"{i + 1} {len(r)} {r[:1]}\n" for i, r in enumerate(records))
    awk_rs = rs.replace("\n", "\\n")
    r = run_awk(run, 'BEGIN { RS = "%s" } { print NR, length($0), substr($0, 1, 1) }' % awk_rs, text)
    assert r.out == expected, r.err


def test_nul_after_rs_changes(run):
    r = run_awk(run, '{ print NR ":" $0 } NR == 1 { RS = ";" } NR == 3 { RS = "\\n" }', "a\nb;c\0d;e\nf\0g\n")
    assert r.out == "1:a\n2:b\n3:c\n4:d;e\n5:f\n6:g\n", r.err


def test_field_assignment_too_large_is_out_of_memory(run):
    r = run("awk", 'BEGIN { $2000000000 = 1 }', env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")})
    assert (r.status, r.err) == (1, "awk: out of memory\n")


@pytest.mark.parametrize("builder,message", [
    (lambda n: "BEGIN { x = " + "(" * n + "1" + ")" * n + "; print x }", None),
    (lambda n: "BEGIN " + "{" * n + "print 1" + "}" * n, None),
    (lambda n: "BEGIN { x = " + "!" * n + "1; print x }", None),
    (lambda n: "BEGIN { " + "if (1) " * n + "print 1 }", None),
])
def test_deep_nesting(run, tmp_path, builder, message):
    (tmp_path / "ok.awk").write_text(builder(1000))
    r = run("awk", "-f", "ok.awk")
    assert (r.status, r.out.strip()) == (0, "1"), r.err
    (tmp_path / "deep.awk").write_text(builder(100000))
    r = run("awk", "-f", "deep.awk")
    assert (r.status, r.err) == (1, "awk: deep.awk:1: Nesting too deep\n")


def test_recursion(run, tmp_path):
    r = run_awk(run, 'function f(n) { return n ? 1 + f(n - 1) : 0 } BEGIN { print f(10000) }', "")
    assert (r.status, r.out) == (0, "10000\n"), r.err
    (tmp_path / "run.awk").write_text("function f(n) {\n  return f(n + 1) + 1\n}\nBEGIN { f(0) }\n")
    r = run("awk", "-f", "run.awk")
    assert (r.status, r.err) == (1, "awk: run.awk:2: Recursion too deep\n")


@pytest.mark.parametrize("program", [
    "BEGIN { printf \"%c\", 256 }",
    "{ $NF = \"\"; NF = 0; print $0 \"|\" }",
    "BEGIN { RS = \"a*\" } { n++ } END { print n }",
    "BEGIN { FS = \"x*\" } { print NF }",
    "BEGIN { while ((getline line < \"/etc\") > 0) n++; print n + 0 }",
    "BEGIN { split(\"a b\", a); split(a[1], a); print a[1] }",
    "BEGIN { s = \"x\"; for (i = 0; i < 20; i++) s = s s; print length(s) }",
])
def test_hostile_input_never_crashes(run, program):
    r = run_awk(run, program, "aaa b\nxyz\n")
    assert r.status in (0, 1) and r.status >= 0


# The project's shell runs the commands of pipes and system() when it is built; until then the
# machine's /bin/sh does.
def korvane_has_sh():
    out = subprocess.run([str(KORVANE), "--list"], capture_output=True).stdout.decode().split()
    return "sh" in out


@pytest.fixture
def run_with_sh(tmp_path):
    """Runs awk in a private mount namespace whose /bin/sh is korvane's sh when it exists."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private mount namespace needs root and unshare")
    bind = 'mount --bind "$0" /bin/sh && ' if korvane_has_sh() else ""

    def _run(*args, stdin=b""):
        argv = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                bind + 'exec "$@"', str(KORVANE), str(KORVANE), "awk", *args]
        proc = subprocess.run(argv, input=stdin, capture_output=True, cwd=tmp_path, timeout=30,
                              env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()
    return _run


@pytest.mark.parametrize("program,expected", [
    ('BEGIN { print "b" | "sort"; print "a" | "sort"; close("sort"); print "c" }', "a\nb\nc\n"),
    ('BEGIN { while (("printf \'1\\n2\\n3\\n\'" | getline n) > 0) s += n; print s, NR }', "6 0\n"),
    ('BEGIN { print "x" | "cat 1>&2"; print close("cat 1>&2"), close("cat 1>&2") }', "0 0\n"),
    ('BEGIN { c = "cat >/dev/null; exit 3"; print "q" | c; print close(c) }', "768\n"),
    ('BEGIN { printf "first "; system("echo second"); print "third" }', "first second\nthird\n"),
    ('BEGIN { print system("kill -9 $$"), system("exit 7") }', "265 7\n"),
    ('BEGIN { "echo one" | getline a; close("echo one"); "echo one" | getline b; print a b }', "oneone\n"),
])
def test_commands_through_the_shell(run_with_sh, program, expected):
    status, out, err = run_with_sh(program)
    assert (status, out) == (0, expected), err


def test_the_commands_run_in_korvanes_shell(run_with_sh):
    if not korvane_has_sh():
        pytest.skip("korvane has no sh yet: the machine's /bin/sh runs the commands")
    status, out, err = run_with_sh('BEGIN { system("echo ${QISH_VERSION:+qish}"); "echo ${QISH_VERSION:+qish}" | getline v; print v }')
    assert (status, out) == (0, "qish\nqish\n"), err
