#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks or adds the licence tag "SPDX-License-Identifier: Apache-2.0" in the project's files.

The tag is the first comment line of every source, build and manual-page file of the project:
C and C++, Python, CMake, shell and other scripts with a #! line, scdoc. It goes after a #!
line and a Python coding line, and after an scdoc page's title line (which scdoc needs first).
Not tagged: debian/ (debian/copyright states its licence), data and documents (JSON, Markdown,
PDF, fuzzing corpora), and the vendored files listed in VENDORED, which keep their own. A tag
naming another licence is an error, never rewritten. --fix is idempotent.

Usage: spdx_headers.py --check SOURCE_DIR   list the files without the tag; status 1 if any
       spdx_headers.py --fix SOURCE_DIR     add the tag where it is missing
       spdx_headers.py --self-test          prove on a scratch tree that both do their job
"""
import os
import re
import subprocess
import sys
import tempfile

LICENSE = "Apache-2.0"
TAG = "SPDX-License-Identifier:"
# Third-party files kept in the tree, as path prefixes; none today.
VENDORED = []
SKIPPED_DIRS = ["debian/", "tests/fuzz/corpus/"]
# How far down a tag counts as the file's own: after a #! line, a coding line and a title.
HEAD_LINES = 5

C_LIKE = (".c", ".cc", ".cpp", ".h", ".hpp")
# A comment line that holds the tag and nothing else; a mention in other text does not count.
TAG_LINE = re.compile(r"^\s*(?:#|//|/\*|;)\s*" + re.escape(TAG) + r"\s*([A-Za-z0-9.+-]+)"
                      r"\s*(?:\*/)?\s*$")


def comment_style(path, first_line):
    """The comment form of the tag for this file, or None when the file is not tagged."""
    name = os.path.basename(path)
    if path.endswith(C_LIKE):
        # A C file, or a header that opens with a block comment, keeps to C's comments.
        block = path.endswith(".c") or first_line.startswith("/*")
        return ("/* ", " */") if block else ("// ", "")
    if name == "CMakeLists.txt" or path.endswith((".cmake", ".py", ".sh")):
        return ("# ", "")
    if path.endswith(".scd"):
        return ("; ", "")
    if "." not in name and re.match(r"#!.*\b(sh|bash|python3?)\b", first_line):
        return ("# ", "")
    return None


def insert_at(path, lines):
    """The line index the tag goes to."""
    at = 0
    if path.endswith(".scd"):
        return 1 if lines else 0
    if lines and lines[0].startswith("#!"):
        at = 1
    # PEP 263: a coding line must stay on line 1 or 2.
    if path.endswith(".py") or at:
        if len(lines) > at and re.match(r"^[ \t\f]*#.*?coding[:=]", lines[at]):
            at += 1
    return at


def project_files(root):
    """Files git tracks or would track (no build folders); without git, a walk of the tree."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], capture_output=True, check=True).stdout
        names = [n for n in out.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not (d.startswith(("build", ".git")) or
                                               d in ("run", "spool"))]
            rel = os.path.relpath(folder, root)
            names += [os.path.normpath(os.path.join(rel, f)) for f in files]
    return sorted(n for n in names if os.path.isfile(os.path.join(root, n)))


def examine(root, name):
    """(state, lines, style): state is "ok", "missing", "foreign <licence>" or "skip"."""
    if any(name.startswith(p) for p in SKIPPED_DIRS + VENDORED):
        return "skip", None, None
    path = os.path.join(root, name)
    with open(path, "rb") as f:
        data = f.read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return "skip", None, None
    lines = text.splitlines(keepends=True)
    style = comment_style(name, lines[0] if lines else "")
    if style is None:
        return "skip", None, None
    for line in lines[:HEAD_LINES]:
        m = TAG_LINE.match(line)
        if m:
            return ("ok" if m.group(1) == LICENSE else "foreign " + m.group(1)), lines, style
    return "missing", lines, style


def add_tag(root, name, lines, style):
    path = os.path.join(root, name)
    at = insert_at(name, lines)
    newline = "\r\n" if lines and lines[0].endswith("\r\n") else "\n"
    if at > 0 and not lines[at - 1].endswith(("\n", "\r")):
        lines[at - 1] += newline
    lines.insert(at, style[0] + TAG + " " + LICENSE + style[1] + newline)
    mode = os.stat(path).st_mode
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("".join(lines))
    os.chmod(path, mode)


