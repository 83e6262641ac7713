"""Runs gux-agent.exe under Wine as a console agent against the portal double over HTTPS.

Started by scripts/demo after the build. It enrolls, checks in a few times, runs the
jobs the portal hands out, then shows what the portal received and what the agent wrote.
"""

import json
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "wine"))
sys.path.insert(0, str(REPO / "tests" / "portal"))
import winehelp  # noqa: E402
from portal import Portal  # noqa: E402

CYCLES = 3


def show(title, text):
    print("\n== %s" % title)
    print(text.rstrip())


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
        print("\ndemo: %s" % ("done" if ok else "FAILED"))
        return 0 if ok else 1
    finally:
        portal.stop()
        winehelp.end_session(wine)


if __name__ == "__main__":
    sys.exit(main())
