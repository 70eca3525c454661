#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Fails when a source file includes a header of a part it may not use, or does what only one
part may do (set up a TLS client, write a CONNECT tunnel).

Every header lives under one include root, so the compiler lets any file include any other;
this check is what keeps the layers apart. Each file belongs to the first part whose pattern
matches its path; ALLOWED says which other parts it may include, and FORBIDDEN which outside
libraries it may not. A file that no part claims is an error too, so a new folder has to be
placed in the table before it builds green.

Usage: check_layering.py SOURCE_DIR     check the tree, list every violation
       check_layering.py --self-test    prove on a scratch tree that a violation is caught
"""
import fnmatch
import os
import re
import sys
import tempfile

# (part, path patterns relative to the source root); the first match wins.
PARTS = [
    ("plugin_abi", ["include/quonserver/*"]),
    ("asio", ["quonserver/reactor/asio_impl.cpp"]),
    ("time", ["quonserver/time/*"]),
    ("text", ["quonserver/text/*"]),
    ("python27_logging", ["quonserver/python27/logging/*"]),
    ("python27", ["quonserver/python27/*"]),
    ("logging", ["quonserver/logging/*"]),
    ("settings_parser", ["quonserver/settings/parse_settings.*"]),
    ("settings", ["quonserver/settings/*"]),
    ("base", ["quonserver/base/*"]),
    ("state", ["quonserver/state/*"]),
    ("reactor", ["quonserver/reactor/*"]),
    ("sender_seam", ["quonserver/sender/*"]),
    ("service_api", ["quonserver/service/requester.h", "quonserver/service/reply.*",
                     "quonserver/service/document.*", "quonserver/service/download_folder.*",
                     "quonserver/service/service_errors.h"]),
    ("net", ["quonserver/net/*"]),
    ("service", ["quonserver/service/*"]),
    ("push", ["quonserver/push/*"]),
    ("journal", ["quonserver/journal/*"]),
    ("worker", ["quonserver/worker/*"]),
    ("ops", ["quonserver/ops/*"]),
    ("root", ["quonserver/app/*"]),
    ("ctl", ["quonserver/ctl/*"]),
    ("python_host", ["python/*"]),
    ("plugins", ["plugins/*"]),
    ("sandbox", ["tools/sandbox/*"]),
    ("test_support", ["tests/support/*"]),
    ("tests", ["tests/*"]),
    ("bench", ["bench/*"]),
]

PRODUCTION = ["plugin_abi", "time", "text", "python27", "logging", "python27_logging", "settings",
              "base", "state", "reactor", "sender_seam", "service_api", "net", "service", "push",
              "journal", "worker", "ops", "settings_parser", "root", "ctl", "plugins", "sandbox"]

# Which parts each part may include besides itself.
ALLOWED = {
    "plugin_abi": [],
    "asio": [],
    # Clocks, waits and the back-off: the bottom of the relay.
    "time": [],
    "text": [],
    # Python 2.7's values, log records, levels, %-formatter and argparse texts: below logging,
    # whose handlers format with it.
    "python27": ["time"],
    "logging": ["python27", "text", "time"],
    # dictConfig builds the handlers, so it sits above logging.
    "python27_logging": ["logging", "python27", "text"],
    # The settings' types, one part per component: plain data, durations as the time floor's.
    "settings": ["time"],
    # A flag, a guarded value and the observer interface: what every reporting part tells
    # operations; nothing of the relay.
    "base": ["time"],
    "state": ["base", "logging", "text", "time"],
    "reactor": ["logging", "time"],
    "sender_seam": ["plugin_abi", "text"],
    "service_api": ["python27", "text"],
    # What every outgoing connection shares: the proxy it takes, the CONNECT tunnel, the TLS
    # client set-up, name lookups, the User-Agent; the address a listener listens on.
    "net": ["text"],
    "service": ["service_api", "net", "base", "state", "logging", "python27", "text", "time"],
    "push": ["reactor", "net", "base", "settings", "state", "logging", "text", "time"],
    "journal": ["logging", "text", "time"],
    "worker": ["service_api", "sender_seam", "journal", "base", "settings", "state", "logging",
               "python27", "text", "time"],
    "ops": ["reactor", "base", "state", "service", "service_api", "sender_seam", "net", "logging",
            "text", "time"],
    # Reads every key; asks the network floor whether a listening address works.
    "settings_parser": ["settings", "state", "net", "text", "time"],
    "root": PRODUCTION,
    # The operator's command line: start-up's own checks, and the journal beside a running relay.
    "ctl": ["root", "journal", "python27_logging", "settings", "settings_parser", "state",
            "sender_seam", "text", "time"],
    # The Python extension module: the composition root with Python's sender and logging.
    "python_host": ["root", "reactor", "state", "logging", "python27", "sender_seam",
                    "service_api", "journal", "text", "time"],
    "plugins": ["plugin_abi"],
    "sandbox": ["text"],
    "test_support": PRODUCTION,
    # A folder of tests uses the code it tests and the shared support, not another folder's
    # helpers; the same goes for benchmarks.
    "tests": PRODUCTION + ["test_support"],
    "bench": PRODUCTION + ["test_support"],
}

# Outside headers a part may not include, by prefix. JSON stays at the edges (the file as read,
# what hosts are shown, wire messages): below them durations and settings are typed values.
FORBIDDEN = {
    "time": ["nlohmann/"],
    "settings": ["nlohmann/"],
}

# Work only one part may do, found by what its code says: (what, pattern, the part that may).
# Every other part of the relay gets these from net/, so there is one of each in the relay; a
# sender plug-in (which sees only the plug-in ABI) and the sandbox are programs of their own.
RESERVED = [
    ("sets up a TLS client", re.compile(
        r"context::tls_client|SSL_CTX_new|set_verify_mode|load_verify_file|"
        r"set_default_verify_paths|host_name_verification|X509_VERIFY_PARAM_set1_(?:host|ip)"),
     "net"),
    ("writes a CONNECT tunnel", re.compile(r'verb::connect|"CONNECT "'), "net"),
]

SCANNED = ["include", "quonserver", "python", "plugins", "tools/sandbox", "tests", "bench"]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)


def part_of(path):
    for name, patterns in PARTS:
        if any(fnmatch.fnmatchcase(path, p) for p in patterns):
            return name
    return None


def folder_of(path):
    """tests/push/x.cpp -> tests/push: folders of tests may not reach into each other."""
    return os.path.dirname(path)


def resolve(root, including, target):
    """The project file an include names, relative to the source root, or None for a system one."""
    for base in (os.path.dirname(including), "", "include"):
        candidate = os.path.normpath(os.path.join(base, target))
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def sources(root):
    for top in SCANNED:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, f), root)


def violations(root):
    found = []
    for path in sources(root):
        part = part_of(path)
        if part is None:
            found.append(f"{path}: belongs to no part; add it to PARTS in {sys.argv[0]}")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        if part in PRODUCTION and part not in ("plugins", "sandbox"):
            for what, pattern, owner in RESERVED:
                if part == owner:
                    continue
                for match in pattern.finditer(text):
                    line = text.count("\n", 0, match.start()) + 1
                    found.append(f"{path}:{line}: {part} {what}; only {owner} may")
        for match in INCLUDE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            banned = [p for p in FORBIDDEN.get(part, []) if match.group(1).startswith(p)]
            if banned:
                found.append(f"{path}:{line}: {part} may not include <{match.group(1)}>")
                continue
            header = resolve(root, path, match.group(1))
            if header is None:
                continue
            used = part_of(header)
            if used is None:
                found.append(f"{path}:{line}: includes {header}, which belongs to no part")
            elif used == part:
                if part == "tests" and folder_of(header) != folder_of(path):
                    found.append(f"{path}:{line}: includes {header} of another test folder; "
                                 "shared helpers belong in tests/support")
            elif used not in ALLOWED[part]:
                found.append(f"{path}:{line}: {part} may not include {header} ({used})")
    return found


def self_test():
    files = {
        "quonserver/service/good.cpp": '#include "quonserver/service/requester.h"\n'
                                       '#include "quonserver/state/module_state.h"\n'
                                       '#include <vector>\n',
        "quonserver/service/requester.h": "",
        "quonserver/state/module_state.h": "",
        "quonserver/reactor/reactor.h": "",
        "quonserver/service/bad.cpp": '#include "quonserver/reactor/reactor.h"\n',
        "tests/push/x_test.cpp": '#include "tests/service/helper.h"\n',
        "tests/service/helper.h": "",
        "plugins/s.cpp": '#include <quonserver/state/module_state.h>\n',
        "quonserver/newfolder/y.cpp": "",
        # quonserver/ holds folders only.
        "quonserver/loose.h": "",
        # Python 2.7's behaviours sit below logging, whose handlers use the formatter.
        "quonserver/logging/logger.h": "",
        "quonserver/python27/formatter.h": '#include "quonserver/logging/logger.h"\n',
        # Durations and settings are typed below the edges; the parser reads the JSON file.
        "quonserver/time/back_off.h": '#include <nlohmann/json.hpp>\n#include <chrono>\n',
        "quonserver/settings/push_settings.h": '#include "quonserver/time/back_off.h"\n'
                                               '#include <nlohmann/json.hpp>\n',
        "quonserver/settings/parse_settings.h": '#include <nlohmann/json.hpp>\n'
                                                '#include "quonserver/settings/push_settings.h"\n',
        # One TLS client set-up and one CONNECT tunnel, both in net/; tests may make their own.
        "quonserver/net/tls.cpp": "ssl::context c(ssl::context::tls_client);\n"
                                  'std::string ask = "CONNECT " + where;\n',
        "quonserver/push/own_tls.cpp": "auto c = ssl::context(ssl::context::tls_client);\n",
        "quonserver/service/own_tunnel.cpp": "// no CONNECT here\n"
                                             'std::string ask = "CONNECT " + where;\n',
        "tests/net/peer.cpp": "ssl::context c(ssl::context::tls_client);\n",
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        found = violations(root)
    expected = ["quonserver/loose.h: belongs to no part",
                "quonserver/newfolder/y.cpp: belongs to no part",
                "quonserver/python27/formatter.h:1: python27 may not include "
                "quonserver/logging/logger.h",
                "quonserver/service/bad.cpp:1: service may not include "
                "quonserver/reactor/reactor.h",
                "plugins/s.cpp:1: plugins may not include quonserver/state/module_state.h",
                "quonserver/time/back_off.h:1: time may not include <nlohmann/json.hpp>",
                "quonserver/settings/push_settings.h:2: settings may not include "
                "<nlohmann/json.hpp>",
                "quonserver/push/own_tls.cpp:1: push sets up a TLS client; only net may",
                "quonserver/service/own_tunnel.cpp:2: service writes a CONNECT tunnel; only net may",
                "tests/push/x_test.cpp:1: includes tests/service/helper.h of another test folder"]
    missing = [e for e in expected if not any(v.startswith(e) for v in found)]
    if missing or len(found) != len(expected):
        print("self-test failed; reported:", *found, "expected:", *expected, sep="\n  ")
        return 1
    print(f"self-test: all {len(expected)} planted violations reported, nothing else")
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = violations(argv[1])
    for v in found:
        print(v)
    if found:
        print(f"{len(found)} layering violation(s); the allowed uses are ALLOWED in {argv[0]}")
        return 1
    print(f"layering: {sum(1 for _ in sources(argv[1]))} files, no violations")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
