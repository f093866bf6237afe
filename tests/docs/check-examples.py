#!/usr/bin/env python3
"""Runs the examples of the README and the manual pages that need no board,
broker or root against the build tree's programs, so the documents cannot
drift from what the programs do.

Which examples run is written in the documents themselves:
- README.md: a ```console block. Each `$ ` line is a command; the lines
  under it are what it prints (standard output and error together), where a
  line `...` stands for any number of lines; with no lines under it the
  output is not compared. A comment `# exit status N` on the command gives
  the status it exits with (0 otherwise).
- A manual page's EXAMPLES section: an example (`.TP`, then the command
  on a `.B` line) whose text says "exit status N".
- README.md's ```ini blocks are excerpts of the shipped settings file: their
  lines, in their order, are lines of that file; a [language] section, which
  the first start writes, is left out of the comparison.
Every other example that names a command is listed as skipped, with the
reason (a board, a broker, root, a display).

The commands run in a scratch folder, with a HOME and XDG folders of their
own, no display, and the build tree's programs first on the PATH.

  check-examples.py SOURCE-DIR SHIPPED-SETTINGS PROGRAM...
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TIMEOUT = 20  # seconds a command may take before it counts as failed

MAN_PAGES = ["cli/relayctl.1", "tools/vboard/vboard.1", "mqtt/dist/relaydesk-mqtt.8", "app/relaydesk.1"]

# Why an example is not run: the first pattern that matches names the reason.
SKIP_REASONS = [
    (r"(^|\s)sudo ", "needs root"),
    (r"--broker|mosquitto|relaydesk-mqtt|journalctl", "needs an MQTT broker"),
    (r"\bcmake\b|\bcpack\b|\blintian\b|scripts/", "builds or tests the whole tree"),
    (r"\brelayctl\b.*\bwatch\b", "needs a board plugged in or pulled out"),
    (r"\brelayctl\b.*\blist\b", "prints this machine's devices"),
    (r"\brelayctl\b", "needs a board"),
    (r"\bvboard\b", "needs /dev/uhid (root)"),
    (r"\brelaydesk\b", "needs a display and a board"),
]


class TExample:
    def __init__(self, where, command, status=None, output=None):
        self.Where = where  # "README.md:144"
        self.Command = command
        self.Status = status  # None: not run
        self.Output = output  # None: not compared; else the lines shown


def SkipReason(command):
    for pattern, reason in SKIP_REASONS:
        if re.search(pattern, command):
            return reason
    return "not a command of this project"


def WithoutComment(line):
    """The command of a shell line, without a trailing `# comment`."""
    return re.sub(r"(^|\s)#(\s.*|)$", "", line).rstrip()


def ExitStatusIn(text):
    found = re.search(r"exit status (\d+)", text, re.IGNORECASE)
    return int(found.group(1)) if found else None


def ReadmeExamples(path, excerpts):
    """The README's examples; its ini blocks go to excerpts."""
    examples = []
    lines = open(path, encoding="utf-8").read().split("\n")
    name = os.path.basename(path)
    i = 0
    previousBlank = True
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^(\s*)```(\w*)\s*$", line)
        if fence:
            indent, info = len(fence.group(1)), fence.group(2)
            start = i + 1
            i += 1
            while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
                i += 1
            body = [(start + k + 1, text[indent:]) for k, text in enumerate(lines[start:i])]
            if info == "console":
                examples += ConsoleExamples(name, body)
            elif info == "ini":
                excerpts.append((f"{name}:{start}", [text for _, text in body]))
            elif info in ("sh", "bash"):
                examples += ShellExamples(name, body)
            i += 1
            previousBlank = False
            continue
        if previousBlank and line.startswith("    ") and line.strip():
            body = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                if lines[i].strip():
                    body.append((i + 1, lines[i][4:]))
                elif i + 1 < len(lines) and not lines[i + 1].startswith("    "):
                    break
                i += 1
            examples += ShellExamples(name, body)
            previousBlank = False
            continue
        previousBlank = not line.strip()
        i += 1
    return examples


def ShellExamples(name, body):
    """Each command of a shell block, joined over trailing backslashes; none run."""
    examples = []
    pending, at = "", 0
    for number, text in body:
        command = WithoutComment(text.strip())
        if not command and not pending:
            continue
        if not pending:
            at = number
        if command.endswith("\\"):
            pending += command[:-1].rstrip() + " "
            continue
        if command.endswith("|") or command.endswith("&&"):
            pending += command + " "
            continue
        examples.append(TExample(f"{name}:{at}", (pending + command).strip()))
        pending = ""
    return examples


def ConsoleExamples(name, body):
    examples = []
    for number, text in body:
        if text.startswith("$ "):
            line = text[2:].strip()
            command = WithoutComment(line)
            status = ExitStatusIn(line[len(command):])
            examples.append(TExample(f"{name}:{number}", command, 0 if status is None else status, []))
        elif examples:
            examples[-1].Output.append(text)
    for example in examples:
        if not example.Output:
            example.Output = None
    return examples


def RoffText(text):
    """A line of roff as it reads: the escapes of these pages undone."""
    text = re.sub(r"\\f[BIRP]", "", text)
    for escape, plain in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""), ("\\e", "\\")):
        text = text.replace(escape, plain)
    return text


def ManExamples(source, page):
    """The examples of a manual page's EXAMPLES section: each `.TP` item's
    command, run when its text names an exit status, and each line between
    `.nf` and `.fi`, never run."""
    name = page
    lines = open(os.path.join(source, page), encoding="utf-8").read().split("\n")
    examples = []
    inSection = False
    item = None  # [line number, command, text]
    literal = False

    def EndItem():
        if item:
            status = ExitStatusIn(" ".join(item[2]))
            examples.append(TExample(f"{name}:{item[0]}", item[1], status, None))

    for number, line in enumerate(lines, 1):
        if line.startswith(".SH"):
            if inSection:
                break
            inSection = line.strip() == ".SH EXAMPLES"
            continue
        if not inSection:
            continue
        if line.startswith(".nf"):
            EndItem()
            item, literal = None, True
        elif line.startswith(".fi"):
            literal = False
        elif literal:
            examples.append(TExample(f"{name}:{number}", RoffText(line).strip()))
        elif line.startswith(".TP"):
            EndItem()
            item = [number + 1, None, []]
        elif item is not None and item[1] is None:
            command = re.sub(r"^\.B\s+", "", line)
            item[1] = RoffText(command.strip().strip('"'))
        elif item is not None:
            item[2].append(RoffText(re.sub(r"^\.\w+\s*", "", line)))
    EndItem()
    return examples


def OutputMatches(shown, printed):
    """Whether the lines printed are the ones shown, `...` standing for any
    number of lines."""
    if not shown:
        return not printed
    if shown[0] == "...":
        return any(OutputMatches(shown[1:], printed[k:]) for k in range(len(printed) + 1))
    return bool(printed) and shown[0] == printed[0] and OutputMatches(shown[1:], printed[1:])


def IsExcerpt(excerpt, lines):
    """Whether the excerpt's lines are lines of the file, in the same order;
    blank lines and a [language] section are left out."""
    wanted = []
    inLanguage = False
    for line in excerpt:
        if re.match(r"^\s*\[", line):
            inLanguage = line.strip().lower() == "[language]"
        if line.strip() and not inLanguage:
            wanted.append(line.rstrip())
    at = 0
    for line in lines:
        if at < len(wanted) and line.rstrip() == wanted[at]:
            at += 1
    return at == len(wanted), wanted[at] if at < len(wanted) else None


def Run(example, environment, scratch):
    try:
        done = subprocess.run(["bash", "-c", example.Command], cwd=scratch, env=environment,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"did not end within {TIMEOUT} s"
    printed = done.stdout.decode("utf-8", "replace").split("\n")
    if printed and printed[-1] == "":
        printed.pop()
    problems = []
    if done.returncode != example.Status:
        problems.append(f"exit status {done.returncode}, the document says {example.Status}")
    if example.Output is not None and not OutputMatches(example.Output, printed):
        problems.append("printed:\n    " + "\n    ".join(printed) + "\n  the document shows:\n    "
                        + "\n    ".join(example.Output))
    return "; ".join(problems)


def Main():
    if len(sys.argv) < 4:
        print(__doc__.strip().split("\n")[-1].strip(), file=sys.stderr)
        return 2
    source, shipped, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    excerpts = []
    examples = ReadmeExamples(os.path.join(source, "README.md"), excerpts)
    for page in MAN_PAGES:
        examples += ManExamples(source, page)

    scratch = tempfile.mkdtemp(prefix="relaydesk-examples-")
    try:
        home = os.path.join(scratch, "home")
        for folder in ("config", "data", "cache", "runtime", "work"):
            os.makedirs(os.path.join(home, folder), mode=0o700)
        folders = sorted({os.path.dirname(os.path.abspath(p)) for p in programs if os.path.exists(p)})
        environment = {
            "PATH": ":".join(folders + ["/usr/bin", "/bin"]),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "LC_ALL": "C.UTF-8",
        }
        built = {os.path.basename(p) for p in programs if os.path.exists(p)}
        failed = 0
        ran = 0
        for example in examples:
            if example.Status is None:
                print(f"skip {example.Where}: {example.Command}  ({SkipReason(example.Command)})")
                continue
            program = example.Command.split()[0]
            if program not in built:
                print(f"skip {example.Where}: {example.Command}  ({program} is not built)")
                continue
            problem = Run(example, environment, os.path.join(home, "work"))
            ran += 1
            if problem:
                failed += 1
                print(f"FAIL {example.Where}: {example.Command}: {problem}")
            else:
                print(f"ok   {example.Where}: {example.Command}")

        shippedLines = open(shipped, encoding="utf-8").read().split("\n")
        for where, excerpt in excerpts:
            ok, missing = IsExcerpt(excerpt, shippedLines)
            if ok:
                print(f"ok   {where}: an excerpt of {os.path.basename(shipped)}")
            else:
                failed += 1
                print(f"FAIL {where}: '{missing}' is not in {shipped} (or not in this order)")
        if ran == 0:
            print("FAIL: no example was run: none is marked in the documents")
            failed += 1
        print(f"{ran} examples run, {len(excerpts)} excerpts compared, {failed} failed")
        return 1 if failed else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(Main())
