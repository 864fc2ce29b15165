"""The bash completion of adresar-vcard, driven in bash.

Each case is a command line typed up to the cursor. The completion function
runs in a bash that has bash-completion's own functions loaded, in a folder
of a few files, called as readline calls it: the line split into words at
blanks and at "=" (COMP_WORDBREAKS), the cursor at its end. What it offers
is compared with what the case expects, and the options it knows with those
the tool's --help lists.
"""

import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

TREE = Path(__file__).resolve().parents[2]
COMPLETION = TREE / "adresar-vcard/adresar-vcard.bash-completion"
ADRESAR_VCARD = os.environ.get("ADRESAR_VCARD", str(TREE / "build/adresar-vcard/adresar-vcard"))

# Loads bash-completion and the completion, then completes the line given as
# its first argument, split into the words that follow it.
DRIVER = r"""
source /usr/share/bash-completion/bash_completion
source "$COMPLETION"
COMP_LINE=$1
COMP_POINT=${#COMP_LINE}
shift
COMP_WORDS=("$@")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_adresar_vcard adresar-vcard "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""

FILES = ["adresy.dat", "kontakty.vcf", "TELEFON.VCF", "poznamky.txt", "slozka/karta.vcf", "slozka/text.txt"]
EVERY_FILE = {"adresy.dat", "kontakty.vcf", "TELEFON.VCF", "poznamky.txt", "slozka"}
VCARDS = {"kontakty.vcf", "TELEFON.VCF", "slozka"}

CASES = [
    ("adresar-vcard ", {"export", "import", "sync", "resolve"}),
    ("adresar-vcard s", {"sync"}),
    ("adresar-vcard -", {"-h", "--help", "-V", "--version"}),
    ("adresar-vcard export --", {"--vcard=", "--output=", "--vdir=", "--help", "--version"}),
    ("adresar-vcard import --", {"--into=", "--replace", "--quiet", "--help", "--version"}),
    ("adresar-vcard sync --", {"--vdir=", "--force", "--restore", "--take=", "--dry-run", "--check", "--help",
                               "--version"}),
    ("adresar-vcard sync --f", {"--force"}),
    ("adresar-vcard resolve --", {"--vdir=", "--help", "--version"}),
    ("adresar-vcard export --vcard ", {"3.0", "4.0"}),
    ("adresar-vcard export --vcard=", {"3.0", "4.0"}),
    ("adresar-vcard export --vcard=4", {"4.0"}),
    ("adresar-vcard export -o ", VCARDS),
    ("adresar-vcard export --output=", VCARDS),
    ("adresar-vcard export ", EVERY_FILE),
    ("adresar-vcard import ", VCARDS),
    ("adresar-vcard import -q ", VCARDS),
    ("adresar-vcard import slozka/", {"slozka/karta.vcf"}),
    ("adresar-vcard import --into ", EVERY_FILE),
    ("adresar-vcard sync --vdir ", {"slozka"}),
    ("adresar-vcard sync --vdir slozka ", EVERY_FILE),
    ("adresar-vcard sync --force=", set()),
    ("adresar-vcard sync --take ", set()),
    ("adresar-vcard resolve --vdir ", {"slozka"}),
    ("adresar-vcard resolve --vdir slozka ", EVERY_FILE),
]


def words_of(line):
    """The words readline hands a completion: split at blanks, and at "=",
    which stands as a word of its own."""
    words = [part for token in line.split(" ") for part in re.split("(=)", token) if part]
    return words + [""] if line.endswith(" ") else words


def options_in_help():
    """The commands, and {command: options} as --help lists them in its usage
    lines and sections, "*" for those of every command; a long option that
    takes a value ends with "="."""
    text = subprocess.run([ADRESAR_VCARD, "--help"], capture_output=True, text=True, check=True, timeout=60,
                          env={**os.environ, "LC_ALL": "C.UTF-8"}).stdout
    usages = re.findall(r"^\s*(?:Usage|or):\s+\S+ (\w+)(.*)$", text, re.M)
    commands = list(dict.fromkeys(command for command, _ in usages))
    options = {"*": set(), **{command: set() for command in commands}}
    for command, line in usages:
        for option, value in re.findall(r"(--?[a-z][a-z-]*)( [A-Z0-9][^] |]*)?", line):
            options[command].add(option + ("=" if value and option.startswith("--") else ""))
    section = None
    for line in text.splitlines():
        heading = re.match(r"^(\w+):$", line)
        if heading and heading[1].lower() in commands:
            section = heading[1].lower()
        elif not line.strip():
            section = "*"
        elif section:
            found = re.match(r"^\s+(?:(-\w), )?(--[a-z-]+)(=\S+)?\s", line)
            if found:
                short, long, value = found.groups()
                options[section] |= {long + ("=" if value else "")} | ({short} if short else set())
    return commands, options


class Completion(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="adresar-completion-")
        self.addCleanup(self.folder.cleanup)
        for name in FILES:
            path = Path(self.folder.name) / name
            path.parent.mkdir(exist_ok=True)
            path.touch()

    def offered(self, line):
        done = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", line, *words_of(line)],
                              capture_output=True, text=True, cwd=self.folder.name, timeout=60,
                              env={**os.environ, "COMPLETION": str(COMPLETION)})
        self.assertEqual((done.returncode, done.stderr), (0, ""), line)
        return {word for word in done.stdout.split("\n") if word}

    def test_each_line_is_completed_with_what_may_follow(self):
        for line, expected in CASES:
            with self.subTest(line=line):
                self.assertEqual(self.offered(line), expected)

    def test_the_commands_and_options_are_those_the_tool_lists(self):
        commands, options = options_in_help()
        self.assertEqual(self.offered("adresar-vcard "), set(commands))
        self.assertEqual(self.offered("adresar-vcard -"), options["*"])
        for command in commands:
            with self.subTest(command=command):
                self.assertEqual(self.offered(f"adresar-vcard {command} -"), options[command] | options["*"])


if __name__ == "__main__":
    unittest.main()