def run(root, fix):
    missing, foreign = [], []
    for name in project_files(root):
        state, lines, style = examine(root, name)
        if state == "missing":
            if fix:
                add_tag(root, name, lines, style)
            missing.append(name)
        elif state.startswith("foreign"):
            foreign.append("%s: states %s, not %s (list it in VENDORED if it is not ours)"
                           % (name, state.split(" ", 1)[1], LICENSE))
    for line in foreign:
        print(line)
    if fix:
        for name in missing:
            print("tagged " + name)
        return 1 if foreign else 0
    for name in missing:
        print("%s: no '%s %s' in its first lines" % (name, TAG, LICENSE))
    if missing:
        print("%d file(s) without the licence tag: run tools/spdx_headers.py --fix %s"
              % (len(missing), root))
    return 1 if missing or foreign else 0


def self_test():
    """A scratch tree with every kind of file: --check names exactly the untagged ones, --fix
    writes the tag where it belongs, a second --fix changes nothing, and a foreign tag stays an
    error."""
    files = {
        "a.cpp": "// What a is for.\nint a;\n",
        "include/p.h": "/* The C header. */\nint p(void);\n",
        "b.c": "int b;\n",
        "tool": "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\nprint(1)\n",
        "run.sh": "#!/usr/bin/env bash\nset -e",
        "m.py": '"""Mentions SPDX-License-Identifier: Apache-2.0 in passing."""\n',
        "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\n",
        "x.cmake": "",
        "page.1.scd": "page(1)\n\n# NAME\n",
        "tagged.py": "#!/usr/bin/python3\n# SPDX-License-Identifier: Apache-2.0\n",
        "debian/rules": "#!/usr/bin/make -f\n",
        "data.json": "{}\n",
        "notes.md": "# Notes\n",
    }
    expected = {
        "a.cpp": "// SPDX-License-Identifier: Apache-2.0\n// What a is for.\nint a;\n",
        "include/p.h": "/* SPDX-License-Identifier: Apache-2.0 */\n/* The C header. */\nint p(void);\n",
        "b.c": "/* SPDX-License-Identifier: Apache-2.0 */\nint b;\n",
        "tool": "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n"
                "# SPDX-License-Identifier: Apache-2.0\nprint(1)\n",
        "run.sh": "#!/usr/bin/env bash\n# SPDX-License-Identifier: Apache-2.0\nset -e",
        "m.py": '# SPDX-License-Identifier: Apache-2.0\n'
                '"""Mentions SPDX-License-Identifier: Apache-2.0 in passing."""\n',
        "CMakeLists.txt": "# SPDX-License-Identifier: Apache-2.0\n"
                          "cmake_minimum_required(VERSION 3.25)\n",
        "x.cmake": "# SPDX-License-Identifier: Apache-2.0\n",
        "page.1.scd": "page(1)\n; SPDX-License-Identifier: Apache-2.0\n\n# NAME\n",
        "tagged.py": files["tagged.py"],
        "debian/rules": files["debian/rules"],
        "data.json": files["data.json"],
        "notes.md": files["notes.md"],
    }
    untagged = sorted(n for n in files if expected[n] != files[n])
    failures = []
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        os.chmod(os.path.join(root, "tool"), 0o755)

        def quiet(fix):
            with open(os.devnull, "w") as null:
                saved, sys.stdout = sys.stdout, null
                try:
                    return run(root, fix)
                finally:
                    sys.stdout = saved

        listed = sorted(n for n in project_files(root)
                        if examine(root, n)[0] == "missing")
        if listed != untagged:
            failures.append("untagged files found: %s, expected %s" % (listed, untagged))
        if quiet(False) != 1:
            failures.append("--check passed a tree with untagged files")
        if quiet(True) != 0:
            failures.append("--fix failed")
        for name, text in expected.items():
            with open(os.path.join(root, name)) as f:
                got = f.read()
            if got != text:
                failures.append("%s after --fix: %r, expected %r" % (name, got, text))
        if not os.access(os.path.join(root, "tool"), os.X_OK):
            failures.append("--fix lost a script's mode")
        if quiet(False) != 0:
            failures.append("--check failed after --fix")
        quiet(True)
        for name, text in expected.items():
            with open(os.path.join(root, name)) as f:
                if f.read() != text:
                    failures.append("a second --fix changed " + name)
        foreign = "// SPDX-License-Identifier: MIT\nint v;\n"
        with open(os.path.join(root, "v.cpp"), "w") as f:
            f.write(foreign)
        if quiet(False) != 1 or quiet(True) != 1:
            failures.append("a file tagged with another licence passed")
        with open(os.path.join(root, "v.cpp")) as f:
            if f.read() != foreign:
                failures.append("--fix rewrote another licence's tag")
    for failure in failures:
        print("self-test: " + failure)
    print("self-test: %s" % ("failed" if failures else "ok"))
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3 or argv[1] not in ("--check", "--fix"):
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    return run(argv[2], argv[1] == "--fix")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
