"""Runs gux-agent.exe under Wine against the portal double over HTTPS.

Started by scripts/demo after the build and the package. First the console agent: it
enrolls, checks in a few times, runs the jobs the portal hands out, then shows what the
portal received and what the agent wrote. Then the deployment as an administrator sees
it: the MSI installs the service, `status` shows it checking in, `doctor` checks the PC, `uninstall` is refused
while the portal protects the agent, the portal authorizes the removal and the MSI
removes the agent.
"""

import json
import re
import shutil
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "wine"))
sys.path.insert(0, str(REPO / "tests" / "portal"))
import winehelp  # noqa: E402
from portal import Portal  # noqa: E402

CYCLES = 3
MSI = REPO / "build" / "dist" / "gux-agent.msi"  # scripts/package
DATA = ("ProgramData", "GuxAgent")
# A managed protection product on the demo PC, so the portal's protection holds.
PRODUCT = "ThreatLockerService"


def show(title, text):
    print("\n== %s" % title)
    print(text.rstrip())


def step(text):
    print("\n== %s" % text)


def indent(text, limit=12):
    lines = [line for line in text.replace("\r", "").splitlines() if line.strip()]
    return "\n".join("   " + line for line in lines[:limit])


def service_state(wine):
    r = wine.sc("query", "GuxAgent")
    m = re.search(r"STATE\s+:\s+\d+\s+(\w+)", r.out) if r.code == 0 else None
    return m.group(1) if m else "not installed"


def wait(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("demo: gave up waiting")
        time.sleep(0.5)


def removal_policy(wine):
    try:
        return json.loads(wine.drive_c.joinpath(*DATA, "removal.json").read_text())
    except (OSError, ValueError):
        return None


def deploy(wine, portal):
    """The MSI's lifecycle as an administrator sees it; True when every step went as it should."""
    target = wine.drive_c / "gux-agent.msi"
    shutil.copyfile(MSI, target)
    msi = wine.win_path(target)
    wine.sc("create", PRODUCT, "binPath=", r"C:\windows\system32\cmd.exe")
    installed = wine.drive_c.joinpath(*DATA, "gux-agent.exe")
    portal.reset()
    portal.set_device_config(uninstallProtection=True)

    step("msiexec /i gux-agent.msi PORTAL=%s TOKEN=... /qn" % portal.https_url)
    r = wine.run(["msiexec", "/i", msi, "PORTAL=" + portal.https_url, "TOKEN=gux_enr_demo",
                  "/qn"], timeout=300)
    print("   exit %d; service %s" % (r.code, service_state(wine)))
    installed_ok = r.code == 0
    portal.wait_for("checkin", count=1, timeout=60)
    wait(lambda: removal_policy(wine) == {"protection": True, "authorized": False}, 60)

    step("gux-agent status")
    r = wine.run([installed, "status"], timeout=60)
    if r.code == 0 and "running" in r.out.lower():
        print(indent(r.out))
    else:  # a build without the status command
        print("   (status: not available in this build; exit %d)" % r.code)
        print("   service %s; %d check-ins at the portal" %
              (service_state(wine), len(portal.requests_for("checkin"))))

    step("gux-agent doctor")
    r = wine.run([installed, "doctor"], timeout=90)
    print(indent(r.out, limit=40))
    print("   exit %d (under Wine the data directory's owner reads back as the user's)" % r.code)

    step("gux-agent uninstall, while the portal protects the agent")
    r = wine.run([installed, "uninstall"], timeout=120, env={"WINEDEBUG": "+eventlog"})
    refusal = [line for line in r.err.splitlines() if line.startswith("Refusing to uninstall")]
    print("   exit %d: %s" % (r.code, refusal[0][:100] + "..." if refusal else r.err[-200:]))
    events = [line for line in r.err.splitlines() if ":eventlog:" in line]
    print("   Event Log: %s" % (events[0][:130] if events else "(no event in this build)"))
    r = wine.run(["msiexec", "/x", msi, "/qn"], timeout=300)
    print("   msiexec /x: exit %d (refused); service %s" % (r.code, service_state(wine)))
    refused_ok = r.code != 0 and service_state(wine) == "RUNNING"

    step("the portal authorizes the removal; msiexec /x gux-agent.msi /qn")
    portal.set_device_config(uninstallProtection=True, removalAuthorized=True)
    wait(lambda: removal_policy(wine) == {"protection": True, "authorized": True}, 60)
    r = wine.run(["msiexec", "/x", msi, "/qn"], timeout=300)
    program_files = wine.drive_c / "Program Files" / "Gux Agent" / "gux-agent.exe"
    print("   exit %d; service %s; Program Files copy %s" %
          (r.code, service_state(wine), "left" if program_files.exists() else "gone"))
    removed_ok = r.code == 0 and service_state(wine) == "not installed"
    wine.sc("delete", PRODUCT)
    return installed_ok and refused_ok and removed_ok


def main():
    run_dir = REPO / "build" / "demo-run"
    print("demo: preparing a Wine prefix in %s" % run_dir)
    wine = winehelp.start_session(run_dir)
    portal = Portal(http=False, https=True, tls_dir=str(run_dir / "tls"), interval=2)
    try:
        portal.start()
        wine.run([wine.exe("import_ca"), wine.win_path(portal.ca_der_path)], check=True)
        portal.set_device_config(trayVisible=True, uninstallProtection=True)
        portal.add_job("job-1", "collect")
        portal.add_job("job-2", "reboot", payload={"when": "now"})

        work = wine.drive_c / "demo"
        work.mkdir(exist_ok=True)
        print("demo: portal at %s; starting the agent (%d check-ins, 2 s apart)" %
              (portal.https_url, CYCLES))
        agent = wine.spawn([wine.exe("gux-agent"), "-portal", portal.https_url,
                            "-token", "gux_enr_demo"], cwd=str(work))
        portal.wait_for("checkin", count=CYCLES, timeout=60)
        wine.stop_spawned()

        lines = []
        for r in portal.requests():
            body = r["body"].decode("utf-8", "replace").strip()
            lines.append("%s %s  [%s]  %s" % (r["method"], r["path"], r.get("status"), body))
        show("requests the portal received", "\n".join(lines))
        show("agent log (stderr)", Path(agent.err_path).read_text(errors="replace"))
        for name in ("gux-agent-state.json", "tray.json", "removal.json"):
            path = work / name
            show("C:\\demo\\%s" % name, path.read_text() if path.exists() else "(missing)")
        ok = len(portal.requests_for("checkin")) >= CYCLES and (work / "gux-agent-state.json").exists()

        print("\ndemo: the deployment with the MSI (%s)" % MSI.relative_to(REPO))
        ok = deploy(wine, portal) and ok
        print("\ndemo: %s" % ("done" if ok else "FAILED"))
        return 0 if ok else 1
    finally:
        portal.stop()
        winehelp.end_session(wine)


if __name__ == "__main__":
    sys.exit(main())
