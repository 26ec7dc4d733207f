"""Shared pieces of the ip applet tests: korvane's ip inside a test's network namespace."""
import re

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
