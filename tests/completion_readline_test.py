#!/usr/bin/env python3
"""The bash completion of orvadevicedb in an interactive bash on a terminal.

Types the start of an id, presses Tab as a person would, then Enter, and
checks that the command received exactly the stored id as one argument and
that nothing of any id ran. This is what readline does with the completion's
words (where it inserts them, the quote it closes), which the COMP_WORDS test
(completion_test.sh) cannot see.

usage: completion_readline_test.py TOOL COMPLETION_FILE
"""
import os
import pty
import pwd
import select
import shutil
import subprocess
import sys
import tempfile
import time

IDS = [
    "$(touch pwned-1)",
    "`touch pwned-2`",
    "a b",
    "new\nline",
    "it's",
    "-dash",
    "a=b",
    "semi;colon && touch pwned-3",
    "plain",
]

# (what is typed after "orvadevicedb get ACCOUNT ", the id it must become)
CASES = [
    ("\\$", "$(touch pwned-1)"),
    ("'$", "$(touch pwned-1)"),
    ('"$', "$(touch pwned-1)"),
    ("\\`", "`touch pwned-2`"),
    ("a\\ ", "a b"),
    ("'a ", "a b"),
    ("$'new", "new\nline"),
    ("ne", "new\nline"),
    ("it", "it's"),
    ("\"it", "it's"),
    ("-- -d", "-dash"),
    ("a=", "a=b"),
    ("sem", "semi;colon && touch pwned-3"),
    ("pl", "plain"),
]


def read_until_quiet(fd, quiet=0.3, limit=5.0):
    out = b""
    end = time.time() + limit
    last = time.time()
    while time.time() < end and time.time() - last < quiet:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            last = time.time()
    return out


def main():
    tool, completion = sys.argv[1], sys.argv[2]
    scratch = tempfile.mkdtemp()
    failures = []
    try:
        os.mkdir(os.path.join(scratch, "bin"))
        os.mkdir(os.path.join(scratch, "root"))
        cwd = os.path.join(scratch, "cwd")
        os.mkdir(cwd)
        os.symlink(tool, os.path.join(scratch, "bin", "orvadevicedb"))
        env = dict(os.environ)
        env["PATH"] = os.path.join(scratch, "bin") + ":" + env.get("PATH", "")
        env["ORVA_PREFERENCE_ROOT"] = os.path.join(scratch, "root")
        env["HOME"] = scratch
        env["INPUTRC"] = "/dev/null"
        env["TERM"] = "dumb"
        account = pwd.getpwuid(os.geteuid()).pw_name
        subprocess.run([tool, "setup", account], env=env, check=True)
        for id_ in IDS:
            subprocess.run([tool, "add", "--", account, id_, "n", "d"], env=env, check=True)

        args_file = os.path.join(scratch, "args")
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(cwd)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        read_until_quiet(fd)
        setup = (
            "bind 'set enable-bracketed-paste off'; PS1='$ '; set +H; "
            "source %s; "
            "orvadevicedb() { printf '%%s\\0' \"$@\" > %s; }\n"
        ) % (completion, args_file)
        os.write(fd, setup.encode())
        read_until_quiet(fd)
        for typed, wanted in CASES:
            if os.path.exists(args_file):
                os.unlink(args_file)
            os.write(fd, ("orvadevicedb get " + account + " " + typed).encode())
            read_until_quiet(fd)
            os.write(fd, b"\t")
            read_until_quiet(fd, quiet=0.5)
            os.write(fd, b"\n")
            end = time.time() + 5
            while not os.path.exists(args_file) and time.time() < end:
                read_until_quiet(fd, quiet=0.1, limit=0.2)
            read_until_quiet(fd)
            if not os.path.exists(args_file):
                failures.append("%r: the command did not run" % typed)
                os.write(fd, b"\x03")
                read_until_quiet(fd)
                continue
            with open(args_file, "rb") as f:
                got = f.read().split(b"\0")[:-1]
            if not got or got[-1] != wanted.encode():
                failures.append("%r: the command got %r, wanted the id %r" % (typed, got, wanted))
        os.write(fd, b"exit\n")
        read_until_quiet(fd)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        for canary in ("pwned-1", "pwned-2", "pwned-3"):
            if os.path.exists(os.path.join(cwd, canary)):
                failures.append("an id ran as code: %s exists" % canary)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        return 1
    print("readline completion: %d cases passed" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
