"""What the agent loads and runs when someone has put files in its way: system
DLLs planted beside its executable, and system tools planted in a folder that
comes first on PATH and in its working folder. It runs as SYSTEM, so none of
them may be taken."""

import json
import shutil

import pytest

import winehelp
from test_agent import TOKEN, helper_processes
from winehelp import wait_until

# The system DLLs the agent needs that are not KnownDLLs: Windows looks for
# them beside the executable first unless the search is restricted.
PLANTED_DLLS = ["winhttp", "wintrust", "crypt32", "bcrypt", "wtsapi32", "userenv", "msi"]


def prefer_planted(dlls=PLANTED_DLLS):
    """Wine prefers its builtin DLLs to a file of the same name beside the
    program; with this override it takes that file first, as Windows does. A
    build that loads these DLLs by the default search then loads the planted ones."""
    return {"WINEDLLOVERRIDES": ",".join(dlls) + "=n,b;mscoree,mshtml="}


# Wine's own DLLs load what they need themselves (its winhttp.dll loads
# crypt32, which loads bcrypt) through Wine's default path, which starts at the
# program's folder whatever the program restricted; on Windows the restriction
# covers those loads as well. So while WinHTTP is at work those two are left to
# Wine's builtin copies.
WITH_WINHTTP = [name for name in PLANTED_DLLS if name not in ("crypt32", "bcrypt")]


# The system tools the agent runs, directly or inside cmd's command texts.
PLANTED_TOOLS = ["cmd", "sc", "reg", "ping", "powershell", "msiexec"]


def loaded(folder):
    """The planted DLLs that were loaded: each leaves <its path>.loaded."""
    return sorted(p.name for p in folder.glob("*.loaded"))


@pytest.fixture
def planted_dlls(wine):
    """A folder with a copy of the agent and a planted DLL under each name."""
    folder = wine.drive_c / "Downloads" / "planted dlls"
    folder.mkdir(parents=True)
    shutil.copy(wine.exe("gux-agent"), folder / "gux-agent.exe")
    for name in PLANTED_DLLS:
        shutil.copy(winehelp.TOOLS_DIR / "planted.dll", folder / (name + ".dll"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def test_planted_dll_is_loaded_by_the_default_search(wine, portal, planted_dlls):
    # The control: a test tool does not restrict its search, so the same folder
    # and override make it load the planted winhttp.dll.
    shutil.copy(wine.exe("https_get"), planted_dlls / "https_get.exe")
    wine.run([planted_dlls / "https_get.exe", portal.https_url + "/"], env=prefer_planted())
    assert "winhttp.dll.loaded" in [name.lower() for name in loaded(planted_dlls)]


def test_agent_loads_no_dll_planted_beside_it(wine, portal, planted_dlls):
    exe = planted_dlls / "gux-agent.exe"
    r = wine.run([exe, "version"], env=prefer_planted())
    assert loaded(planted_dlls) == []
    assert (r.code, r.out) == (0, "0.1.11\n")

    r = wine.run([exe, "-collect"], env=prefer_planted(), timeout=90)
    assert loaded(planted_dlls) == []
    assert r.code == 0, r
    assert "services" in json.loads(r.out)

    # Enrollment and check-in over HTTPS: WinHTTP, the certificate checks, hashing.
    portal.add_job("c-1", "collect")
    r = wine.run([exe, "-portal", portal.https_url, "-token", TOKEN, "-once"],
                 env=prefer_planted(WITH_WINHTTP), cwd=planted_dlls, timeout=90)
    assert loaded(planted_dlls) == []
    assert r.code == 0, r
    assert [req["route"] for req in portal.requests()] == ["enroll", "checkin", "result"]


@pytest.fixture
def planted_tools(wine):
    """A folder of planted system tools (each records its command line), and the
    environment that puts it first on PATH."""
    folder = wine.drive_c / "Users" / "Public" / "planted tools"
    folder.mkdir(parents=True)
    for name in PLANTED_TOOLS:
        shutil.copy(wine.exe("record_launch"), folder / (name + ".exe"))
    record = folder / "launches.txt"
    env = {"WINEPATH": "%s;%s" % (wine.win_path(folder), wine.win_path(winehelp.TOOLS_DIR)),
           "GUX_RECORD_LAUNCH": wine.win_path(record)}
    yield folder, record, env
    shutil.rmtree(folder, ignore_errors=True)


def launches(record):
    """The command lines the planted tools recorded."""
    return record.read_text().splitlines() if record.exists() else []


def test_planted_tool_is_found_by_a_search(wine, planted_tools):
    # The control: cmd's own search for a bare `sc`, outside the planted folder,
    # finds the planted one on PATH before the system's.
    folder, record, env = planted_tools
    wine.run([r"C:\windows\system32\cmd.exe", "/c", "sc", "query"], env=env)
    assert [line.split() for line in launches(record)] == [["sc", "query"]]


def test_agent_runs_no_tool_planted_on_path_or_in_its_folder(wine, portal, planted_tools):
    folder, record, env = planted_tools
    # The inventory runs sc and reg.
    r = wine.run([wine.exe("gux-agent"), "-collect"], env=env, cwd=folder, timeout=90)
    assert launches(record) == []
    assert r.code == 0, r
    assert "services" in json.loads(r.out)

    # Enrollment runs `cmd /c ver`; the removal request starts cmd, whose command
    # text runs ping and then the agent's own removal, which runs sc and powershell.
    portal.add_job("rm-1", "remove-agent")
    r = wine.run([wine.exe("gux-agent"), "-portal", portal.https_url, "-token", TOKEN, "-once"],
                 env=env, cwd=folder, timeout=90)
    assert r.code == 0, r
    assert [req["route"] for req in portal.requests()] == ["enroll", "checkin", "result"]
    wait_until(lambda: helper_processes(wine), 10, "the self-removal helper")
    wait_until(lambda: not helper_processes(wine), 30, "the self-removal helper to end")
    assert launches(record) == []
