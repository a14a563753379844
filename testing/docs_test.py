#!/usr/bin/env python3
"""The docs test: every command the README, CONTRIBUTING.md and docs/*.md show is run, and every relative
link resolves.

Usage: docs_test.py [--static] [--verbose] SOURCE_DIR BUILD_DIR [PAGE...]
  (pages relative to SOURCE_DIR; default: README.md, CONTRIBUTING.md and docs/*.md; --static: only the block forms,
  the shell syntax and the links, nothing run; --verbose: every page's output)

Fenced blocks:
  ```sh     commands; the blocks of one page run in order in one bash (set -euo pipefail), in a
            throw-away folder that stands for the repository's root (links to its top-level entries,
            "build" a link to BUILD_DIR), with HOME, XDG_RUNTIME_DIR and TMPDIR inside that folder
  ```text, ```ini, ```xml, ```c    shown, never run
A `<!-- docs-test: skip: REASON -->` line right before an sh block keeps it from running; it is still
checked with `bash -n`. Any other language (bash, console, shell, none) is an error, so commands have
one form. Links: a relative link must name an existing file or folder, and a #anchor must match a
heading of the Markdown page it names.

As root each page runs in a private mount namespace with its own /dev/shm, so whatever shared memory
objects its commands leave is seen exactly (and vanishes with the namespace). Processes a page leaves
in its process group fail it and are killed. Honours TMPDIR; leaves nothing behind.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SHOWN_LANGUAGES = {"text", "ini", "xml", "c"}
SKIP = re.compile(r"^\s*<!--\s*docs-test:\s*skip:\s*(\S.*?)\s*-->\s*$")
FENCE = re.compile(r"^(\s*)(`{3,})([^`\s]*)\s*$")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
PAGE_TIMEOUT = 300
VERBOSE = False
PRIVATE_SHM = False


class Block:
    def __init__(self, page, line, language, text, skip):
        self.page, self.line, self.language, self.text, self.skip = page, line, language, text, skip

    def where(self):
        return f"{self.page}:{self.line}"


def read_page(source, page):
    """The page's fenced blocks, its prose lines (outside fences, with their numbers) and its errors."""
    blocks, prose, errors = [], [], []
    lines = open(os.path.join(source, page), encoding="utf-8").read().split("\n")
    i = 0
    pending_skip = None  # (reason, line) of a skip marker waiting for its block
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            skip = SKIP.match(lines[i])
            if not skip and lines[i].lstrip().startswith("<!--") and "docs-test" in lines[i]:
                errors.append(f"{page}:{i + 1}: write a marker as <!-- docs-test: skip: REASON -->")
            if skip:
                pending_skip = (skip.group(1), i + 1)
            elif lines[i].strip() and pending_skip:
                errors.append(f"{page}:{pending_skip[1]}: a skip marker must stand right before an sh block")
                pending_skip = None
            prose.append((i + 1, lines[i]))
            i += 1
            continue
        indent, fence, language = match.group(1), match.group(2), match.group(3)
        start = i + 1
        body = []
        i += 1
        while i < len(lines) and lines[i].strip() != fence:
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i].lstrip())
            i += 1
        if i == len(lines):
            errors.append(f"{page}:{start}: the block is not closed")
        i += 1
        skip = pending_skip[0] if pending_skip else None
        pending_skip = None
        if language == "sh":
            blocks.append(Block(page, start, language, "\n".join(body) + "\n", skip))
        elif language in SHOWN_LANGUAGES:
            if skip:
                errors.append(f"{page}:{start}: a skip marker stands before a {language} block, not an sh block")
        else:
            errors.append(f"{page}:{start}: a ```{language or '(no language)'} block: write commands as ```sh, "
                          f"anything else as ```text, ```ini, ```xml or ```c")
    if pending_skip:
        errors.append(f"{page}:{pending_skip[1]}: a skip marker must stand right before an sh block")
    return blocks, prose, errors


def slug(heading):
    """The anchor a heading gets on GitHub: lower case, punctuation dropped, blanks become "-"."""
    text = heading.strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(source, page):
    _, prose, _ = read_page(source, page)
    return {slug(line.lstrip("#")) for _, line in prose if re.match(r"^#{1,6}\s", line)}


