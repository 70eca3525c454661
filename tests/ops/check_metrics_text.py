#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reads the relay's metrics text with Prometheus's own parsers and lists its series.

Runs the sample program, checks its text with `promtool check metrics` (Prometheus's parser
and linter) and reads it with python3-prometheus-client's text parser; writes one line per
family (name, type, help) and per sample (name, labels, value), sorted, and compares them with
the expected list. `--write` records the list instead. With `--rules`, every quonserver_ series
an alert rule's expression names must be among the samples of the text.
"""
import argparse
import re
import subprocess
import sys

from prometheus_client.parser import text_string_to_metric_families


def series(text):
    # The parser drops a counter's "_total" from the family's name: the declared names are
    # kept as written, since a dashboard's queries use them.
    lines = ["declared " + line[len("# TYPE "):] for line in text.splitlines()
             if line.startswith("# TYPE ")]
    for family in text_string_to_metric_families(text):
        lines.append(f"family {family.name} {family.type} {family.documentation!r}")
        for sample in family.samples:
            labels = ",".join(f"{k}={v!r}" for k, v in sorted(sample.labels.items()))
            lines.append(f"sample {sample.name}{{{labels}}} {sample.value!r}")
    return sorted(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("sample", help="the program that writes the metrics text")
    parser.add_argument("expected", help="the expected list of series")
    parser.add_argument("--promtool", default="promtool")
    parser.add_argument("--write", action="store_true")
    parser.add_argument("--rules", help="a Prometheus rules file whose series must exist")
    args = parser.parse_args()

    text = subprocess.run([args.sample], check=True, capture_output=True, text=True).stdout
    check = subprocess.run([args.promtool, "check", "metrics"], input=text, capture_output=True,
                           text=True)
    if check.returncode != 0:
        print(f"promtool check metrics failed ({check.returncode}):\n{check.stdout}{check.stderr}")
        return 1
    got = series(text)
    if args.rules:
        samples = {line.split()[1].split("{")[0] for line in got if line.startswith("sample ")}
        with open(args.rules) as f:
            named = set(re.findall(r"\bquonserver_[a-z_]+\b", f.read()))
        unknown = sorted(named - samples)
        if unknown:
            print(f"{args.rules} names series the relay does not export: {', '.join(unknown)}")
            return 1
    if args.write:
        with open(args.expected, "w") as f:
            f.write("\n".join(got) + "\n")
        return 0
    with open(args.expected) as f:
        expected = f.read().splitlines()
    if got != expected:
        missing = sorted(set(expected) - set(got))
        extra = sorted(set(got) - set(expected))
        print("the series differ from " + args.expected)
        for line in missing:
            print("- " + line)
        for line in extra:
            print("+ " + line)
        return 1
    print(f"{len(got)} lines as expected; promtool check metrics passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
