"""Every relative link of the README, ARCHITECTURE.md and the pages in docs/ leads somewhere: the
file it names exists, and its #anchor is the slug of a heading there, as GitHub makes them."""

import re
import sys
import unicodedata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", ROOT / "ARCHITECTURE.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^ *(```|~~~)")
INLINE_CODE = re.compile(r"(`+)(?:(?!\1).)+?\1", re.DOTALL)
# [text](target) and ![alt](target); the text may run over lines, the target may not.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^()\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")


def prose(text):
    """The text outside fenced code blocks, with inline code blanked: neither holds links."""
    kept, fenced = [], None
    for line in text.split("\n"):
        match = FENCE.match(line)
        if fenced is None and match:
            fenced = match.group(1)
        elif fenced is not None and line.strip().startswith(fenced):
            fenced = None
        elif fenced is None:
            kept.append(line)
        else:
            kept.append("")
    return INLINE_CODE.sub(lambda m: " " * len(m.group(0)), "\n".join(kept))


def slug(heading):
    """GitHub's anchor for a heading: markup and punctuation gone, lower case, spaces to '-'."""
    text = re.sub(r"`([^`]*)`", r"\1", heading.strip())
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.lower()
    kept = "".join(c for c in text
                   if c in " -_" or unicodedata.category(c)[0] in "LN")
    return kept.replace(" ", "-")


def anchors(path):
    """The anchors of a page's headings; a repeated heading's get -1, -2, ... as on GitHub."""
    seen, result = {}, set()
    for line in prose(path.read_text(encoding="utf-8")).split("\n"):
        match = re.match(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not match:
            continue
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def broken_links(path):
    """Each relative link of `path` that leads nowhere, with the reason."""
    broken = []
    for target in LINK.findall(prose(path.read_text(encoding="utf-8"))):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.IGNORECASE):
            continue  # https:, mailto: and the like: not checked offline
        name, _, anchor = target.partition("#")
        dest = (path.parent / name).resolve() if name else path
        if not dest.exists():
            broken.append(f"{target}: no file {dest.relative_to(ROOT)}")
        elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
            broken.append(f"{target}: no heading #{anchor} in {dest.relative_to(ROOT)}")
    return broken


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_leads_somewhere(page):
    broken = broken_links(page)
    assert not broken, "\n".join(broken)


@pytest.mark.parametrize("heading, anchor", [
    ("Troubleshooting", "troubleshooting"),
    ("Supported formats and limits", "supported-formats-and-limits"),
    ("Keys beyond ±24", "keys-beyond-24"),
    ("What is refused, and why", "what-is-refused-and-why"),
    ("In music programs (LV2)", "in-music-programs-lv2"),
    ("As a library (C++)", "as-a-library-c"),
    ("`plova-batch` on a cluster", "plova-batch-on-a-cluster"),
    ("The command's exit status: 0/1", "the-commands-exit-status-01"),
    ("Ünïcode façade", "ünïcode-façade"),
])
def test_anchors_are_githubs(heading, anchor):
    assert slug(heading) == anchor


def test_broken_links_are_found(tmp_path, monkeypatch):
    """A fixture page with one good link of each kind and one broken of each kind; links in
    code are not links."""
    tmp_path = tmp_path.resolve()
    monkeypatch.setattr(sys.modules[__name__], "ROOT", tmp_path)
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "other.md").write_text(
        "# Other page\n\n## A part\n\n## A part\n\n## A part\n")
    page = tmp_path / "README.md"
    page.write_text(
        "# Top\n\n## Repeated\n\n## Repeated\n\n"
        "[ok](docs/other.md) [ok](docs/other.md#a-part-1) [ok](docs/other.md#a-part-2)"
        " [ok](#repeated-1) [ok](#top)\n"
        "[over\ntwo lines](docs/other.md#other-page) [web](https://example.org/x#y)\n"
        "`[code](nowhere.md)`\n```\n[fenced](nowhere.md)\n# not a heading\n```\n"
        "[bad](docs/gone.md) [bad](docs/other.md#a-part-3) [bad](#repeated-2)"
        " ![bad](docs/gone.png) [bad](#not-a-heading)"
        " [bad over\ntwo lines](docs/other.md#nowhere)\n")
    assert broken_links(page) == [
        "docs/gone.md: no file docs/gone.md",
        "docs/other.md#a-part-3: no heading #a-part-3 in docs/other.md",
        "#repeated-2: no heading #repeated-2 in README.md",
        "docs/gone.png: no file docs/gone.png",
        "#not-a-heading: no heading #not-a-heading in README.md",
        "docs/other.md#nowhere: no heading #nowhere in docs/other.md",
    ]
