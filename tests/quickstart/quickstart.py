#!/usr/bin/python3
"""Follows the README's quick start word for word in a fresh clone of the
committed tree, as a newcomer would in two terminals.

Usage: quickstart.py SOURCE_DIR CORES

The quick start is what stands between <!-- quickstart --> and
<!-- /quickstart --> in README.md. In it, a comment names the fenced block
that follows it:

  <!-- quickstart: terminal 1 -->         the command left running (once)
  <!-- quickstart: output until ready --> terminal 1's lines to wait for
  <!-- quickstart: terminal 2 -->         commands run in turn, every one
                                          to succeed; what they export and
                                          where they cd carry on to the next
  <!-- quickstart: output -->             the lines the block before prints
  <!-- quickstart: ctrl-c -->             terminal 1's lines after Ctrl+C

Lines of output are found in their order among what was printed, other
lines between them; "…" in a line stands for any text. The port the quick
start names (8886) becomes a free one throughout, so the quick start must
set it where it matters: that is how it shows a newcomer how."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_PORT = "8886"
BUILD_TIME = 1800  # seconds for terminal 1 to be ready, its build included
COMMAND_TIME = 120
STOP_TIME = 30
KINDS = ("terminal 1", "output until ready", "terminal 2", "output", "ctrl-c")


class Failure(Exception):
    pass


def blocks(readme):
    """The quick start's marked blocks, as (kind, text) in order."""
    start = readme.find("<!-- quickstart -->")
    end = readme.find("<!-- /quickstart -->")
    if start < 0 or end < start:
        raise Failure("README.md has no <!-- quickstart --> ... <!-- /quickstart -->")
    lines = readme[start:end].splitlines()
    found, i = [], 0
    while i < len(lines):
        m = re.fullmatch(r"\s*<!-- quickstart: (.*?) -->\s*", lines[i])
        i += 1
        if not m:
            continue
        kind = m.group(1)
        if kind not in KINDS:
            raise Failure(f"unknown quick-start marker '{kind}'")
        while i < len(lines) and not lines[i].strip():
            i += 1
        if i >= len(lines) or not lines[i].lstrip().startswith("```"):
            raise Failure(f"the marker '{kind}' is not followed by a fenced block")
        fence = lines[i].lstrip()[:3]
        i += 1
        body = []
        while i < len(lines) and not lines[i].lstrip().startswith(fence):
            body.append(lines[i])
            i += 1
        if i >= len(lines):
            raise Failure(f"the block after '{kind}' is not closed")
        i += 1
        found.append((kind, "\n".join(body)))
    return found


def plan(found):
    """terminal 1, its ready lines, [(commands, output lines)], stop lines."""
    kinds = [k for k, _ in found]
    if kinds[:2] != ["terminal 1", "output until ready"] or kinds[-1:] != ["ctrl-c"]:
        raise Failure("the quick start must begin with terminal 1 and its output until ready, "
                      f"and end with ctrl-c; it has {kinds}")
    steps = []
    for kind, text in found[2:-1]:
        if kind == "terminal 2":
            steps.append((text, []))
        elif kind == "output" and steps and not steps[-1][1]:
            steps[-1] = (steps[-1][0], text.splitlines())
        else:
            raise Failure(f"'{kind}' cannot stand here: {kinds}")
    if not steps:
        raise Failure("the quick start sends nothing from terminal 2")
    return found[0][1], found[1][1].splitlines(), steps, found[-1][1].splitlines()


def pattern(line):
    return re.compile("".join(".*" if p == "…" else re.escape(p)
                              for p in re.split("(…)", line.rstrip())) + r"\s*")


def unmatched(expected, printed):
    """The first expected line not found, in order, among the printed ones."""
    at = 0
    for line in expected:
        if not line.strip():
            continue
        p = pattern(line)
        while at < len(printed) and not p.fullmatch(printed[at].rstrip()):
            at += 1
        if at == len(printed):
            return line
        at += 1
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("", 0))
        return str(s.getsockname()[1])


