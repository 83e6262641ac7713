"""Signed releases under Wine: what the system's trust provider says about
signed, stamped and altered builds, and the MSI package.

Signing uses a throwaway code-signing certificate made by openssl for this run;
its certificate is imported into the prefix's LocalMachine\\Root store.
"""

import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import time
from pathlib import Path

import pytest

from winehelp import wait_until

REPO = Path(__file__).resolve().parents[2]
STAMP_TOOL = REPO / "build" / "native" / "gux-stamp"
RELEASE_BUILD = REPO / "build" / "release"  # where scripts/package builds


def tool(argv, timeout=120):
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r
    return r


class Signer:
    """A self-signed code-signing certificate and osslsigncode with it."""

    def __init__(self, directory, name):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.key, self.cert = self.dir / "key.pem", self.dir / "cert.pem"
        self.der = self.dir / "cert.der"
        tool(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
              "-out", self.cert, "-days", "2", "-subj", "/CN=" + name, "-addext",
              "extendedKeyUsage=codeSigning"])
        tool(["openssl", "x509", "-in", self.cert, "-outform", "DER", "-out", self.der])
        self.thumbprint = hashlib.sha256(self.der.read_bytes()).hexdigest()

    def sign(self, src, dst):
        Path(dst).unlink(missing_ok=True)
        tool(["osslsigncode", "sign", "-certs", self.cert, "-key", self.key, "-h", "sha256",
              "-n", "Gux Agent", "-in", src, "-out", dst])
        return Path(dst)

    def verify(self, path):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", str(self.cert), "-in", str(path)],
                              capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def signers(wine, tmp_path_factory):
    """`trusted` (its certificate is a trusted root in the prefix) and `stranger` (not)."""
    base = tmp_path_factory.mktemp("signers")
    trusted = Signer(base / "trusted", "Gux Release Test")
    stranger = Signer(base / "stranger", "Someone Else")
    r = wine.run([wine.exe("import_ca"), wine.win_path(trusted.der)], timeout=60)
    assert r.code == 0, r
    return {"trusted": trusted, "stranger": stranger}


def stamp(src, dst, portal, bypass=None):
    argv = [STAMP_TOOL, src, dst, "--portal", portal]
    if bypass is not None:
        argv += ["--bypass", bypass]
    tool(argv)
    return Path(dst)


def check_signatures(wine, *paths):
    r = wine.run([wine.exe("check_signature"), *[wine.win_path(p) for p in paths]], timeout=120)
    assert r.code == 0, r
    return [json.loads(line) for line in r.out.splitlines()]


def tampered(src, dst):
    data = bytearray(Path(src).read_bytes())
    data[0x400] ^= 0xFF  # inside the code, covered by the signature
    Path(dst).write_bytes(bytes(data))
    return Path(dst)


def test_trust_provider_verdicts(wine, signers, tmp_path):
    trusted, stranger = signers["trusted"], signers["stranger"]
    exe = wine.exe("gux-agent")
    signed = trusted.sign(exe, tmp_path / "signed.exe")
    files = {
        "unsigned": exe,
        "signed": signed,
        "signed and stamped": stamp(signed, tmp_path / "stamped.exe", "https://portal.example",
                                    "secret"),
        "stamped twice": stamp(tmp_path / "stamped.exe", tmp_path / "restamped.exe",
                               "https://other.example"),
        "altered after signing": tampered(signed, tmp_path / "altered.exe"),
        "signed by an untrusted certificate": stranger.sign(exe, tmp_path / "stranger.exe"),
    }
    for name in ("signed and stamped", "stamped twice"):
        assert trusted.verify(files[name]).returncode == 0, name

    verdicts = dict(zip(files, check_signatures(wine, *files.values())))

    for name in ("signed", "signed and stamped", "stamped twice"):
        assert verdicts[name] == {"valid": True, "thumbprint": trusted.thumbprint, "problem": ""}, \
            name
    assert verdicts["unsigned"]["valid"] is False
    assert verdicts["unsigned"]["problem"].startswith("not signed"), verdicts["unsigned"]
    altered = verdicts["altered after signing"]
    assert (altered["valid"], altered["thumbprint"]) == (False, ""), altered
    assert altered["problem"].startswith("the file does not match its signature"), altered
    # Wine 8 does not require the chain to end in a trusted root, so a stranger's
    # self-signed build reads as valid here (Windows answers CERT_E_UNTRUSTEDROOT).
    # It carries its own thumbprint, which is what pinning compares.
    assert verdicts["signed by an untrusted certificate"] in (
        {"valid": True, "thumbprint": stranger.thumbprint, "problem": ""},
        {"valid": False, "thumbprint": "", "problem": "untrusted root certificate (0x800B0109)"},
    ), verdicts["signed by an untrusted certificate"]


