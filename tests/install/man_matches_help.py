#!/usr/bin/env python3
"""A tool's man page and its --help never disagree.

  man_matches_help.py TOOL MANPAGE     compare; exit 1 naming every difference
  man_matches_help.py --dump TOOL      print what --help tells, command by command

From --help (and, for each subcommand CLI11 lists, `TOOL SUB... --help`):
the long options of each command and its subcommands. A help text without a
"Subcommands:" section but with usage lines "TOOL WORD ..." (nxarc) names its
commands there and lists every option once, for all of them.

From the man page: the long options tagged (.TP) in the OPTIONS section are
the tool's own; in the COMMANDS section each ".SS WORD..." names a command
path and the options tagged below it are that command's. --help itself is
compared for the tool, not for each subcommand (CLI11 gives every one).

The page must also format without a single groff warning (groff -man -ww -z)
where groff is installed.
"""
import itertools
import re
import shutil
import subprocess
import sys

OPTION = re.compile(r"--[a-z0-9][a-z0-9-]*")
WORD = re.compile(r"[a-z][a-z0-9-]*$")


def help_text(tool, path):
    run = subprocess.run([tool, *path, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=30)
    if run.returncode != 0:
        raise SystemExit(f"{' '.join([tool, *path])} --help ended with status {run.returncode}:\n{run.stdout}")
    return run.stdout


def sections(text):
    """Header -> its lines, for CLI11's "Options:" / "Subcommands:" blocks."""
    out, current = {}, None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Za-z ]*:\s*$", line):
            current = line.strip().rstrip(":")
            out[current] = []
        elif current is not None:
            out[current].append(line)
    return out


def option_names(line):
    # "  -h,--help   Print..." -> {"--help"}: the names are the line's first
    # word when it starts near the margin with a dash (wrapped descriptions
    # are indented further).
    m = re.match(r"^ {1,8}(-\S+)", line)
    return set(OPTION.findall(m.group(1))) if m else set()


def help_tree(tool, name, path=()):
    text = help_text(tool, list(path))
    secs = sections(text)
    options = set()
    for line in secs.get("Options", []):
        options |= option_names(line)
    commands = {}
    if "Subcommands" in secs:
        for line in secs["Subcommands"]:
            m = re.match(r"^ {1,8}([a-z][a-z0-9-]*)(?:\s|$)", line)
            if m:
                commands[m.group(1)] = help_tree(tool, name, path + (m.group(1),))
    elif not path:
        for line in text.splitlines():
            m = re.match(r"^(?:usage:)?\s*" + re.escape(name) + r"\s+([a-z][a-z0-9-]*)\b", line, re.I)
            if m:
                commands.setdefault(m.group(1), {"options": set(), "commands": {}})
    return {"options": options, "commands": commands}


def flatten(tree, path=()):
    yield path, tree["options"]
    for word, sub in sorted(tree["commands"].items()):
        yield from flatten(sub, path + (word,))


def unescape(roff):
    s = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", roff)
    s = s.replace("\\-", "-").replace("\\(em", "-").replace('\\&', "").replace('"', "")
    return s


def man_tree(page):
    """(command path -> options) from the OPTIONS and COMMANDS sections."""
    found = {(): set()}
    section, path, tag_next = None, None, False
    for raw in open(page, encoding="utf-8"):
        line = raw.rstrip("\n")
        if line.startswith(".SH"):
            section = unescape(line[3:]).strip().upper()
            path = () if section == "OPTIONS" else None
            tag_next = False
            continue
        if section == "COMMANDS" and line.startswith(".SS"):
            # The command's words, up to its arguments (italic or bracketed).
            words = unescape(re.sub(r"\\fI.*?(?:\\f[PRB]|$)", " ", line[3:])).split()
            path = tuple(itertools.takewhile(WORD.match, words))
            for i in range(1, len(path) + 1):
                found.setdefault(path[:i], set())
            continue
        if line.startswith(".TP"):
            tag_next = True
            continue
        if tag_next:
            tag_next = False
            if path is not None and not line.startswith(".\\\""):
                found.setdefault(path, set()).update(OPTION.findall(unescape(line)))
    return found


def groff_warnings(page):
    if not shutil.which("groff"):
        print(f"note: groff is not installed; {page} was not formatted")
        return []
    run = subprocess.run(["groff", "-man", "-ww", "-z", page], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=30)
    return [line for line in run.stderr.splitlines() if line.strip()]


def main(argv):
    if len(argv) == 3 and argv[1] == "--dump":
        name = argv[2].rsplit("/", 1)[-1]
        for path, options in flatten(help_tree(argv[2], name)):
            print(" ".join((name,) + path) + ": " + " ".join(sorted(options)))
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tool, page = argv[1], argv[2]
    name = tool.rsplit("/", 1)[-1]
    helped = dict(flatten(help_tree(tool, name)))
    paged = man_tree(page)
    problems = [f"{page}: groff: {w}" for w in groff_warnings(page)]
    for path in sorted(set(helped) | set(paged)):
        shown = " ".join((name,) + path)
        if path not in paged:
            problems.append(f"{shown}: a command of --help that the man page's COMMANDS section lacks")
            continue
        if path not in helped:
            problems.append(f"{shown}: a command of the man page that --help does not know")
            continue
        ignore = {"--help"} if path else set()
        for option in sorted(helped[path] - paged[path] - ignore):
            problems.append(f"{shown}: {option} is in --help but not in the man page")
        for option in sorted(paged[path] - helped[path] - ignore):
            problems.append(f"{shown}: {option} is in the man page but not in --help")
    for p in problems:
        print(p)
    if problems:
        print(f"{name}: {len(problems)} difference(s) between --help and {page}")
        return 1
    print(f"{name}: --help and {page} agree ({len(helped)} command(s))")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
