"""Signed releases under Wine: what the system's trust provider says about
signed, stamped and altered builds, and the MSI package.

Signing uses a throwaway code-signing certificate made by openssl for this run;
its certificate is imported into the prefix's LocalMachine\\Root store.
"""

import hashlib
import json
import shutil
import subprocess
from pathlib import Path

import pytest

import winehelp

REPO = Path(__file__).resolve().parents[2]
STAMP_TOOL = REPO / "build" / "native" / "gux-stamp"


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
