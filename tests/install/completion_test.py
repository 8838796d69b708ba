#!/usr/bin/env python3
"""The bash completion files: what TAB offers, and that each file's tables
follow the tool's --help.

  completion_test.py COMPLETION_DIR BIN_DIR

Each file is sourced in a bash of its own (no bash-completion package, no
rc files), the command line is put into COMP_WORDS as readline would, and
the function `complete -p` names for the tool is run.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from man_matches_help import flatten, help_tree  # noqa: E402

DRIVER = r'''
source "$1" || exit 3
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
spec=$(complete -p "$1") || exit 4
fn=${spec#*-F }
fn=${fn%% *}
"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


def complete(folder, words, cwd):
    """What TAB offers after `words` (the last one is the word being typed)."""
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "complete",
                          os.path.join(folder, words[0]), *words],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=cwd, timeout=30)
    if run.returncode != 0 or run.stderr:
        raise AssertionError(f"{' '.join(words)!r}: bash ended with {run.returncode}: {run.stderr.strip()}")
    return {line for line in run.stdout.split("\n") if line}


# (command line, the word being typed last; what TAB must offer). Files
# below are those of the fixture folder: "report.log", "notes.txt", the
# folders "dir one" and "logs".
FILES = {"report.log", "notes.txt", "dir one", "logs"}
DIRS = {"dir one", "logs"}
CASES = [
    ("nxdevice ins", {"install"}),
    ("nxdevice --device-root logs ins", {"install"}),
    ("nxdevice card in", {"insert"}),
    ("nxdevice card insert ", DIRS),
    ("nxdevice screen rotate ", {"portrait", "landscape"}),
    ("nxdevice screen --", {"--help", "--follow", "--json", "--count", "--png"}),
    ("nxdevice reg set --type d", {"dword"}),
    ("nxdevice init --kind smartphone", {"smartphone-5.1", "smartphone-5.2"}),
    ("nxdevice install --update-key ", FILES),
    ("nxdevice --device-root ", DIRS),
    ("nxdevice report ", {"online", "update"}),
    ("nxscan --ex", {"--exclude", "--exclude-dir"}),
    ("nxscan --log ", FILES),
    ("nxscan --log r", {"report.log"}),
    ("nxscan --move ", DIRS),
    ("nxscan --exclude ", set()),
    ("nxscan --action r", {"report", "repair"}),
    ("nxscan --action = q", {"quarantine"}),
    ("nxscan -v d", {"dir one"}),
    ("nxscan --fo", {"--follow-symlinks"}),
    ("nxsig ", {"build", "dump", "learn"}),
    ("nxsig learn ", {"wince", "epoc"}),
    ("nxsig learn wince n", {"notes.txt"}),
    ("nxsig build -o ", DIRS),
    ("nxsig build --table", set()),
    ("nxpack b", {"build"}),
    ("nxpack build --sign ", FILES),
    ("nxpack verify --", {"--help", "--key"}),
    ("nxupdate ", {"now", "pause", "resume", "stop", "status"}),
    ("nxupdate --device-root logs s", {"stop", "status"}),
    ("nxarc list --kind ", {"cab", "sis", "sisx", "arj"}),
    ("nxarc extract --kind cab notes.txt ", DIRS),
    ("nxarc t", {"test"}),
]

TOOLS = ["nxscan", "nxarc", "nxsig", "nxdevice", "nxupdate", "nxpack"]


def completion_tree(folder, tool, paths, cwd):
    """The long options the file offers after each command path."""
    return {path: {w for w in complete(folder, [tool, *path, "--"], cwd) if w.startswith("--")} for path in paths}


def main(argv):
    folder, bindir = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    failures = []
    with tempfile.TemporaryDirectory() as fixture:
        for d in DIRS:
            os.mkdir(os.path.join(fixture, d))
        for f in FILES - DIRS:
            open(os.path.join(fixture, f), "w").close()
        for line, expected in CASES:
            words = line.split(" ")
            try:
                got = complete(folder, words, fixture)
            except AssertionError as e:
                failures.append(str(e))
                continue
            if got != expected:
                failures.append(f"{line!r}<TAB>: offers {sorted(got)}, expected {sorted(expected)}")

        # The tables follow --help: the same long options for every command
        # that has a help of its own, and the same options overall (nxarc
        # lists every option once, for all its commands).
        for tool in TOOLS:
            helped = dict(flatten(help_tree(os.path.join(bindir, tool), tool)))
            offered = completion_tree(folder, tool, helped.keys(), fixture)
            # A help that lists its commands' options together (nxarc)
            # asks no command for a help of its own.
            flat = any(not options for path, options in helped.items() if path)
            for path, options in helped.items():
                shown = " ".join((tool, *path))
                if flat:
                    break
                for o in sorted(options - offered[path]):
                    failures.append(f"{shown}: {o} is in --help but the completion does not offer it")
                for o in sorted(offered[path] - options):
                    failures.append(f"{shown}: the completion offers {o}, which --help does not list")
            all_helped = set().union(*helped.values())
            all_offered = set().union(*offered.values())
            for o in sorted(all_helped - all_offered):
                failures.append(f"{tool}: {o} is in --help but the completion never offers it")
            commands = {p for p in helped if p}
            for path in sorted(commands):
                parent = path[:-1]
                if path[-1] not in complete(folder, [tool, *parent, path[-1]], fixture):
                    failures.append(f"{' '.join((tool, *path))}: the completion does not offer this command")
    for f in failures:
        print(f)
    print(f"{len(CASES)} completions checked, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
