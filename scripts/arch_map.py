#!/usr/bin/env python3
"""Writes the file map of docs/ARCHITECTURE.md from the leading comments of the sources.

The map sits between two marker comments of the document. For every component (in the order of
src/CMakeLists.txt, lowest first) it lists the component's files, one line per concept: x.hpp,
x.cpp and x_test.cpp share a line, described by the first sentence of the header's leading
comment, else of the .cpp's, else of the test's. Every file under src/ is named, so a file that
has no leading comment to describe it is an error.

  scripts/arch_map.py           rewrite the map in place
  scripts/arch_map.py --check   exit 1, showing the difference, when the committed map is stale
"""
import argparse
import difflib
import os
import re
import sys

BEGIN = "<!-- map:begin (written by scripts/arch_map.py; do not edit by hand) -->"
END = "<!-- map:end -->"

# Files described by a '#' comment; every other text file by a '//' comment.
HASH_COMMENTED = ("CMakeLists.txt", ".cmake", ".sh", ".py")


def leading_comment(path):
    """The lines of the file's first comment block, without the comment markers."""
    hash_style = path.endswith(HASH_COMMENTED)
    marker = "#" if hash_style else "//"
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            s = line.strip()
            if not out and (s == "" or s.startswith("#pragma") or s.startswith("#!")):
                continue
            if s.startswith(marker):
                out.append(s[len(marker):].lstrip(marker[0]).strip())
                continue
            break
    return [line for line in out if line]


# A sentence ends at '.', '!' or '?' before white space or the end, but not in an abbreviation.
SENTENCE_END = re.compile(r"(?<!\be\.g)(?<!\bi\.e)(?<!\betc)(?<!\bvs)[.!?](?=\s|$)")


# A first sentence longer than this is cut at its first colon or semicolon outside parentheses.
LONG = 160


def first_sentence(lines):
    text = " ".join(lines)
    m = SENTENCE_END.search(text)
    text = text[: m.end()] if m else text
    if len(text) > LONG:
        depth = 0
        for i, c in enumerate(text):
            depth += {"(": 1, ")": -1}.get(c, 0)
            if i >= 20 and depth == 0 and c in ":;" and text[i + 1 : i + 2] == " ":
                return text[:i] + "."
    return text


def group_key(name):
    """x.hpp, x.cpp and x_test.cpp share the key x; any other file is a group of its own."""
    m = re.fullmatch(r"(.+?)(_test)?\.(hpp|cpp)", name)
    return m.group(1) if m else name


def group_rank(name):
    if name.endswith(".hpp"):
        return 0
    if name.endswith("_test.cpp"):
        return 2
    if name.endswith(".cpp"):
        return 1
    return 3


def components(src):
    """Component directories in the order of src/CMakeLists.txt, then any others by name."""
    listed = []
    with open(os.path.join(src, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"set\(QB_COMPONENTS([^)]*)\)", f.read())
    if m:
        listed = [c for c in m.group(1).split() if os.path.isdir(os.path.join(src, c))]
    others = sorted(
        d
        for d in os.listdir(src)
        if os.path.isdir(os.path.join(src, d)) and d not in listed and not d.startswith(".")
    )
    return listed + others


def files_under(directory):
    out = []
    for root, dirs, names in os.walk(directory):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
        for n in names:
            if not n.startswith("."):
                out.append(os.path.join(root, n))
    return out


def describe_dir(src, directory, missing):
    """Lines of the map for the files of one directory tree, grouped and described."""
    groups = {}
    for path in files_under(directory):
        rel = os.path.relpath(path, directory)
        sub, name = os.path.split(rel)
        groups.setdefault((sub, group_key(name)), []).append(path)
    lines = []
    for (sub, _), paths in sorted(groups.items()):
        paths.sort(key=lambda p: (group_rank(os.path.basename(p)), p))
        text = ""
        for p in paths:
            comment = leading_comment(p)
            if comment:
                text = first_sentence(comment)
                break
        if not text and os.path.basename(paths[0]) == "CMakeLists.txt":
            text = "The build of the component: its library and its test binary."
        if not text:
            missing.extend(os.path.relpath(p, os.path.dirname(src)) for p in paths)
            text = "(no leading comment)"
        names = " ".join(
            "`" + os.path.join(sub, os.path.basename(p)) + "`" for p in paths
        )
        lines.append(f"- {names}: {text}")
    return lines


def render(root):
    src = os.path.join(root, "src")
    missing = []
    out = [
        BEGIN,
        "",
        "## Map of the files",
        "",
        "Every file under `src/`, by component, lowest first; a header, its source and its test",
        "share a line, described by the first sentence of their leading comment.",
        "",
    ]
    top = [p for p in sorted(os.listdir(src)) if os.path.isfile(os.path.join(src, p))]
    if top:
        out.append("### src")
        out.append("")
        for name in top:
            comment = leading_comment(os.path.join(src, name))
            if not comment:
                missing.append(os.path.join("src", name))
            out.append(f"- `{name}`: {first_sentence(comment) or '(no leading comment)'}")
        out.append("")
    for comp in components(src):
        out.append(f"### {comp}")
        out.append("")
        out.extend(describe_dir(src, os.path.join(src, comp), missing))
        out.append("")
    out.append(END)
    return "\n".join(out), missing


def splice(doc, block):
    start = doc.find(BEGIN)
    end = doc.find(END)
    if start < 0 or end < start:
        return None
    return doc[:start] + block + doc[end + len(END):]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", default=os.path.dirname(here), help="the repository root")
    ap.add_argument("--check", action="store_true", help="fail when the committed map is stale")
    args = ap.parse_args()

    doc_path = os.path.join(args.root, "docs", "ARCHITECTURE.md")
    with open(doc_path, encoding="utf-8") as f:
        doc = f.read()
    block, missing = render(args.root)
    new_doc = splice(doc, block)
    if new_doc is None:
        print(f"{doc_path}: the map's marker comments are missing", file=sys.stderr)
        return 1
    status = 0
    if missing:
        print("files without a leading comment to describe them:", file=sys.stderr)
        for m in missing:
            print("  " + m, file=sys.stderr)
        status = 1
    if args.check:
        if new_doc != doc:
            sys.stderr.writelines(
                difflib.unified_diff(
                    doc.splitlines(keepends=True),
                    new_doc.splitlines(keepends=True),
                    "docs/ARCHITECTURE.md (committed)",
                    "docs/ARCHITECTURE.md (from the sources)",
                )
            )
            print(
                "the map of docs/ARCHITECTURE.md is stale: run scripts/arch_map.py",
                file=sys.stderr,
            )
            status = 1
        return status
    if new_doc != doc:
        with open(doc_path, "w", encoding="utf-8") as f:
            f.write(new_doc)
    return status


if __name__ == "__main__":
    sys.exit(main())
