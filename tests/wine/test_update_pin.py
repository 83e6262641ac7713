"""The self-update's signer pin under Wine, on real Authenticode signatures
(through the self_update tool, which passes the pin a build would carry):
with a pin, an offered build must be validly signed by the pinned certificate,
even when the running build is unsigned and so names no signer of its own.
And the update's size cap on WinHTTP."""

import hashlib
import json
import shutil

import pytest

from test_release import signers  # noqa: F401  (fixture: trusted and stranger signers)


def offer(wine, portal, exe, build, pin="", max_bytes=None):
    """Offers `build` (bytes, served by the portal over https) to the running
    build `exe`; the tool's verdict."""
    portal.add_file("/files/offered.exe", build)
    argv = [wine.exe("self_update"), wine.win_path(exe), portal.https_url + "/files/offered.exe",
            hashlib.sha256(build).hexdigest(), pin]
    r = wine.run(argv + ([str(max_bytes)] if max_bytes else []), timeout=120)
    assert r.code == 0, r
    return json.loads(r.out)


@pytest.fixture
def running(wine, tmp_path):
    """An unsigned copy of the agent as the running build, and its bytes."""
    exe = tmp_path / "run" / "gux-agent.exe"
    exe.parent.mkdir()
    shutil.copy(wine.exe("gux-agent"), exe)
    return exe, exe.read_bytes()


@pytest.fixture(scope="module")
def builds(wine, signers, tmp_path_factory):  # noqa: F811
    """The agent unsigned, signed by the trusted signer and by a stranger."""
    base = tmp_path_factory.mktemp("builds")
    exe = wine.exe("gux-agent")
    return {
        "unsigned": exe.read_bytes(),
        "trusted": signers["trusted"].sign(exe, base / "trusted.exe").read_bytes(),
        "stranger": signers["stranger"].sign(exe, base / "stranger.exe").read_bytes(),
    }


def test_a_pinned_signer_refuses_other_builds_though_the_running_build_is_unsigned(
        wine, portal, running, builds, signers):  # noqa: F811
    exe, before = running
    pin = signers["trusted"].thumbprint
    got = {name: offer(wine, portal, exe, builds[name], pin) for name in ("unsigned", "stranger")}
    assert all(g["replaced"] is False for g in got.values()), got
    assert got["unsigned"]["error"].startswith(
        "signature: the new build is not validly signed (not signed"), got
    # Wine takes the stranger's self-signed build as valid and compares its
    # certificate; Windows stops earlier at its untrusted root.
    assert got["stranger"]["error"] in (
        "signature: the new build is signed by another certificate (%s, expected %s)" %
        (signers["stranger"].thumbprint, pin),
        "signature: the new build is not validly signed "
        "(untrusted root certificate (0x800B0109))"), got
    assert exe.read_bytes() == before
    assert sorted(p.name for p in exe.parent.iterdir()) == ["gux-agent.exe"]


@pytest.mark.parametrize("form", ["lowercase", "uppercase with colons"])
def test_a_build_from_the_pinned_signer_is_applied(wine, portal, running, builds, signers,
                                                   form):  # noqa: F811
    # The pin is the certificate's SHA-256 as scripts/package computes it
    # (openssl x509 -outform DER | sha256sum), the form the trust provider's
    # thumbprint is compared in.
    exe, before = running
    pin = signers["trusted"].thumbprint
    if form != "lowercase":
        pin = ":".join(pin[i:i + 2] for i in range(0, len(pin), 2)).upper()
    got = offer(wine, portal, exe, builds["trusted"], pin)
    assert got == {"replaced": True, "error": None}, got
    assert exe.read_bytes() == builds["trusted"]
    assert (exe.parent / "gux-agent.old").read_bytes() == before


def test_without_a_pin_an_unsigned_running_build_takes_any_build(wine, portal, running, builds):
    exe, _ = running
    got = offer(wine, portal, exe, builds["stranger"])
    assert got == {"replaced": True, "error": None}, got
    assert exe.read_bytes() == builds["stranger"]


def test_an_update_above_the_cap_is_refused_unread(wine, portal, running, builds):
    # The answer announces its whole length but breaks off after 10 bytes: read,
    # it would fail as cut short; WinHTTP's half refuses it before the body.
    exe, before = running
    build = builds["unsigned"]
    url = portal.https_url + "/files/offered.exe"
    portal.push_response("/files/offered.exe", 200, build, drop_after_bytes=10)
    got = offer(wine, portal, exe, build, max_bytes=len(build) - 1)
    assert got == {"replaced": False,
                   "error": "download: GET %s: larger than %d bytes" % (url, len(build) - 1)}, got
    assert exe.read_bytes() == before
    assert offer(wine, portal, exe, build, max_bytes=len(build))["replaced"] is True
