"""The agent's building blocks on (Wine's) Windows: version output, the program
runner's command lines, exit codes and output capture, file access lists, and
trusting the test portal's certificate authority."""

import json
import shutil
import subprocess
import time

import pytest

import winehelp

# Well-known SIDs.
SYSTEM = "S-1-5-18"
ADMINISTRATORS = "S-1-5-32-544"
USERS = "S-1-5-32-545"
EVERYONE = "S-1-1-0"

FILE_ALL_ACCESS = 0x1F01FF
FILE_GENERIC_READ = 0x120089
FILE_EXECUTE = 0x20
# Any of these lets the holder change the file or its access list.
WRITE_RIGHTS = 0x2 | 0x4 | 0x10 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000
OBJECT_AND_CONTAINER_INHERIT = 0x3
INHERITED_ACE = 0x10

# GetSystemDirectoryW under Wine.
SYSTEM32 = r"C:\windows\system32"


def tool_path(wine, name):
    """A test tool's Windows path: only system tools run by bare name."""
    return wine.win_path(wine.exe(name))


def run_program(wine, program, *args, cwd=None):
    """gux::runProgram through the run_program tool; every argument goes over as
    hex so that only the agent's own quoting is under test."""
    hexed = [a.encode("utf-8").hex() for a in (program, *args)]
    r = wine.run([wine.exe("run_program"), "--hex", *hexed], cwd=cwd)
    assert r.code == 0, r
    return json.loads(r.out)


@pytest.mark.parametrize("flag", ["version", "-v", "--version"])
def test_version(wine, flag):
    r = wine.run([wine.exe("gux-agent"), flag])
    assert (r.code, r.out) == (0, "0.1.11\n")


# The DLLs every Windows 10 machine has; the agent must need nothing else.
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll",
               "msvcrt.dll", "ole32.dll", "shell32.dll", "user32.dll", "userenv.dll",
               "winhttp.dll", "wintrust.dll", "ws2_32.dll", "wtsapi32.dll"}


def test_exe_imports_only_system_dlls():
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(winehelp.Wine.exe("gux-agent"))],
                          capture_output=True, text=True, timeout=60, check=True).stdout
    dlls = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines()
            if "DLL Name:" in line}
    assert dlls and dlls <= SYSTEM_DLLS, dlls


QUOTING = [
    "plain",
    "two words",
    "tab\there",
    "",
    'say "hi"',
    '"',
    'trailing\\',
    'C:\\Program Files\\dir\\',
    'a\\"b',
    'a\\\\"b',
    '\\\\server\\share\\',
    ' leading and trailing ',
    '%PATH% ^ & | < > !x!',
    "Grüße, Åsa — 日本語 😀",
]


@pytest.mark.parametrize("arg", QUOTING, ids=range(len(QUOTING)))
def test_arguments_survive_the_windows_parsers(wine, arg):
    # Neighbours catch a quote or backslash that leaks into the next argument.
    res = run_program(wine, tool_path(wine, "argv_echo"), "before", arg, "after")
    assert res["error"] == ""
    seen = json.loads(res["output"])
    assert seen["crt"][1:] == ["before", arg, "after"], seen["raw"]
    assert seen["shell"][1:] == ["before", arg, "after"], seen["raw"]


@pytest.mark.parametrize("code, error", [
    ("0", ""),
    ("1", "exit status 1"),
    ("256", "exit status 256"),  # Linux would see only the low byte
    ("1603", "exit status 1603"),
    ("65535", "exit status 65535"),
    ("0x10000", "exit status 0x10000"),
    ("0xC0000005", "exit status 0xc0000005"),
])
def test_exit_codes_are_reported_in_full(wine, code, error):
    res = run_program(wine, tool_path(wine, "exit_with"), code, "out", "kept")
    assert res == {"output": "kept", "error": error}


@pytest.mark.parametrize("steps, output", [
    (["out", "1 out", "err", "2 err", "out", "3 out", "err", "4 err"], "1 out\n2 err\n3 out\n4 err"),
    (["err", "first", "sleep", "50", "out", "second"], "first\nsecond"),
    (["out", "   padded   ", "out", ""], "padded"),
])
def test_output_is_merged_in_order_and_trimmed(wine, steps, output):
    res = run_program(wine, tool_path(wine, "exit_with"), "0", *steps)
    assert res == {"output": output, "error": ""}


def test_program_found_by_full_path(wine):
    res = run_program(wine, wine.win_path(wine.exe("exit_with")), "0", "out", "by path")
    assert res == {"output": "by path", "error": ""}


def test_missing_program_is_a_start_error(wine, tmp_path):
    # A bare name is a system tool: a program only in the current directory, or
    # only on PATH (the test tools are), is not found.
    shutil.copy(wine.exe("exit_with"), tmp_path / "only_here.exe")
    for name in ("no_such_tool", "only_here", "exit_with"):
        res = run_program(wine, name, "0", cwd=tmp_path)
        assert res == {"output": "", "error": 'exec: "%s": executable file not found in %s' %
                       (name, SYSTEM32)}



def test_detached_program_runs_its_command_line(wine):
    marker = wine.program_data / "gux-detached" / "marker file"
    marker.parent.mkdir(parents=True, exist_ok=True)
    cmdline = 'acl_tool write "%s" 644' % wine.win_path(marker)
    r = wine.run([wine.exe("run_program"), "--detached", tool_path(wine, "acl_tool"), "detached",
                  cmdline])
    res = json.loads(r.out)
    assert res["error"] == "" and res["pid"] > 0
    deadline = time.monotonic() + 20
    while not marker.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert marker.read_text() == "acl_tool\n"

    r = wine.run([wine.exe("run_program"), "--detached", "no_such_tool", "nowindow", "no_such_tool"])
    assert json.loads(r.out)["error"] == \
        'exec: "no_such_tool": executable file not found in ' + SYSTEM32


