#!/usr/bin/env python3
"""Turns the user manual (docs/*.md, in the order docs/manual.txt lists them) into the documentation corpus
that tvx-agent serves: index.json, one Markdown body per section under sections/, and structured.json with
the error codes, the tvx-cli commands and their flags, and the C interface's functions, taken from the
manual's own tables so that the text and the lookups agree.

Layout: "#" opens a chapter, "##" a section, "###" a subsection; deeper headings stay in their parent.
Section ids are 1, 1.1, 1.1.1 in manual order. Every link to a heading must name an existing one.
A fault of the manual is reported as "<file>:<line>: <what>" and nothing is written.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile

SCHEMA_VERSION = 1
SOURCE = "docs"
ROLES = ("commands", "api")
SECTION_LEVELS = 3

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
INLINE_CODE = re.compile(r"(`+)(.+?)\1")
LINK = re.compile(r"(!?)\[([^\]]*)\]\(\s*([^)\s]*)(?:\s+\"[^\"]*\")?\s*\)")
DELIMITER_ROW = re.compile(r"^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$")
COMMAND_WORD = re.compile(r"^[a-z][a-z0-9-]*$")
URL_SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


class Faults:
    """The manual's faults, each with its place, reported together."""

    def __init__(self):
        self.lines = []

    def add(self, place, message):
        self.lines.append("%s: %s" % (place, message))


class Chapter:
    def __init__(self, name, path, role, place):
        self.name = name
        self.path = path
        self.role = role
        self.place = place
        self.anchors = {}  # anchor -> section
        self.sections = []


class Section:
    def __init__(self, chapter, line, level, title, label, number):
        self.chapter = chapter
        self.line = line
        self.level = level
        self.title = title
        self.label = label
        self.id = ".".join(str(n) for n in number)
        self.path = []
        self.lines = []
        self.links = []  # (line, target)
        self.xrefs = []

    def place(self, line=None):
        return "%s:%d" % (self.chapter.path, self.line if line is None else line)


def without_inline_code(text):
    return INLINE_CODE.sub(lambda match: " " * len(match.group(0)), text)


def plain_text(text):
    """A heading as it reads: links become their text, code marks and emphasis go."""
    text = LINK.sub(lambda match: match.group(2), text)
    return re.sub(r"[`*]", "", text).strip()


def slug(title):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, blanks to hyphens."""
    lowered = title.strip().lower()
    kept = "".join(c for c in lowered if c.isalnum() or c in "-_ ")
    return kept.replace(" ", "-")


def split_cells(row):
    """The cells of a table row: split at pipes outside code spans, escaped pipes kept."""
    text = row.strip()
    if text.startswith("|"):
        text = text[1:]
    if text.endswith("|") and not text.endswith("\\|"):
        text = text[:-1]
    cells = []
    current = ""
    in_code = False
    index = 0
    while index < len(text):
        c = text[index]
        if c == "\\" and index + 1 < len(text) and text[index + 1] == "|":
            current += "|"
            index += 2
            continue
        if c == "`":
            in_code = not in_code
        if c == "|" and not in_code:
            cells.append(current.strip())
            current = ""
        else:
            current += c
        index += 1
    cells.append(current.strip())
    return cells


def marked_code(lines):
    """Each (number, text) with whether it belongs to a fenced code block, its fences included."""
    in_fence = None
    for number, text in lines:
        fence = FENCE.match(text)
        if fence:
            marker = fence.group(1)
            if in_fence is None:
                in_fence = marker
            elif marker[0] == in_fence[0] and len(marker) >= len(in_fence):
                in_fence = None
        yield number, text, bool(fence) or in_fence is not None


def tables_of(section):
    """The tables of a section's body: (line of the header, header cells, rows of cells, heading above)."""
    tables = []
    lines = list(marked_code(section.lines))
    last_heading = None
    index = 0
    while index < len(lines):
        line_number, text, in_code = lines[index]
        if not in_code:
            heading = HEADING.match(text)
            if heading and index > 0:
                last_heading = plain_text(heading.group(2) or "")
            if (text.lstrip().startswith("|") and index + 1 < len(lines)
                    and DELIMITER_ROW.match(lines[index + 1][1])):
                header = split_cells(text)
                rows = []
                index += 2
                while index < len(lines) and lines[index][1].lstrip().startswith("|"):
                    rows.append((lines[index][0], split_cells(lines[index][1])))
                    index += 1
                tables.append((line_number, header, rows, last_heading))
                continue
        index += 1
    return tables