def check_links(source, page, prose):
    errors = []
    for number, line in prose:
        # Code spans may hold text that looks like a link.
        for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(source, resolved)):
                errors.append(f"{page}:{number}: the link {target} names {resolved}, which does not exist")
                continue
            if anchor:
                if not resolved.endswith(".md"):
                    errors.append(f"{page}:{number}: the link {target} has an anchor, but {resolved} is no page")
                elif anchor not in anchors(source, resolved):
                    errors.append(f"{page}:{number}: the link {target}: {resolved} has no heading #{anchor}")
    return errors


def group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        # After ")": state, ppid, pgrp.
        if int(fields[2]) == pgid and fields[0] != "Z":
            members.append(f"{entry} {command}")
    return members


def private_shm_works():
    """Whether pages can run with a /dev/shm of their own (root with a mount namespace at hand)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o mode=1777 tmpfs /dev/shm"], capture_output=True)
    return probe.returncode == 0


def become_subreaper():
    """Orphans of the pages' commands become our children, so that they are reaped, not left as zombies."""
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    except (OSError, AttributeError):
        pass


def reap_orphans():
    """Reaps the orphans that have ended, waiting up to 2 s for killed ones to end."""
    deadline = time.monotonic() + 2
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            if time.monotonic() > deadline:
                return
            time.sleep(0.05)


def make_root(source, build, work):
    """A folder that stands for the repository: links to its entries, "build" to the build under test."""
    root = os.path.join(work, "repo")
    os.mkdir(root)
    for entry in os.listdir(source):
        if entry in (".git", "dist") or entry.startswith("build"):
            continue
        os.symlink(os.path.join(source, entry), os.path.join(root, entry))
    os.symlink(build, os.path.join(root, "build"))
    return root


def page_environment(work):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "APPDATA", "TEMP", "QT_QPA_PLATFORM",
                        "OLDPWD", "CDPATH") and not k.startswith("ZOLM_")}
    for name in ("home", "runtime", "tmp"):
        os.mkdir(os.path.join(work, name), 0o700)
    env.update(HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=os.path.join(work, "runtime"),
               TMPDIR=os.path.join(work, "tmp"), LANG="C.UTF-8", LC_ALL="C.UTF-8",
               # The plug-ins' shared data block under a name of this run, not the machine's one.
               ZOLM_SHARED_DATA_NAME=f"/zolm_shared_data_docs_{os.getpid()}")
    return env