# -- access lists -------------------------------------------------------------

def acl(wine, path):
    r = wine.run([wine.exe("acl_tool"), "show", wine.win_path(path)])
    assert r.code == 0, r
    return json.loads(r.out)


def acl_tool(wine, *args):
    r = wine.run([wine.exe("acl_tool"), *[wine.win_path(a) if hasattr(a, "parts") else a
                                          for a in args]])
    assert r.code == 0, r


@pytest.fixture
def acl_dir(wine, request):
    d = wine.program_data / "gux-acl" / request.node.name.translate(str.maketrans("[]", "__"))
    d.mkdir(parents=True)
    return d


@pytest.fixture
def planted(acl_dir):
    """A file and a directory someone else left world-writable beforehand."""
    f = acl_dir / "planted.json"
    f.write_text("old")
    f.chmod(0o666)
    d = acl_dir / "planted-dir"
    d.mkdir()
    d.chmod(0o777)
    return f, d


ACL_CASES = [
    # (what, mode, directory)
    ("new.json", "600", False),
    ("new.json", "644", False),
    ("planted.json", "600", False),
    ("planted.json", "644", False),
    ("new-dir", "755", True),
    ("planted-dir", "755", True),
    # Programs: a downloaded installer (owner only), an agent build anyone may run.
    ("new.exe", "700", False),
    ("new.exe", "755", False),
]


def write(wine, path, mode, directory):
    # A planted directory gets the agent's list only as its data directory.
    how = "write" if not directory else "datadir" if path.name == "planted-dir" else "mkdir"
    acl_tool(wine, how, path, mode)


@pytest.mark.parametrize("name, mode, directory", ACL_CASES)
def test_access_list_is_explicit(wine, acl_dir, planted, name, mode, directory):
    path = acl_dir / name
    write(wine, path, mode, directory)
    got = acl(wine, path)
    if got["wine"]:
        pytest.skip("Wine keeps no access lists on files (they become Unix mode bits); "
                    "see test_nobody_else_keeps_access for what Wine can show")
    assert got["protected"], got["sddl"]
    aces = {a["sid"]: a for a in got["aces"]}
    assert len(aces) == len(got["aces"]), got["sddl"]
    want_users = mode not in ("600", "700")
    # The tests run elevated, and an elevated writer gets no entry of its own:
    # its unelevated processes would otherwise keep full control.
    assert set(aces) == {SYSTEM, ADMINISTRATORS} | ({USERS} if want_users else set()), \
        got["sddl"]
    for sid in (SYSTEM, ADMINISTRATORS):
        assert aces[sid]["type"] == 0 and aces[sid]["mask"] & FILE_ALL_ACCESS == FILE_ALL_ACCESS
    if want_users:
        users = aces[USERS]
        assert users["type"] == 0 and users["mask"] & FILE_GENERIC_READ == FILE_GENERIC_READ
        assert users["mask"] & WRITE_RIGHTS == 0, got["sddl"]
        runnable = mode == "755"
        assert bool(users["mask"] & FILE_EXECUTE) == runnable, got["sddl"]
    for a in got["aces"]:
        assert not a["flags"] & INHERITED_ACE, got["sddl"]
        assert a["flags"] & OBJECT_AND_CONTAINER_INHERIT == (OBJECT_AND_CONTAINER_INHERIT
                                                             if directory else 0), got["sddl"]


@pytest.mark.parametrize("name, mode, directory",
                         [c for c in ACL_CASES if c[0] != "planted-dir"])
def test_nobody_else_keeps_access(wine, acl_dir, planted, name, mode, directory):
    # Under Wine an access list survives only as the Unix mode bits it maps to,
    # and an Everyone entry is what "other" bits read back as. A file written or
    # a directory made without the agent's list would get the default mode
    # (0644/0755): readable by Everyone. A planted directory is left out: Wine
    # cannot take away its "other" bits through an access list.
    path = acl_dir / name
    if name.startswith("planted"):
        assert EVERYONE in {a["sid"] for a in acl(wine, path)["aces"]}
    write(wine, path, mode, directory)
    got = acl(wine, path)
    assert EVERYONE not in {a["sid"] for a in got["aces"]}, got["sddl"]
    assert path.stat().st_mode & 0o007 == 0
    if not directory:
        assert path.read_text() == "acl_tool\n"


# -- TLS ----------------------------------------------------------------------

def https_get(wine, url):
    r = wine.run([wine.exe("https_get"), url], timeout=60)
    return json.loads(r.out)


def test_imported_ca_is_trusted_for_https(wine, portal):
    portal.add_file("/hello.txt", b"hello over tls")
    assert https_get(wine, portal.https_url + "/hello.txt") == {
        "status": 200, "body": "hello over tls", "error": 0}


def test_server_from_another_ca_is_refused(wine, portal_session, tmp_path):
    from portal import Portal

    with Portal(http=False, https=True, tls_dir=str(tmp_path / "tls")) as other:
        other.add_file("/hello.txt", b"should not arrive")
        res = https_get(wine, other.https_url + "/hello.txt")
    # 12175 on Windows; Wine reports 12157 for an untrusted chain.
    assert res["status"] == 0 and res["error"] in (12157, 12175), res
