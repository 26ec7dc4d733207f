"""Shared pieces of the ip applet tests: korvane's ip inside a test's network namespace."""
import re
import time

import pytest

LINK_LINE = re.compile(r"^(?:Deleted )?(\d+): ([^:@ ]+)(?:@(\S+))?: <([^>]*)> (.*)$")


@pytest.fixture
def kvip(netns, korvane_path):
    """kvip(*args, user=False) runs `korvane ip ARGS` in the test's namespace."""
    def run(*args, user=False, applet="ip"):
        return netns.run(korvane_path, applet, *args, user=user)
    return run


def ok(result):
    assert result.status == 0, result.err
    assert result.err == ""
    return result.out


def listed(out):
    """(link names, local addresses) that a listing shows, in order."""
    links, addresses = [], []
    for line in out.splitlines():
        m = LINK_LINE.match(line)
        if m:
            links.append(m.group(2))
        m = re.match(r"^(?:\d+: \S+)?    inet6? (\S+?)[/ ]", line)
        if m:
            addresses.append(m.group(1))
    return links, addresses


def bridge(netns, name, *addresses, up=True):
    netns.ip("link", "add", name, "type", "bridge")
    for a in addresses:
        extra = ["nodad"] if ":" in a.split("/")[0] else []
        netns.ip("addr", "add", a, "dev", name, *extra)
    if up:
        netns.ip("link", "set", name, "up")
        # The kernel gives an up link its IPv6 link-local address a moment later, and every new
        # IPv6 address stays tentative until its (skipped) detection work has run: wait for both,
        # so that nothing changes under a test.
        deadline = time.monotonic() + 30
        while True:
            info = netns.state("addr", "show", "dev", name)[0]["addr_info"]
            if any(a["local"].startswith("fe80:") for a in info) and not any(a.get("tentative") for a in info):
                break
            assert time.monotonic() < deadline, f"{name}: IPv6 addresses never settled: {info}"
            time.sleep(0.02)


def snapshot(netns):
    """The namespace's addresses, routes and rules (without -d: a bridge's details carry timers)."""
    return [netns.ip("-j", *what) for what in (["addr", "show"], ["route", "show", "table", "all"], ["rule", "show"])]


def assert_unchanged(netns, before):
    import difflib
    import json
    after = snapshot(netns)
    for old, new in zip(before, after):
        if old != new:
            a = json.dumps(json.loads(old), indent=0).splitlines()
            b = json.dumps(json.loads(new), indent=0).splitlines()
            pytest.fail("state changed:\n" + "\n".join(difflib.unified_diff(a, b, lineterm="", n=3)))
