"""wget against python3's http.server and scripted servers, in network namespaces of the test's own."""
import json
import time
import shutil
import sys
from pathlib import Path

import pytest

PEER = Path(__file__).with_name("http_peer.py")
PORT = 8080


class Web:
    """A namespace with a scripted server (script()) or a real one (files()); wget() runs korvane inside."""

    def __init__(self, netns, korvane, tmp_path):
        self.ns, self.korvane, self.dir = netns, korvane, tmp_path
        self.log = tmp_path / "log"
        self.log.mkdir()
        self.count = 0

    def _start(self, argv, ready):
        proc = self.ns.popen(*argv)
        line = proc.stdout.readline()
        assert ready in line, f"server did not start: {line!r} {proc.stderr.read(2000)!r}"
        return proc

    def script(self, *replies, port=PORT, family="inet"):
        self.count += 1
        spec = self.dir / f"peer{self.count}.json"
        log = self.log / str(port)
        log.mkdir(exist_ok=True)
        spec.write_text(json.dumps({"port": port, "family": family, "log": str(log),
                                    "replies": [r if isinstance(r, dict) else {"send": r} for r in replies]}))
        self._start([sys.executable, PEER, spec], b"ready")

    def requests(self, port=PORT):
        d = self.log / str(port)
        return [(d / f"{i}.req").read_bytes() for i in range(len(list(d.iterdir())))]

    def files(self, root, port=PORT):
        proc = self.ns.popen(sys.executable, "-u", "-m", "http.server", "-b", "127.0.0.1", "-d", root, str(port),
                             stdout=__import__("subprocess").PIPE)
        line = proc.stdout.readline()
        assert b"Serving HTTP" in line, f"http.server did not start: {line!r}"

    def wget(self, *args, env=None, timeout=30):
        # nsenter starts in the namespace's root: the directory is entered inside
        return self.ns.run("sh", "-c", 'cd "$0" && exec "$@"', self.dir / "out", self.korvane, "wget", *args,
                           env=env, timeout=timeout)


@pytest.fixture
def web(netns, korvane_path, tmp_path):
    (tmp_path / "out").mkdir()
    return Web(netns, korvane_path, tmp_path)


def url(path="f", port=PORT, host="127.0.0.1"):
    return f"http://{host}:{port}/{path}"


def reply(body=b"", status="200 OK", headers=None, length=True):
    head = [f"HTTP/1.1 {status}"]
    if length:
        head.append(f"Content-Length: {len(body)}")
    head += headers or []
    return "\r\n".join(head) + "\r\n\r\n" + (body.decode("latin-1") if isinstance(body, bytes) else body)


def test_real_server_names_and_outputs(web):
    root = web.dir / "www"
    (root / "sub").mkdir(parents=True)
    data = bytes(range(256)) * 1000
    (root / "b.txt").write_bytes(data)
    (root / "sub" / "index.html").write_text("directory page\n")
    web.files(root)
    out = web.dir / "out"
    r = web.wget("-q", url("b.txt"))
    assert r.status == 0, r.err
    assert (out / "b.txt").read_bytes() == data
    # exclusive creation: an existing derived name is never overwritten
    (out / "b.txt").write_bytes(b"mine")
    r = web.wget("-q", url("b.txt"))
    assert r.status == 1 and (out / "b.txt").read_bytes() == b"mine"
    # -O truncates what is there
    r = web.wget("-q", "-O", "b.txt", url("b.txt"))
    assert r.status == 0 and (out / "b.txt").read_bytes() == data
    assert web.wget("-q", url("sub/")).status == 0
    assert (out / "index.html").read_text() == "directory page\n"
    (out / "pre").mkdir()
    assert web.wget("-q", "-P", "pre", url("b.txt")).status == 0
    assert (out / "pre" / "b.txt").read_bytes() == data
    r = web.wget("-q", "-O", "-", "-c", url("b.txt"))
    assert r.status == 0 and r.out_bytes == data
    r = web.wget(url("missing"))
    assert r.status == 1 and "server returned error: HTTP/1.0 404 File not found" in r.err
    assert "Connecting to 127.0.0.1:8080 (127.0.0.1:8080)" in r.err