# ---- scripts/package ----

def package(dist, env_extra, succeeds=True):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GUX_SIGN_")}
    env.update(env_extra)
    r = subprocess.run([str(REPO / "scripts" / "package"), str(dist)], capture_output=True,
                       text=True, timeout=600, env=env)
    assert (r.returncode == 0) == succeeds, r
    return r


@pytest.fixture(scope="module")
def release(signers, tmp_path_factory):
    """A signed release made by scripts/package with the trusted test key."""
    dist = tmp_path_factory.mktemp("dist")
    trusted = signers["trusted"]
    package(dist, {"GUX_SIGN_CERT": str(trusted.cert), "GUX_SIGN_KEY": str(trusted.key)})
    return dist


def sums(dist):
    lines = (dist / "SHA256SUMS").read_text().splitlines()
    return dict(reversed(line.split("  ", 1)) for line in lines)


def last_package_signer_pin():
    """The self-update signer pin the last scripts/package run built with."""
    header = RELEASE_BUILD / "generated" / "jobs" / "jobs" / "signer_pin.h"
    return re.search(r'kUpdateSignerSha256\[\] = "([^"]*)"', header.read_text()).group(1)


def without_signature(src, dst):
    tool(["osslsigncode", "remove-signature", "-in", src, "-out", dst])
    return Path(dst).read_bytes()


def commit_time():
    return int(tool(["git", "-C", REPO, "log", "-1", "--format=%ct"]).stdout)


def pe_time_stamp(path):
    data = Path(path).read_bytes()
    return struct.unpack_from("<I", data, struct.unpack_from("<I", data, 0x3C)[0] + 8)[0]


def msi_summary(path):
    r = subprocess.run(["msiinfo", "suminfo", str(path)], capture_output=True, text=True,
                       timeout=60, env={**os.environ, "TZ": "UTC"})
    assert r.returncode == 0, r
    return dict(line.split(": ", 1) for line in r.stdout.splitlines() if ": " in line)


def msi_table(path, table):
    """Rows of an MSI table: msiinfo's export less its three header lines."""
    lines = tool(["msiinfo", "export", path, table]).stdout.splitlines()[3:]
    return [line.rstrip("\r").split("\t") for line in lines]


def test_package_signs_the_exe_and_the_msi(release, signers):
    for name in ("gux-agent.exe", "gux-agent.msi"):
        r = signers["trusted"].verify(release / name)
        assert r.returncode == 0, (name, r.stdout[-2000:], r.stderr[-2000:])
    assert sums(release) == {name: hashlib.sha256((release / name).read_bytes()).hexdigest()
                             for name in ("gux-agent.exe", "gux-agent.msi")}


def test_package_signs_with_a_password_protected_pkcs12(signers, tmp_path):
    trusted = signers["trusted"]
    p12 = tmp_path / "key.p12"
    password = "two words & more"
    tool(["openssl", "pkcs12", "-export", "-inkey", trusted.key, "-in", trusted.cert, "-out", p12,
          "-passout", "pass:" + password])
    dist = tmp_path / "dist"
    r = package(dist, {"GUX_SIGN_PKCS12": str(p12), "GUX_SIGN_PASSWORD": password})
    assert "unsigned" not in r.stderr, r.stderr
    for name in ("gux-agent.exe", "gux-agent.msi"):
        assert trusted.verify(dist / name).returncode == 0, name
    # Self-updates are pinned to the certificate the release is signed with.
    assert last_package_signer_pin() == trusted.thumbprint


def test_a_signed_release_without_its_signatures_is_its_unsigned_rebuild(release, signers,
                                                                         tmp_path):
    """Rebuilt unsigned with the release's pin, its MSI around the release's signed exe."""
    rebuild = tmp_path / "rebuild"
    package(rebuild, {"GUX_UPDATE_SIGNER_SHA256": signers["trusted"].thumbprint,
                      "GUX_SIGNED_EXE": str(release / "gux-agent.exe")})
    for name in ("gux-agent.exe", "gux-agent.msi"):
        assert without_signature(release / name, tmp_path / name) == \
            (rebuild / name).read_bytes(), name


