"""Watches a Wine test run for the agent's secrets where they must not be.

The enrollment tokens and access secrets the agent was given (-token, -bypass,
GUX_TOKEN, GUX_VERCEL_BYPASS) and the device credentials the portal issued may
appear only in config.json and the state file. Everything else the agent left
is scanned at the end of the run: its standard output and error, the output
files of spawned agents, every file in the prefix (registry hives included) and
in the test's temporary folders.
"""

import os
from pathlib import Path, PureWindowsPath

ALLOWED_NAMES = {"config.json", "state.json", "gux-agent-state.json"}
MIN_LENGTH = 6  # shorter values would match by chance
SECRET_OPTIONS = ("-token", "-bypass")
SECRET_VARIABLES = ("GUX_TOKEN", "GUX_VERCEL_BYPASS")


def _is_agent(argv):
    return bool(argv) and PureWindowsPath(str(argv[0])).name.lower() == "gux-agent.exe"


class SecretWatch:
    def __init__(self):
        self.secrets = set()
        self.outputs = []  # (label, text)
        self.output_files = []  # Linux paths
        self.state_names = set()

    # -- what the agent was given and got --------------------------------

    def _note_secret(self, value):
        if value and len(value) >= MIN_LENGTH:
            self.secrets.add(value)

    def note_argv(self, argv, env=None):
        args = [str(a) for a in argv]
        for i, a in enumerate(args):
            name, eq, value = a.partition("=")
            name = "-" + name.lstrip("-")
            if name in SECRET_OPTIONS:
                self._note_secret(value if eq else (args[i + 1] if i + 1 < len(args) else ""))
            if name == "-state":
                path = value if eq else (args[i + 1] if i + 1 < len(args) else "")
                self.state_names.add(PureWindowsPath(path).name.lower())
        for var in SECRET_VARIABLES:
            self._note_secret((env or {}).get(var))

    def note_run(self, argv, env, result):
        if not _is_agent(argv):
            return
        self.note_argv(argv, env)
        self.outputs.append(("output of %s" % " ".join(str(a) for a in argv[1:]),
                             (result.out or "") + "\n" + (result.err or "")))

    def note_spawn(self, argv, env, proc):
        if not _is_agent(argv):
            return
        self.note_argv(argv, env)
        self.output_files += [proc.out_path, proc.err_path]

    def note_portal(self, portal):
        for device in portal.devices():
            self._note_secret(device.get("credential"))

    # -- where they must not be --------------------------------------------

    def _allowed(self, path):
        name = path.name.lower()
        return name in ALLOWED_NAMES or name in self.state_names

    def findings(self, roots, since=0.0):
        """(where, secret) for every secret seen outside its allowed files;
        only files changed at or after `since` (a time.time()) are read."""
        found = []
        secrets = sorted(self.secrets)
        if not secrets:
            return found
        encoded = [(s, s.encode(), s.encode("utf-16-le")) for s in secrets]

        def check(where, data):
            for s, raw, wide in encoded:
                if raw in data or wide in data:
                    found.append((where, s))

        for label, text in self.outputs:
            check(label, text.encode("utf-8", "replace"))
        for path in self.output_files:
            try:
                check(path, Path(path).read_bytes())
            except OSError:
                pass
        for root in roots:
            for dirpath, dirnames, filenames in os.walk(root):
                for name in filenames:
                    path = Path(dirpath) / name
                    if self._allowed(path) or path.is_symlink() or not path.is_file():
                        continue
                    try:
                        if path.stat().st_mtime < since:
                            continue
                    except OSError:
                        continue
                    try:
                        check(str(path), path.read_bytes())
                    except OSError:
                        pass
        return found