@pytest.mark.skipif(not shutil.which("wget") or Path(shutil.which("wget")).resolve().name != "wget",
                    reason="GNU wget is not installed")
def test_same_bytes_as_gnu_wget(web):
    root = web.dir / "www"
    root.mkdir()
    (root / "big.bin").write_bytes(bytes((i * 7) & 255 for i in range(3 << 20)))
    web.files(root)
    assert web.wget("-q", "-O", "mine", url("big.bin")).status == 0
    r = web.ns.run("/usr/bin/wget", "-q", "-O", web.dir / "out" / "theirs", url("big.bin"))
    assert r.status == 0, r.err
    assert (web.dir / "out" / "mine").read_bytes() == (web.dir / "out" / "theirs").read_bytes()


BODY_CASES = [
    # (reply, exit status, file content or None, message)
    (reply(b"exact"), 0, b"exact", None),
    (reply("hello world", length=False, headers=["Transfer-Encoding: chunked"]).split("\r\n\r\n")[0]
     + "\r\n\r\n5;name=value\r\nhello\r\n6 \r\n world\r\n0\r\n\r\n", 0, b"hello world", None),
    (reply(length=False, headers=["Transfer-Encoding: Chunked"]) + "5\r\nhello\r\nzz\r\n", 1, b"hello",
     "chunk length zz is garbage"),
    (reply(length=False, headers=["Transfer-Encoding: chunked"]) + "5x\r\nhello\r\n", 1, b"", "chunk length 5x is garbage"),
    (reply(length=False, headers=["Transfer-Encoding: chunked"]) + "8000000000000000\r\n", 1, b"",
     "chunk length 8000000000000000 is garbage"),
    (reply(length=False, headers=["Transfer-Encoding: chunked"]) + "\r\n", 1, b"", "chunk length  is garbage"),
    (reply(length=False, headers=["Transfer-Encoding: gzip"]), 1, None, "transfer encoding 'gzip' is not supported"),
    ("HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\n" + reply(b"second"), 0, b"second", None),
    (reply(b"no length", length=False), 0, b"no length", None),
    (reply(b"12345", headers=["Content-Length: 10"])[len("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"):]
     .join(["HTTP/1.1 200 OK\r\n", ""]), 1, b"12345", "connection closed early"),
    (reply(b"x", headers=["Content-Length: -5"], length=False), 1, None, "content-length -5 is garbage"),
    (reply(b"x", headers=["Content-Length: 12ab"], length=False), 1, None, "content-length 12ab is garbage"),
    (reply(b"x", headers=["no colon here"]), 1, None, "bad header line: no colon here"),
    (reply(b"x", headers=["X_Powered_By: a", "!#$%&'*+-.^_`|~: b"]), 0, b"x", None),
    (reply(b"x", headers=["Bad(Name): 1"]), 1, None, "bad header line: Bad(Name): 1"),
    (reply(b"x", headers=["X-Folded: a", " b", "\tc"]), 0, b"x", None),
    # a folded line continues the header it follows, even the one wget reads
    (reply(b"12345", length=False, headers=["Content-Length:", " 3"]), 0, b"123", None),
    (reply(b"long", headers=["X-Long: a", " " + "b" * 9000]), 0, b"long", None),
    (reply(b"x", status="200 OK" + " x" * 3000), 0, b"x", None),
    (reply(b"long", headers=["X-Long: " + "a" * 9000]), 0, b"long", None),
    (reply(b"", status="204 No Content"), 0, b"", None),
    (reply(b"moved", status="302 Found"), 1, None, "server returned error: HTTP/1.1 302 Found"),
    (reply(b"x", status="307 Temporary Redirect"), 1, None,
     "server returned error: HTTP/1.1 307 Temporary Redirect"),
    (reply(b"x", status="305 Use Proxy", headers=["Location: /g"]), 1, None,
     "server returned error: HTTP/1.1 305 Use Proxy"),
    (reply(b"x", status="404 Not Found\x01junk"), 1, None, "server returned error: HTTP/1.1 404 Not Found?junk\n"),
    (reply(b"x", status="206 Partial Content"), 1, None, "server returned error: HTTP/1.1 206 Partial Content"),
    ("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", 1, None, "error getting response"),
]