def test_package_refuses_a_signed_exe_of_another_build(release, signers, tmp_path):
    other = tampered(release / "gux-agent.exe", tmp_path / "other.exe")
    r = package(tmp_path / "dist", {"GUX_UPDATE_SIGNER_SHA256": signers["trusted"].thumbprint,
                                    "GUX_SIGNED_EXE": str(other)}, succeeds=False)
    assert r.stderr.splitlines()[-1] == \
        f"package: {other} without its signature is not this build's gux-agent.exe", r.stderr


@pytest.fixture(scope="module")
def unsigned(tmp_path_factory):
    """An unsigned release made by scripts/package, and what the script said."""
    dist = tmp_path_factory.mktemp("unsigned")
    r = package(dist, {})
    return dist, r, last_package_signer_pin()


def test_package_without_a_key_is_unsigned_and_says_so(signers, unsigned):
    dist, r, pin = unsigned
    assert r.stderr.splitlines() == [
        "package: no signing key (GUX_SIGN_PKCS12 or GUX_SIGN_CERT and GUX_SIGN_KEY): "
        "the release is unsigned"], r.stderr
    for name in ("gux-agent.exe", "gux-agent.msi"):
        assert signers["trusted"].verify(dist / name).returncode != 0, name
    assert set(sums(dist)) == {"gux-agent.exe", "gux-agent.msi"}
    assert pin == ""


def test_package_twice_gives_the_same_bytes_stamped_with_the_commit_time(unsigned, tmp_path):
    first, second = unsigned[0], tmp_path
    package(second, {"TZ": "Pacific/Chatham"})  # local times must not reach the files
    for name in ("gux-agent.exe", "gux-agent.msi", "SHA256SUMS"):
        assert (first / name).read_bytes() == (second / name).read_bytes(), name

    exe = (first / "gux-agent.exe").read_bytes()
    for path in (REPO, RELEASE_BUILD):
        assert str(path).encode() not in exe, path
    when = commit_time()
    assert pe_time_stamp(first / "gux-agent.exe") == when
    summary = msi_summary(first / "gux-agent.msi")
    stamp = time.asctime(time.gmtime(when))
    assert (summary["Created"], summary["Last saved"]) == (stamp, stamp), summary


def test_msi_hides_the_command_line_that_holds_the_secrets(release):
    types = {row[0]: int(row[1]) for row in msi_table(release / "gux-agent.msi", "CustomAction")}
    hide_target = 0x2000
    assert types["InstallAgent"] & hide_target, types
    # Otherwise the same kind of action as the removal's: an installed exe, deferred, as system.
    assert types["InstallAgent"] & ~hide_target == types["UninstallAgent"], types


# ---- the MSI under msiexec ----

DATA = ("ProgramData", "GuxAgent")


def removal_policy(wine):
    try:
        return json.loads(wine.drive_c.joinpath(*DATA, "removal.json").read_text())
    except (OSError, ValueError):
        return None


def service_state(wine):
    r = wine.sc("query", "GuxAgent")
    if r.code != 0:
        return None
    for line in r.out.splitlines():
        if line.strip().startswith("STATE"):
            return line.split()[-1]
    return "?"


@pytest.fixture
def msi_in_prefix(wine, release):
    target = wine.drive_c / "gux-agent.msi"
    shutil.copyfile(release / "gux-agent.msi", target)
    # A stopped ThreatLocker service: a managed product, so protection holds.
    r = wine.sc("create", "ThreatLockerService", "binPath=", r"C:\windows\system32\cmd.exe")
    assert r.code == 0, r
    try:
        yield wine.win_path(target)
    finally:
        wine.sc("stop", "GuxAgent")
        wine.sc("delete", "GuxAgent")
        wine.sc("delete", "ThreatLockerService")
        wine.run(["msiexec", "/x", wine.win_path(target), "/qn"], timeout=300)
        shutil.rmtree(wine.drive_c.joinpath(*DATA), ignore_errors=True)
        target.unlink(missing_ok=True)


