"""Prints each skipped test of JUnit reports (CTest's and pytest's) with the reason that the
test gave, so that no skip goes by without a word, then how many were skipped. A skip whose
reason begins with "promise unchecked: " (tests/unchecked_promise.h, tests/python/conftest.py)
leaves one of plova's promises unchecked on this machine (an overlay, a FIFO, a full pipe that
the test could not set up): those are listed again at the end, and with --fail-unchecked they
fail the command.
    python3 mk/print_skips.py [--fail-unchecked] REPORT.xml...
Reports that do not exist are passed over (a suite that did not run)."""

import os
import sys
import xml.etree.ElementTree as ElementTree

UNCHECKED = "promise unchecked: "


def ctest_reason(case):
    """CTest keeps the test's output: GoogleTest writes the reason on the line after the one
    that ends with "Skipped"."""
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.rstrip().endswith("Skipped"):
            return lines[i + 1].strip()
    return (case.find("skipped").get("message") or "").strip()


def pytest_reason(skipped):
    """pytest gives the reason as the message, or as "file:line: reason" in the text."""
    message = skipped.get("message") or ""
    return message.strip() or (skipped.text or "").split(": ", 1)[-1].strip()


def skips(path):
    """(test, reason) for each skipped test of the report at `path`."""
    found = []
    for case in ElementTree.parse(path).iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        if case.get("classname", "") != case.get("name", ""):  # pytest: module and function
            found.append((f"{case.get('classname')}::{case.get('name')}",
                          pytest_reason(skipped)))
        else:
            found.append((case.get("name"), ctest_reason(case)))
    return found


def main(argv):
    fail = "--fail-unchecked" in argv
    reports = [a for a in argv if a != "--fail-unchecked" and os.path.exists(a)]
    several = len(reports) > 1
    total, unchecked = 0, []
    for report in reports:
        where = f" ({os.path.dirname(report) or '.'})" if several else ""
        for test, reason in skips(report):
            total += 1
            print(f"skipped: {test}{where}: {reason}")
            if reason.startswith(UNCHECKED):
                unchecked.append(f"{test}{where}: {reason[len(UNCHECKED):]}")
    if not several:
        return 0
    print(f"skipped {total} tests in all, {len(unchecked)} of them leaving a promise unchecked "
          f"here{':' if unchecked else ''}")
    for line in unchecked:
        print(f"  UNCHECKED: {line}")
    return 1 if fail and unchecked else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