def run_page(source, build, page, blocks, base_tmp):
    """Runs the page's sh blocks; returns a list of failure texts."""
    work = tempfile.mkdtemp(prefix="zolm-docs-", dir=base_tmp)
    try:
        root = make_root(source, build, work)
        env = page_environment(work)
        progress = os.path.join(work, "progress")
        driver = ["set -euo pipefail", f"cd {shlex_quote(root)}"]
        for index, block in enumerate(blocks):
            name = os.path.join(work, f"block{index}.sh")
            with open(name, "w") as out:
                out.write(block.text)
            driver.append(f"echo {index} > {shlex_quote(progress)}")
            driver.append(f"source {shlex_quote(name)}")
        driver.append(f"echo done > {shlex_quote(progress)}")
        with open(os.path.join(work, "driver.sh"), "w") as out:
            out.write("\n".join(driver) + "\n")
        shm_list = os.path.join(work, "shm-left")
        if PRIVATE_SHM:
            # A private /dev/shm: what the page's commands leave there is theirs. The wrapper waits for
            # the page's other processes (a splash ends within seconds) before it looks.
            wrapper = (f"mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 97\n"
                       f"bash {shlex_quote(os.path.join(work, 'driver.sh'))}; status=$?\n"
                       f"for i in $(seq 150); do [ -z \"$(ls -A /dev/shm)\" ] && break; sleep 0.1; done\n"
                       f"ls -A /dev/shm > {shlex_quote(shm_list)}\n"
                       f"exit $status\n")
            command = ["unshare", "--mount", "--propagation", "private", "bash", "-c", wrapper]
        else:
            command = ["bash", os.path.join(work, "driver.sh")]
        started = time.monotonic()
        # Output goes to a file, not a pipe: a background process the page forgot would hold a pipe
        # open, and the page is over when its bash is.
        log_name = os.path.join(work, "output")
        with open(log_name, "wb") as log:
            process = subprocess.Popen(command, cwd=root, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        try:
            process.wait(timeout=PAGE_TIMEOUT)
            timed_out = False
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            timed_out = True
        output = open(log_name, "rb").read()
        output = output.decode(errors="replace")
        if VERBOSE:
            print(f"---- {page}\n{output}---- end of {page}", flush=True)
        failures = []
        left = []
        for _ in range(50):
            left = group_members(process.pid)
            if not left:
                break
            time.sleep(0.1)
        if left:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            failures.append(f"{page}: its commands left processes running (killed now):\n  " + "\n  ".join(left))
        reap_orphans()
        state = open(progress).read().strip() if os.path.exists(progress) else ""
        if timed_out or process.returncode != 0:
            if process.returncode == 97:
                failures.append(f"{page}: could not mount a private /dev/shm")
            else:
                block = blocks[int(state)] if state.isdigit() else None
                what = f"the block at {block.where()}" if block else f"{page}"
                why = f"did not end within {PAGE_TIMEOUT} s" if timed_out else f"failed (exit status {process.returncode})"
                tail = "\n".join(output.rstrip().split("\n")[-60:])
                shown = "\n".join("    " + line for line in (block.text if block else "").rstrip().split("\n"))
                failures.append(f"{what} {why}:\n{shown}\n  output (last lines):\n{tail}")
        if os.path.exists(shm_list):
            shm = open(shm_list).read().split()
            if shm:
                failures.append(f"{page}: its commands left objects in /dev/shm: {' '.join(shm)}")
        print(f"{page}: {len(blocks)} block(s) run in {time.monotonic() - started:.1f} s"
              + ("" if failures else ", ok"), flush=True)
        return failures
    finally:
        remove_tree(work)


def remove_tree(path):
    # Commands may leave read-only folders (a version's files, a key store): make them writable first.
    for folder, dirs, _ in os.walk(path):
        for name in dirs:
            full = os.path.join(folder, name)
            if not os.path.islink(full):
                try:
                    os.chmod(full, 0o700)
                except OSError:
                    pass
    shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(path):
        subprocess.run(["rm", "-rf", path], check=False)


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def main(argv):
    global VERBOSE, PRIVATE_SHM
    static = "--static" in argv
    VERBOSE = "--verbose" in argv
    argv = [arg for arg in argv if arg not in ("--static", "--verbose")]
    if len(argv) < 3:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    source, build = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    pages = argv[3:] or ["README.md", "CONTRIBUTING.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(source, "docs")) if name.endswith(".md"))
    base_tmp = os.environ.get("TMPDIR") or "/tmp"
    if not static and not os.path.isdir(os.path.join(build, "bin")):
        print(f"docs test: {build} is no build folder (no bin/)", file=sys.stderr)
        return 2
    become_subreaper()
    PRIVATE_SHM = not static and private_shm_works()
    failures = []
    runnable = {}
    for page in pages:
        blocks, prose, errors = read_page(source, page)
        failures += errors
        failures += check_links(source, page, prose)
        for block in blocks:
            with tempfile.NamedTemporaryFile("w", suffix=".sh", dir=base_tmp) as script:
                script.write(block.text)
                script.flush()
                syntax = subprocess.run(["bash", "-n", script.name], capture_output=True, text=True)
            if syntax.returncode != 0:
                failures.append(f"the block at {block.where()} is not valid shell: {syntax.stderr.strip()}")
        runnable[page] = [block for block in blocks if block.skip is None]
        skipped = [block for block in blocks if block.skip is not None]
        print(f"{page}: {len(runnable[page])} block(s) to run, {len(skipped)} skipped"
              + "".join(f"\n  skipped {block.where()}: {block.skip}" for block in skipped), flush=True)
    if failures:
        print("\nThe docs test failed before running anything:\n" + "\n".join(failures), file=sys.stderr)
        return 1
    if static:
        print("block forms, shell syntax and links are right (nothing run)")
        return 0
    if not PRIVATE_SHM:
        print("note: not root or no mount namespace: objects the commands leave in /dev/shm are not checked here")
    for page in pages:
        if runnable[page]:
            failures += run_page(source, build, page, runnable[page], base_tmp)
    if failures:
        print("\nThe docs test failed:\n\n" + "\n\n".join(failures), file=sys.stderr)
        return 1
    print("all commands of the docs ran, all links resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