def test_msi_deploys_and_removal_follows_the_portal(wine, portal, release, msi_in_prefix):
    installed = wine.drive_c / "Program Files" / "Gux Agent" / "gux-agent.exe"
    portal.set_interval(1)
    msiexec = ["msiexec", "/i", msi_in_prefix, "PORTAL=" + portal.https_url + "/",
               "TOKEN=enroll-secret", "BYPASS=bypass-secret", "/qn"]

    r = wine.run(msiexec, timeout=300)
    assert r.code == 0, r
    assert installed.read_bytes() == (release / "gux-agent.exe").read_bytes()
    config = json.loads(wine.drive_c.joinpath(*DATA, "config.json").read_text())
    assert config == {"portal": portal.https_url, "token": "enroll-secret",
                      "bypass": "bypass-secret"}
    assert service_state(wine) == "RUNNING"
    enroll = portal.wait_for("enroll", timeout=60)[0]
    assert enroll.bearer() == "enroll-secret"
    assert enroll.header("x-vercel-protection-bypass") == "bypass-secret"

    # The same package again changes nothing.
    r = wine.run(msiexec, timeout=300)
    assert r.code == 0, r
    assert service_state(wine) == "RUNNING"
    assert len(portal.requests_for("enroll")) == 1

    # Protected and not authorized: the agent refuses and the removal rolls back.
    portal.set_device_config(uninstallProtection=True, removalAuthorized=False)
    wait_until(lambda: removal_policy(wine) == {"protection": True, "authorized": False}, 60,
               "the protection to reach removal.json")
    r = wine.run(["msiexec", "/x", msi_in_prefix, "/qn"], timeout=300)
    assert r.code != 0, r
    assert installed.exists()
    assert service_state(wine) == "RUNNING"
    checkins = len(portal.requests_for("checkin"))
    wait_until(lambda: len(portal.requests_for("checkin")) > checkins, 60, "another check-in")

    # Authorized in the portal: removal goes through.
    portal.set_device_config(uninstallProtection=True, removalAuthorized=True)
    wait_until(lambda: removal_policy(wine) == {"protection": True, "authorized": True}, 60,
               "the authorization to reach removal.json")
    r = wine.run(["msiexec", "/x", msi_in_prefix, "/qn"], timeout=300)
    assert r.code == 0, r
    assert not installed.exists()
    assert service_state(wine) is None


# ---- pinned self-updates ----

NEW_BUILD = "/files/gux-agent-0.1.12.exe"

# (running build's signer, offered build's signer, replaced, log line start)
PINNING = [
    ("trusted", "trusted", True, None),
    ("trusted", "stranger", False,
     "self-update: signature: the new build is signed by another certificate ("),
    ("trusted", None, False,
     "self-update: signature: the new build is not validly signed (not signed (0x800B0100))"),
    ("trusted", "altered", False,
     "self-update: signature: the new build is not validly signed (the file does not match its "
     "signature"),
    (None, None, True, None),
    (None, "stranger", True, None),
]


@pytest.mark.parametrize("running, offered, replaced, log", PINNING,
                         ids=["same-signer", "other-signer", "unsigned-offer", "altered-offer",
                              "unsigned-running-unsigned-offer", "unsigned-running-signed-offer"])
def test_self_update_is_pinned_to_the_running_builds_signer(wine, portal, signers, tmp_path,
                                                            running, offered, replaced, log):
    exe = wine.exe("gux-agent")
    folder = wine.drive_c / ("pin-" + tmp_path.name)
    folder.mkdir()
    try:
        current = folder / "gux-agent.exe"
        if running:
            signers[running].sign(exe, current)
        else:
            shutil.copyfile(exe, current)
        if offered == "altered":
            new = tampered(signers["trusted"].sign(exe, tmp_path / "new.exe"), tmp_path / "alt.exe")
        elif offered:
            new = signers[offered].sign(exe, tmp_path / "new.exe")
        else:
            new = Path(shutil.copyfile(exe, tmp_path / "new.exe"))
        data = new.read_bytes()
        before = current.read_bytes()
        portal.add_file(NEW_BUILD, data)
        portal.set_update("0.1.12", hashlib.sha256(data).hexdigest(), portal.https_url + NEW_BUILD)

        r = wine.run([current, "-portal", portal.https_url, "-token", "gux_enr_pin", "-once"],
                     cwd=folder, timeout=120)
        assert portal.requests_for("download"), r
        if replaced:
            assert current.read_bytes() == data, r
            assert (folder / "gux-agent.old").read_bytes() == before
        else:
            assert current.read_bytes() == before, r
            assert not (folder / "gux-agent.old").exists()
            assert not (folder / "gux-agent.check").exists()
            assert any(line.split(" ", 2)[-1].startswith(log) for line in r.err.splitlines()), r
    finally:
        shutil.rmtree(folder, ignore_errors=True)
