#!/usr/bin/env python3
"""Runs every shell block of docs/GUIDE.md, in order, against the built daemon.

The guide is written for an operator on their own machine; to run it hermetically here the runner
changes only these things, each by plain text replacement in the blocks:
  - ./build/release/src/daemon/quillbeck-daemon   -> the daemon binary under test
  - https://api.openai.com, https://api.anthropic.com -> a loopback stand-in for the providers
    (tests/peers/proxy/fake_provider.mjs)
  - npm install ...                                 -> a link to the already installed peers
HOME is a fresh temporary directory (so ~/.quillbeck is too) and the blocks run in one bash
process, with `set -euo pipefail`, from another fresh directory. The daemon that the guide starts
listens on its default ports (4747, 4748, 4749, 9090), which must be free. Whatever the blocks
leave running is ended at the end.

Usage: guide_test.py --daemon BIN --guide docs/GUIDE.md --peers tests/peers
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEFAULT_PORTS = (4747, 4748, 4749, 9090)


def shell_blocks(text):
    """The fenced blocks whose info string is `sh`, with the line each starts on."""
    blocks = []
    for m in re.finditer(r"^```sh[ \t]*\n(.*?)^```[ \t]*$", text, re.S | re.M):
        blocks.append((text.count("\n", 0, m.start()) + 1, m.group(1)))
    return blocks


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def start_fake_provider(peers, log_path):
    log = open(log_path, "w")
    proc = subprocess.Popen(["node", os.path.join(peers, "proxy", "fake_provider.mjs")],
                            stdout=subprocess.PIPE, stderr=log, text=True,
                            start_new_session=True)
    line = proc.stdout.readline()
    m = re.match(r"port (\d+)", line or "")
    if not m:
        proc.kill()
        sys.exit("guide_test: the stand-in provider did not start: %r" % line)
    # Keep draining its request log so that it never blocks on a full pipe.
    subprocess.Popen(["cat"], stdin=proc.stdout, stdout=log, start_new_session=True)
    return proc, "http://127.0.0.1:%s" % m.group(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--guide", required=True)
    ap.add_argument("--peers", required=True)
    args = ap.parse_args()
    daemon = os.path.abspath(args.daemon)
    peers = os.path.abspath(args.peers)

    busy = [p for p in DEFAULT_PORTS if not port_free(p)]
    if busy:
        sys.exit("guide_test: the guide's default ports are in use: %s" % busy)

    with open(args.guide, encoding="utf-8") as f:
        text = f.read()
    blocks = shell_blocks(text)
    if not blocks:
        sys.exit("guide_test: no shell block in %s" % args.guide)

    root = tempfile.mkdtemp(prefix="qb-guide-")
    home = os.path.join(root, "home")
    work = os.path.join(root, "work")
    os.makedirs(home)
    os.makedirs(work)
    fake, upstream = start_fake_provider(peers, os.path.join(root, "provider.log"))

    script = ["set -euo pipefail"]
    for line_no, body in blocks:
        body = body.replace("./build/release/src/daemon/quillbeck-daemon", daemon)
        body = body.replace("https://api.openai.com", upstream)
        body = body.replace("https://api.anthropic.com", upstream)
        body = re.sub(r"^npm install .*$", "ln -sfn %s/node_modules node_modules" % peers, body,
                      flags=re.M)
        script.append("echo '--- guide block at line %d' >&2" % line_no)
        script.append(body)
    script.append("echo '--- guide: every block ran' >&2")

    env = dict(os.environ, HOME=home)
    env.pop("QUILLBECK_DIR", None)
    started = time.monotonic()
    proc = subprocess.Popen(["bash", "-c", "\n".join(script)], cwd=work, env=env,
                            start_new_session=True)
    try:
        rc = proc.wait(timeout=300)
    except subprocess.TimeoutExpired:
        rc = "timeout"
    finally:
        # End what the blocks left running (the daemon among them), then the stand-in.
        for pid in (proc.pid, fake.pid):
            try:
                os.killpg(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        pidfile = os.path.join(home, ".quillbeck", "quillbeck.pid")
        if os.path.exists(pidfile):
            try:
                os.kill(int(open(pidfile).read().strip() or "0"), signal.SIGTERM)
            except (ValueError, ProcessLookupError, PermissionError):
                pass
        time.sleep(0.5)

    took = time.monotonic() - started
    if rc != 0:
        print("guide_test: FAILED (%s) after %.1f s; files kept in %s" % (rc, took, root))
        print("0 passed, 1 failed")
        return 1
    shutil.rmtree(root, ignore_errors=True)
    print("guide_test: %d blocks ran in %.1f s" % (len(blocks), took))
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