class Terminal1:
    """The long-running command in a process group of its own, as a
    terminal runs it, its output gathered line by line."""

    def __init__(self, command, cwd, env):
        self.lines = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen(["bash", "-c", command], cwd=cwd, env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.lock:
                self.lines.append(line)

    def printed(self, since=0):
        with self.lock:
            return self.lines[since:]

    def wait_for(self, expected, limit):
        deadline = time.monotonic() + limit
        while True:
            missing = unmatched(expected, self.printed())
            if missing is None:
                return
            if self.process.poll() is not None:
                self.reader.join(5)
                missing = unmatched(expected, self.printed())
                if missing is None:
                    return
                raise Failure(f"terminal 1 ended (status {self.process.returncode}) "
                              f"before printing '{missing}'")
            if time.monotonic() > deadline:
                raise Failure(f"terminal 1 did not print '{missing}' within {limit} s")
            time.sleep(0.2)

    def ctrl_c(self, limit):
        os.killpg(self.process.pid, signal.SIGINT)
        try:
            self.process.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"terminal 1 still runs {limit} s after Ctrl+C")
        self.reader.join(5)

    def end(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def run(source, cores):
    work = tempfile.mkdtemp(prefix="keyvane-quickstart-")
    terminal1 = None
    try:
        clone = os.path.join(work, "keyvane")
        began = time.monotonic()
        subprocess.run(["git", "clone", "--quiet", source, clone], check=True)
        commit = subprocess.run(["git", "-C", clone, "log", "-1", "--format=%h %s"],
                                check=True, capture_output=True, text=True).stdout.strip()
        print(f"the committed tree: {commit}")
        with open(os.path.join(clone, "README.md"), encoding="utf-8") as f:
            command, ready, steps, stopped = plan(blocks(f.read()))
        if DEFAULT_PORT not in command:
            raise Failure(f"terminal 1's command does not set the port: {command}")
        port = free_port()
        command = command.replace(DEFAULT_PORT, port)
        ready = [line.replace(DEFAULT_PORT, port) for line in ready]
        stopped = [line.replace(DEFAULT_PORT, port) for line in stopped]
        steps = [(c.replace(DEFAULT_PORT, port), [line.replace(DEFAULT_PORT, port) for line in o])
                 for c, o in steps]

        # A fresh terminal's environment: nothing of this test run's, the
        # simulated encoder's default state file in a folder of the test's,
        # and a build that takes the share of the cores given to the test.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ENCODER_SIM_", "KEYVANE_", "CTEST_", "QT_"))}
        env["XDG_RUNTIME_DIR"] = os.path.join(work, "runtime")
        os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
        env["OMP_NUM_THREADS"] = cores  # what nproc counts

        print(f"terminal 1, port {port}: {command}")
        terminal1 = Terminal1(command, clone, env)
        terminal1.wait_for(ready, BUILD_TIME)
        since = len(terminal1.printed())
        print(f"ready after {time.monotonic() - began:.0f} s")

        state = os.path.join(work, "terminal2.env")
        with open(state, "w") as f:
            f.write(f"cd {clone}\n")
        for commands, expected in steps:
            print(f"terminal 2:\n{commands}")
            script = (f". {state}\n{commands}\n"
                      f"{{ export -p; printf 'cd %q\\n' \"$PWD\"; }} > {state}\n")
            done = subprocess.run(["bash", "-e", "-c", script], cwd=clone, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=COMMAND_TIME)
            out = done.stdout.decode("utf-8", "replace")
            print(out, end="" if out.endswith("\n") or not out else "\n")
            if done.returncode != 0:
                raise Failure(f"terminal 2's commands ended with status {done.returncode}")
            missing = unmatched(expected, out.splitlines())
            if missing is not None:
                raise Failure(f"terminal 2 did not print '{missing}'")
            if terminal1.process.poll() is not None:
                raise Failure("terminal 1 ended while terminal 2 worked")

        terminal1.ctrl_c(STOP_TIME)
        after = terminal1.printed(since)
        print("terminal 1 after Ctrl+C:\n" + "\n".join(after))
        missing = unmatched(stopped, after)
        if missing is not None:
            raise Failure(f"terminal 1 did not print '{missing}' after Ctrl+C")
        print(f"the quick start as written: {time.monotonic() - began:.0f} s")
    except Exception:
        if terminal1:
            print("terminal 1, its last lines:\n" + "\n".join(terminal1.printed()[-60:]))
        raise
    finally:
        if terminal1:
            terminal1.end()
        shutil.rmtree(work, ignore_errors=True)


def main():
    try:
        run(sys.argv[1], sys.argv[2])
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print(f"quickstart: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