@pytest.mark.parametrize("send,status,content,message", BODY_CASES)
def test_bodies_lengths_and_statuses(web, send, status, content, message):
    web.script(send)
    r = web.wget("-q", url("f"))
    assert r.status == status, r.err
    if message:
        assert message in r.err
    target = web.dir / "out" / "f"
    if content is None:
        assert not target.exists() or target.read_bytes() == b""
    else:
        assert target.read_bytes() == content


def test_request_bytes(web):
    web.script(reply(b"ok"))
    r = web.wget("-q", "-U", "Agent/1", "--header", "X-One: 1", "--header", "X-Two: 2",
                 "--post-data", "a=1&b=2", "-O", "-", "http://us%3Aer:p%40ss@127.0.0.1:8080/p/q?x=1")
    assert r.status == 0 and r.out == "ok", r.err
    assert web.requests()[0] == (
        b"POST /p/q?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: Agent/1\r\nConnection: close\r\n"
        b"Authorization: Basic dXM6ZXI6cEBzcw==\r\nX-One: 1\r\nX-Two: 2\r\n"
        b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\na=1&b=2")


def test_query_without_path_and_ipv6_host(web):
    web.script(reply(b"six"), family="inet6")
    r = web.wget("-q", "-O", "-", "http://[::1]:8080?q")
    assert r.status == 0 and r.out == "six", r.err
    assert web.requests()[0].startswith(b"GET /?q HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: Wget\r\n")


def test_zone_leaves_the_host_header(web):
    ns = web.ns
    if not ns.has_kind("veth"):
        pytest.skip("this kernel makes no veth links")
    ns.ip("link", "add", "kvw0", "type", "veth", "peer", "name", "kvw1")
    ns.ip("addr", "add", "fe80::1/64", "dev", "kvw0")
    ns.ip("link", "set", "kvw0", "up")
    ns.ip("link", "set", "kvw1", "up")
    web.script(reply(b"zone"), family="inet6")
    r = web.wget("-q", "-O", "-", "http://[fe80::1%kvw0]:8080/z")
    assert r.status == 0 and r.out == "zone", r.err
    assert b"\r\nHost: [fe80::1]:8080\r\n" in web.requests()[0]


def test_redirects(web):
    web.script(reply(status="301 Moved", headers=["Location: /second"]),
               reply(status="302 Found", headers=["Location: http://127.0.0.1:8081/third"]), port=PORT)
    web.script(reply(b"arrived"), port=8081)
    r = web.wget("-O", "-", url("first"))
    assert r.status == 0 and r.out == "arrived", r.err
    assert [q.split(b"\r\n")[0] for q in web.requests()] == [b"GET /first HTTP/1.1", b"GET /second HTTP/1.1"]
    assert web.requests(8081)[0].split(b"\r\n")[0] == b"GET /third HTTP/1.1"
    assert "Connecting to 127.0.0.1:8081 (127.0.0.1:8081)" in r.err


@pytest.mark.parametrize("hops,status", [(5, 0), (6, 1)])
def test_redirect_budget(web, hops, status):
    kinds = ["302 Found", "307 Temporary Redirect", "308 Permanent Redirect"]
    replies = [reply(status=kinds[i % 3], headers=[f"Location: /r{i + 1}"]) for i in range(hops)]
    web.script(*replies, reply(b"end"))
    r = web.wget("-q", "-O", "-", url("r0"))
    assert r.status == status
    assert (r.out == "end") if status == 0 else ("too many redirections" in r.err)


def test_injected_ftp_commands_never_sent(web):
    web.script(reply(status="302 Found", headers=["Location: ftp://a%0d%0aDELE%20x@127.0.0.1:8021/"]))
    web.script("220 hello\r\n", port=8021)
    r = web.wget("-q", url("f"))
    assert r.status == 1 and "bad URL: ftp://a%0d%0aDELE%20x@127.0.0.1:8021/" in r.err
    assert not list((web.log / "8021").iterdir())


@pytest.mark.parametrize("send,content,range_sent", [
    (reply(b"-more", status="206 Partial Content"), b"old-more", True),
    (reply(b"whole new", status="200 OK"), b"whole new", True),
])
def test_continue(web, send, content, range_sent):
    (web.dir / "out" / "f").write_bytes(b"old")
    web.script(send)
    r = web.wget("-q", "-c", url("f"))
    assert r.status == 0, r.err
    assert (web.dir / "out" / "f").read_bytes() == content
    assert (b"\r\nRange: bytes=3-\r\n" in web.requests()[0]) == range_sent


GNU_WGET = shutil.which("wget") and Path(shutil.which("wget")).resolve().name == "wget"

RESUME_CASES = [
    # (reply to "Range: bytes=3-", file after, status, message)
    (reply(b"lo", status="206 Partial Content", headers=["Content-Range: bytes 3-4/5"]), b"hello", 0, None),
    (reply(b"hello", status="206 Partial Content", headers=["Content-Range: bytes 0-4/5"]), b"hel", 1,
     "content-range bytes 0-4/5 does not start at 3"),
    (reply(b"xx", status="206 Partial Content", headers=["Content-Range: bytes 4-5/6"]), b"hel", 1,
     "content-range bytes 4-5/6 does not start at 3"),
    (reply(b"xx", status="206 Partial Content", headers=["Content-Range: none"]), b"hel", 1,
     "content-range none does not start at 3"),
    (reply(b"", status="416 Range Not Satisfiable", headers=["Content-Range: bytes */3"]), b"hel", 0,
     "'f' is already fully retrieved"),
    (reply(b"", status="416 Range Not Satisfiable"), b"hel", 0, "'f' is already fully retrieved"),
    (reply(b"", status="416 Range Not Satisfiable", headers=["Content-Range: bytes */9"]), b"hel", 1,
     "server returned error: HTTP/1.1 416 Range Not Satisfiable"),
]


@pytest.mark.parametrize("send,content,status,message", RESUME_CASES)
def test_resume_checks_the_range(web, send, content, status, message):
    out = web.dir / "out"
    (out / "f").write_bytes(b"hel")
    web.script(send)
    r = web.wget("-c", "-O", "f", url("f"))
    assert r.status == status, r.err
    assert message is None or message in r.err
    assert (out / "f").read_bytes() == content
    if GNU_WGET and "*/9" not in send:
        # GNU wget ends with 4 where this wget ends with 1; the bytes it leaves are the same
        (out / "g").write_bytes(b"hel")
        theirs = web.ns.run("/usr/bin/wget", "-q", "-t", "1", "-c", "-O", out / "g", url("f"))
        assert (theirs.status == 0) == (status == 0), theirs.err
        assert (out / "g").read_bytes() == content


@pytest.mark.skipif(not GNU_WGET, reason="GNU wget is not installed")
@pytest.mark.parametrize("headers", [["X_Powered_By: a"], ["!#$%&'*+-.^_`|~: b"], ["X-Folded: a", " b"]])
def test_header_names_gnu_wget_takes(web, headers):
    web.script(reply(b"saved", headers=headers))
    out = web.dir / "out"
    assert web.wget("-q", "-O", "mine", url("f")).status == 0
    assert web.ns.run("/usr/bin/wget", "-q", "-O", out / "theirs", url("f")).status == 0
    assert (out / "mine").read_bytes() == (out / "theirs").read_bytes() == b"saved"


def test_no_content_needs_no_end_of_connection(web):
    # the server keeps the connection open; -T 0 never gives up
    web.script({"send": reply(status="204 No Content", length=False), "then": "hang"})
    r = web.wget("-q", "-T", "0", url("f"), timeout=20)
    assert r.status == 0, r.err
    assert (web.dir / "out" / "f").read_bytes() == b""


@pytest.mark.parametrize("given,first_line,saved", [
    ("http://127.0.0.1:8080/dir/page.html#part", b"GET /dir/page.html HTTP/1.1", "page.html"),
    ("http://127.0.0.1:8080/q?a=1#b", b"GET /q?a=1 HTTP/1.1", "q?a=1"),
    ("HTTP://127.0.0.1:8080/Upper", b"GET /Upper HTTP/1.1", "Upper"),
    ("hTtP://127.0.0.1:8080#top", b"GET / HTTP/1.1", "index.html"),
])
def test_url_fragment_and_scheme_case(web, given, first_line, saved):
    web.script(reply(b"page"))
    r = web.wget("-q", given)
    assert r.status == 0, r.err
    assert web.requests()[0].split(b"\r\n")[0] == first_line
    assert [p.name for p in (web.dir / "out").iterdir()] == [saved]
    assert (web.dir / "out" / saved).read_bytes() == b"page"


def test_spider_writes_nothing(web):
    web.script(reply(b"body"))
    r = web.wget("-q", "-s", url("f"))
    assert r.status == 0 and not (web.dir / "out" / "f").exists()


def test_proxy(web):
    web.script(reply(b"via proxy"), port=3128)
    web.script(reply(b"direct"))
    env = {"http_proxy": "http://pu:pp@127.0.0.1:3128"}
    r = web.wget("-q", "-O", "-", "http://127.0.0.1:8080/x", env=env)
    assert r.status == 0 and r.out == "via proxy", r.err
    q = web.requests(3128)[0]
    assert q.startswith(b"GET http://127.0.0.1:8080/x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n")
    assert b"\r\nProxy-Authorization: Basic cHU6cHA=\r\n" in q
    r = web.wget("-q", "-Y", "off", "-O", "-", "http://127.0.0.1:8080/x", env=env)
    assert r.status == 0 and r.out == "direct"


@pytest.mark.parametrize("send", [
    "",                                                    # silent: no status line at all
    "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n",           # stalls inside the headers
    "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart",   # stalls inside the body
])
def test_time_out(web, send):
    web.script({"send": send, "then": "hang"})
    r = web.wget("-q", "-T", "1", url("f"), timeout=20)
    assert r.status == 1 and "download timed out" in r.err


def test_refused_and_bad_urls(web):
    r = web.wget("-q", "http://127.0.0.1:9/")
    assert r.status == 1 and r.err
    r = web.wget("-q", "gopher://x/\x01y")
    assert r.status == 1 and "not an http or ftp url: gopher://x/?y\n" in r.err
    assert web.wget().status == 1


def ftp_script(web, body="ftp body", port=2121, **replies):
    web.count += 1
    spec = web.dir / f"ftp{web.count}.json"
    log = web.dir / f"ftp{web.count}.log"
    spec.write_text(json.dumps({"port": port, "log": str(log), "body": body, "replies": replies}))
    web._start([sys.executable, Path(__file__).with_name("ftp_peer.py"), spec], b"ready")
    return log


FTP_CASES = [
    # (url path and user part, replies, status, file, message, commands)
    ("", {"SIZE": "550 no size"}, 0, b"ftp body", None,
     ["USER anonymous", "PASS guestme@", "TYPE I", "SIZE f", "PASV", "RETR f"]),
    ("u%3Ax:p%40w@", {"SIZE": "213 8"}, 0, b"ftp body", None,
     ["USER u", "PASS x:p@w", "TYPE I", "SIZE f", "PASV", "RETR f"]),
    ("", {"USER": "230 welcome", "SIZE": "550 x"}, 0, b"ftp body", None, ["USER anonymous", "TYPE I", "SIZE f",
                                                                           "PASV", "RETR f"]),
    ("", {"PASS": "530 Login incorrect"}, 1, None, "ftp login: Login incorrect", ["USER anonymous", "PASS guestme@"]),
    ("", {"greeting": "421 busy now"}, 1, None, "wget: busy now", []),
    ("", {"RETR": "550 No such file"}, 1, None, "bad response to RETR: 550 No such file", None),
    ("", {"PASV": "500 no passive"}, 1, None, "bad response to PASV: 500 no passive", None),
    ("", {"PASV": "227 nothing here"}, 1, None, "bad response to PASV: 227 nothing here", None),
    ("", {"SIZE": "213 20"}, 1, b"ftp body", "connection closed early", None),
    ("", {"SIZE": "213 -3"}, 1, None, "SIZE value is garbage", None),
    ("", {"SIZE": "550 x", "done": "451 aborted"}, 1, b"ftp body", "ftp error: aborted", None),
]


@pytest.mark.parametrize("user,replies,status,content,message,commands", FTP_CASES)
def test_ftp_scripted(web, user, replies, status, content, message, commands):
    log = ftp_script(web, **replies)
    r = web.wget("-q", f"ftp://{user}127.0.0.1:2121/f")
    assert r.status == status, r.err
    if message:
        assert message in r.err
    target = web.dir / "out" / "f"
    assert (target.read_bytes() if target.exists() else None) == content
    if commands is not None:
        assert log.read_text().splitlines() == commands


@pytest.mark.parametrize("rest,content", [("350 restarting", b"old body"), ("502 no REST", b"ftp body")])
def test_ftp_continue(web, rest, content):
    (web.dir / "out" / "f").write_bytes(b"old")
    log = ftp_script(web, body=" body" if rest.startswith("350") else "ftp body", SIZE="213 8", REST=rest)
    r = web.wget("-q", "-c", "ftp://127.0.0.1:2121/f")
    assert r.status == 0, r.err
    assert (web.dir / "out" / "f").read_bytes() == content
    assert "REST 3" in log.read_text().splitlines()


def test_ftp_path_is_decoded(web):
    log = ftp_script(web, SIZE="550 x")
    assert web.wget("-q", "-O", "-", "ftp://127.0.0.1:2121/dir/a%20b").out == "ftp body"
    assert "RETR dir/a b" in log.read_text().splitlines()


def test_ftp_against_pyftpdlib(web):
    pytest.importorskip("pyftpdlib")
    root = web.dir / "ftproot"
    root.mkdir()
    data = bytes(range(256)) * 3000
    (root / "file.bin").write_bytes(data)
    proc = web.ns.popen(sys.executable, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "2121", "-d", root)
    web.ns.await_listening("tcp", 2121, proc)
    r = web.wget("-q", "ftp://127.0.0.1:2121/file.bin")
    assert r.status == 0, r.err
    assert (web.dir / "out" / "file.bin").read_bytes() == data
    (web.dir / "out" / "file.bin").write_bytes(data[:1000])
    r = web.wget("-q", "-c", "ftp://127.0.0.1:2121/file.bin")
    assert r.status == 0, r.err
    assert (web.dir / "out" / "file.bin").read_bytes() == data
    r = web.wget("-q", "ftp://127.0.0.1:2121/missing")
    assert r.status == 1 and "bad response to RETR: 550" in r.err
    assert proc.poll() is None


HOSTILE_LOCATIONS = [
    # (Location value, what the message shows)
    ("http://127.0.0.1 \x1b]0;PWNED\x07\x1b[2J:8080/data", "bad URL: http://127.0.0.1 ?]0;PWNED??[2J:8080/data"),
    ("http://\x1b[31mevil/x", "bad URL: http://?[31mevil/x"),
    ("/da ta", "bad URL: http://127.0.0.1:8080/da ta"),
    ("/x\x1b[2Jy", "bad URL: http://127.0.0.1:8080/x?[2Jy"),
    ("http://127.0.0.1:8080/\xc2\x9b31m", "bad URL: http://127.0.0.1:8080/?31m"),
]


@pytest.mark.parametrize("location,message", HOSTILE_LOCATIONS)
def test_hostile_redirect_never_reaches_terminal_or_request(web, location, message):
    web.script(reply(status="302 Found", headers=[f"Location: {location}"]), reply(b"followed"))
    r = web.wget("-O", "-", url("f"))
    assert r.status == 1 and r.out == "", r.err
    assert message in r.err
    assert "\x1b" not in r.err and "\x07" not in r.err and "\x9b" not in r.err
    assert len(web.requests()) == 1, "a request went out with the server's bytes"


@pytest.mark.parametrize("bad", ["http://127.0.0.1:8080/a\x1b[2Jb", "http://127.0.0.1 x:8080/a",
                                 "http://127.0.0.1:8080/a b"])
def test_hostile_url_on_command_line(web, bad):
    web.script(reply(b"x"))
    r = web.wget(bad)
    assert r.status == 1 and "bad URL: " in r.err and "\x1b" not in r.err, r.err
    assert not (web.log / str(PORT)).exists() or web.requests() == []


def test_post_through_proxy_keeps_its_method(web):
    web.script(reply(b"via proxy"), port=3128)
    r = web.wget("-q", "-O", "-", "--post-data", "a=1", "http://127.0.0.1:8080/form",
                 env={"http_proxy": "http://127.0.0.1:3128"})
    assert r.status == 0 and r.out == "via proxy", r.err
    q = web.requests(3128)[0]
    assert q.startswith(b"POST http://127.0.0.1:8080/form HTTP/1.1\r\n") and q.endswith(b"\r\n\r\na=1"), q


@pytest.mark.parametrize("status,method", [("303 See Other", b"GET"), ("302 Found", b"POST"),
                                           ("307 Temporary Redirect", b"POST"), ("308 Permanent Redirect", b"POST")])
def test_post_after_redirect(web, status, method):
    web.script(reply(status=status, headers=["Location: /next"]), reply(b"done"))
    r = web.wget("-q", "-O", "-", "--post-data", "a=1", url("form"))
    assert r.status == 0 and r.out == "done", r.err
    first, second = web.requests()
    assert first.startswith(b"POST /form ") and first.endswith(b"a=1")
    assert second.startswith(method + b" /next HTTP/1.1\r\n")
    assert (b"Content-Length" in second) == (method == b"POST"), second
    assert second.endswith(b"\r\n\r\na=1") == (method == b"POST"), second


RELATIVE_LOCATIONS = [
    # (requested path, Location, port asked next, request line there)
    ("dir/f", "data", PORT, b"GET /dir/data HTTP/1.1"),
    ("dir/sub/f", "../data", PORT, b"GET /dir/data HTTP/1.1"),
    ("f", "../../data?x=1#frag", PORT, b"GET /data?x=1 HTTP/1.1"),
    ("dir/f?q", "?r", PORT, b"GET /dir/f?r HTTP/1.1"),
    ("f", "//127.0.0.1:8081/data", 8081, b"GET /data HTTP/1.1"),
    ("f", "http://127.0.0.1:8081/a/./b/../data", 8081, b"GET /a/data HTTP/1.1"),
]


@pytest.mark.parametrize("path,location,port,line", RELATIVE_LOCATIONS)
def test_relative_redirects_are_resolved(web, path, location, port, line):
    if port == PORT:
        web.script(reply(status="302 Found", headers=[f"Location: {location}"]), reply(b"arrived"))
    else:
        web.script(reply(status="301 Moved", headers=[f"Location: {location}"]))
        web.script(reply(b"arrived"), port=port)
    r = web.wget("-q", "-O", "-", url(path))
    assert r.status == 0 and r.out == "arrived", r.err
    assert web.requests(port)[-1].split(b"\r\n")[0] == line
    assert f"Host: 127.0.0.1:{port}".encode() in web.requests(port)[-1]


@pytest.mark.parametrize("informational", ["103 Early Hints\r\nLink: </s.css>; rel=preload",
                                           "102 Processing", "100 Continue\r\n", "199 Whatever"])
def test_every_1xx_reply_is_skipped(web, informational):
    head = f"HTTP/1.1 {informational}".rstrip("\r\n")
    web.script(f"{head}\r\n\r\n" + reply(b"final"))
    r = web.wget("-q", "-O", "-", url("f"))
    assert r.status == 0 and r.out == "final", r.err


FULL_BACKLOG = """import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 8090))
s.listen(0)
# The accept queue (never served) holds one connection: the next SYNs are dropped.
held = [socket.create_connection(("127.0.0.1", 8090))]
print("ready", flush=True)
sys.stdin.read()
"""


def test_time_out_covers_the_connect(web):
    script = web.dir / "backlog.py"
    script.write_text(FULL_BACKLOG)
    proc = web.ns.popen(sys.executable, script, stdin=__import__("subprocess").PIPE)
    assert proc.stdout.readline() == b"ready\n", proc.stderr.read(2000)
    started = time.monotonic()
    r = web.wget("-q", "-T", "3", url("f", port=8090), timeout=60)
    took = time.monotonic() - started
    assert r.status == 1 and "can't connect to remote host (127.0.0.1): Connection timed out" in r.err, r.err
    assert 2.5 < took < 30, f"a 3 s limit on the connect took {took:.1f} s"


def meter_frames(err):
    return [f for f in err.replace("\n", "\r").split("\r") if f.strip() and "%" in f]


@pytest.mark.parametrize("resume", [0, 1 << 20])
def test_meter_counts_up_to_the_file_size(web, resume):
    data = bytes((i * 13) & 255 for i in range(4 << 20))
    root = web.dir / "www"
    root.mkdir()
    (root / "big.bin").write_bytes(data)
    if resume:
        (web.dir / "out" / "big.bin").write_bytes(data[:resume])
    web.script(reply(data[resume:], status="206 Partial Content" if resume else "200 OK"))
    started = time.monotonic()
    r = web.wget(*(["-c"] if resume else []), url("big.bin"))
    took = time.monotonic() - started
    assert r.status == 0, r.err
    assert (web.dir / "out" / "big.bin").read_bytes() == data
    frames = meter_frames(r.err)
    percents = [int(f.split("%")[0].split()[-1]) for f in frames]
    assert percents == sorted(percents) and percents[-1] == 100, frames
    assert " 4096k " in frames[-1], frames[-1]
    # One frame about every second, and the last.
    assert len(frames) <= took + 3, f"{len(frames)} frames in {took:.1f} s"


@pytest.mark.parametrize("size", ["213", "213 12abc", "213 3x"])
def test_size_reply_without_a_plain_number_leaves_the_size_unknown(web, size):
    ftp_script(web, SIZE=size)
    r = web.wget("-q", "-T", "20", "-O", "-", "ftp://127.0.0.1:2121/f", timeout=60)
    assert r.status == 0 and r.out == "ftp body", r.err


@pytest.mark.parametrize("extension", [5000, 4093, 4094, 4095, 12000])
def test_long_chunk_line_keeps_the_body(web, extension):
    body = "".join(chr(33 + i % 90) for i in range(7000))
    send = (reply(length=False, headers=["Transfer-Encoding: chunked"]) + "5;" + "x" * extension
            + "\r\nhello\r\n" + f"{len(body):x};" + "y" * extension + "\r\n" + body + "\r\n0\r\n\r\n")
    web.script(send)
    r = web.wget("-q", "-O", "-", url("f"))
    assert r.status == 0, r.err
    assert r.out == "hello" + body