def read_manual_list(docs, faults):
    listing = os.path.join(docs, "manual.txt")
    chapters = []
    try:
        with open(listing, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        faults.add(listing, "cannot be read (%s)" % error)
        return chapters
    seen = set()
    for number, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        place = "%s:%d" % (listing, number)
        name = words[0]
        role = words[1] if len(words) > 1 else None
        if len(words) > 2 or (role is not None and role not in ROLES):
            faults.add(place, "expected a chapter file and at most one of %s" % ", ".join(ROLES))
            continue
        if "/" in name or not name.endswith(".md"):
            faults.add(place, "'%s' is not a Markdown file of this directory" % name)
            continue
        if name in seen:
            faults.add(place, "'%s' is listed twice" % name)
            continue
        seen.add(name)
        chapters.append(Chapter(name, os.path.join(docs, name), role, place))
    if not chapters and not faults.lines:
        faults.add(listing, "lists no chapter file")
    return chapters


def parse_chapter(chapter, counters, sections, faults):
    """Reads one chapter file into sections; counters carry the numbering across files."""
    try:
        with open(chapter.path, "rb") as file:
            data = file.read()
        text = data.decode("utf-8")
    except OSError as error:
        faults.add(chapter.place, "cannot read '%s' (%s)" % (chapter.name, error.strerror))
        return b""
    except UnicodeDecodeError as error:
        faults.add(chapter.path, "is not UTF-8 text (%s)" % error.reason)
        return data

    anchor_counts = {}
    current = None
    titles = [None] * SECTION_LEVELS
    for number, line, in_code in marked_code(enumerate(text.splitlines(), 1)):
        heading = None if in_code else HEADING.match(line)
        place = "%s:%d" % (chapter.path, number)
        if heading:
            level = len(heading.group(1))
            title = plain_text(heading.group(2) or "")
            if not title:
                faults.add(place, "a heading without a title")
                continue
            anchor = slug(title)
            count = anchor_counts.get(anchor, 0)
            anchor_counts[anchor] = count + 1
            if count:
                anchor = "%s-%d" % (anchor, count)
            if level <= SECTION_LEVELS:
                if level > 1 and counters[level - 2] == 0:
                    faults.add(place, "a level-%d heading outside a level-%d one" % (level, level - 1))
                    continue
                counters[level - 1] += 1
                for deeper in range(level, SECTION_LEVELS):
                    counters[deeper] = 0
                current = Section(chapter, number, level, title, anchor, counters[:level])
                titles[level - 1] = title
                current.path = titles[:level - 1]
                chapter.sections.append(current)
                sections.append(current)
            elif current is None:
                faults.add(place, "a heading before the chapter's first heading")
                continue
            chapter.anchors[anchor] = current
        elif current is None:
            if line.strip():
                faults.add(place, "text before the chapter's first heading")
            continue
        current.lines.append((number, line))
        if not in_code:
            for match in LINK.finditer(without_inline_code(line)):
                if not match.group(1):
                    current.links.append((number, match.group(3)))
    if not chapter.sections and not faults.lines:
        faults.add(chapter.path, "holds no heading")
    elif chapter.sections and chapter.sections[0].level != 1:
        faults.add(chapter.sections[0].place(), "a chapter file must begin with a level-1 heading")
    return data


def resolve_links(chapters, faults):
    by_name = {chapter.name: chapter for chapter in chapters}
    for chapter in chapters:
        for section in chapter.sections:
            for line, target in section.links:
                place = section.place(line)
                if not target:
                    faults.add(place, "a link without a target")
                    continue
                if URL_SCHEME.match(target):
                    continue
                file_part, _, anchor = target.partition("#")
                if file_part.startswith("./"):
                    file_part = file_part[2:]
                linked = by_name.get(file_part) if file_part else chapter
                if linked is None:
                    faults.add(place, "a link to '%s', which is no chapter of the manual" % target)
                    continue
                found = linked.anchors.get(anchor) if anchor else (linked.sections[0] if linked.sections else None)
                if found is None:
                    faults.add(place, "a link to a missing heading '%s'" % target)
                    continue
                if found is not section and found.id not in section.xrefs:
                    section.xrefs.append(found.id)


def body_text(section):
    lines = [text for _, text in section.lines]
    while lines and not lines[-1].strip():
        lines.pop()
    return "\n".join(lines) + "\n"


def command_entries(chapters, faults):
    entries = []
    for chapter in chapters:
        if chapter.role != "commands":
            continue
        for section in chapter.sections:
            if section.level != 2 or not COMMAND_WORD.match(section.title):
                continue
            options = [table for table in tables_of(section) if table[3] == "Options"]
            if not options:
                faults.add(section.place(), "the command section '%s' has no Options table (a '#### Options' "
                           "heading followed by a table whose first column names the flags)" % section.title)
                continue
            flags = []
            for line, cells in options[0][2]:
                for flag in cells[0].replace("`", "").split(","):
                    flag = flag.strip()
                    if not flag.startswith("-"):
                        faults.add(section.place(line), "the Options table of '%s' names '%s', which is no "
                                   "option flag" % (section.title, flag))
                    else:
                        flags.append(flag)
            entries.append({"command": section.title, "flags": flags, "section": section.id})
    if not any(chapter.role == "commands" for chapter in chapters):
        faults.add(chapters[0].place, "manual.txt marks no chapter as 'commands'")
    return entries


def first_column_table(section, header):
    for line, cells, rows, _ in tables_of(section):
        if [cell.lower() for cell in cells] == [name.lower() for name in header]:
            return line, rows
    return None


def keyed_rows(section, header, noun, seen, faults, key_of=lambda key: key):
    """The (key, text) rows of the section's two-column table with that header; None without one. The key
    loses its code marks; a row without both cells, or with a key in `seen`, is a fault."""
    table = first_column_table(section, header)
    if table is None:
        return None
    rows = []
    for line, cells in table[1]:
        key = key_of(cells[0].replace("`", "").strip())
        text = cells[1].strip() if len(cells) > 1 else ""
        if not key or not text:
            faults.add(section.place(line), "a row of the '%s' table needs both cells" % " | ".join(header))
        elif key in seen:
            faults.add(section.place(line), "the %s %s is listed twice" % (noun, key))
        else:
            seen.add(key)
            rows.append((key, text))
    return rows


def error_codes(sections, faults):
    codes = {}
    marked = [section for section in sections if section.title.lower() == "error codes"]
    if not marked:
        faults.add(sections[0].chapter.path if sections else "docs", "no section is titled 'Error codes'")
        return codes
    section = marked[0]
    for other in marked[1:]:
        faults.add(other.place(), "a second section is titled 'Error codes'; lookups read only the first")
    # lookup_error_code points at the first section whose id or title holds the words.
    first = next(s for s in sections if "error codes" in s.id.lower() or "error codes" in s.title.lower())
    if first is not section:
        faults.add(first.place(), "'%s' comes before the 'Error codes' section and holds its words, so "
                   "lookups would point here" % first.title)
    rows = keyed_rows(section, ["Code", "Meaning"], "error code", set(), faults)
    if rows is None:
        faults.add(section.place(), "the 'Error codes' section has no 'Code | Meaning' table")
        return codes
    codes.update(rows)
    return codes


def api_functions(chapters, faults):
    functions = []
    names = set()
    for chapter in chapters:
        if chapter.role != "api":
            continue
        listed = len(functions)
        for section in chapter.sections:
            rows = keyed_rows(section, ["Function", "Summary"], "function", names, faults,
                              lambda name: name[:-2] if name.endswith("()") else name)
            for name, summary in rows or []:
                functions.append({"name": name, "summary": summary, "section": section.id})
        if len(functions) == listed:
            faults.add(chapter.place, "'%s' holds no 'Function | Summary' table" % chapter.name)
    if not any(chapter.role == "api" for chapter in chapters):
        faults.add(chapters[0].place, "manual.txt marks no chapter as 'api'")
    return functions


def json_text(value):
    return json.dumps(value, ensure_ascii=False, indent=1) + "\n"


def build(docs, faults):
    chapters = read_manual_list(docs, faults)
    counters = [0] * SECTION_LEVELS
    sections = []
    digest = hashlib.sha256()
    for chapter in chapters:
        digest.update(parse_chapter(chapter, counters, sections, faults))
    if faults.lines:
        return None
    resolve_links(chapters, faults)
    structured = {
        "error_codes": error_codes(sections, faults),
        "commands": command_entries(chapters, faults),
        "api_functions": api_functions(chapters, faults),
    }
    if faults.lines:
        return None
    index = {
        "schema_version": SCHEMA_VERSION,
        "source": SOURCE,
        "source_hash": digest.hexdigest(),
        "sections": [{"id": s.id, "title": s.title, "label": s.label, "level": s.level, "path": s.path,
                      "xrefs": s.xrefs} for s in sections],
    }
    files = {"index.json": json_text(index), "structured.json": json_text(structured)}
    for section in sections:
        files["sections/%s.md" % section.id] = body_text(section)
    return files


def replace_corpus(output, files):
    """Writes the corpus beside the output and puts it in place whole, so no stale section file stays."""
    output = os.path.abspath(output)
    if os.path.lexists(output):
        if not os.path.isdir(output) or os.path.islink(output):
            raise SystemExit("regen: '%s' is not a corpus directory; nothing was written" % output)
        if os.listdir(output) and not os.path.exists(os.path.join(output, "index.json")):
            raise SystemExit("regen: '%s' holds other files than a corpus; nothing was written" % output)
    parent = os.path.dirname(output)
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(prefix=".corpus-", dir=parent)
    try:
        for relative, text in sorted(files.items()):
            path = os.path.join(staging, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="\n") as file:
                file.write(text)
        os.chmod(staging, 0o755)
        if os.path.lexists(output):
            retired = staging + ".old"
            os.rename(output, retired)
            os.rename(staging, output)
            shutil.rmtree(retired)
        else:
            os.rename(staging, output)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise


def main(arguments):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(prog="doc/regen.sh", description="Makes tvx-agent's documentation corpus "
                                     "from the user manual.")
    parser.add_argument("--docs", default=os.path.join(os.path.dirname(here), "docs"),
                        help="the manual's directory, holding manual.txt (default: docs/ of this source tree)")
    parser.add_argument("output", help="the corpus directory to write (replaced whole)")
    options = parser.parse_args(arguments)
    faults = Faults()
    files = build(options.docs, faults)
    if files is None:
        for line in faults.lines:
            print(line, file=sys.stderr)
        print("regen: the manual has %d fault(s); no corpus was written" % len(faults.lines), file=sys.stderr)
        return 1
    replace_corpus(options.output, files)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
