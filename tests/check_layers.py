#!/usr/bin/env python3
"""Fails when a file in src/ includes one from a folder that stands above its own,
or when files of one folder include each other both ways.

Every `#include "folder/file"` in src/ is checked against the layer order
below, which docs/DEVELOPING.md shows to people; the check also fails when
that document no longer states the same order. Inside a folder, a file and
its header are one unit, and the units include each other in one direction
only: no two of them, directly or through others of the folder, both ways.

Usage:
  tests/check_layers.py ROOT        check ROOT/src against the order and
                                    ROOT/docs/DEVELOPING.md
  tests/check_layers.py --self-test check the rule itself on a table of cases

Exit status 0 when every include keeps to the order; 1 with one line per
include that does not ("src/engine/a.h:3: #include "jobs/b.h": ..."), per
include that closes a circle inside a folder, or when the document states
another order; 2 on a usage error.
"""
import os
import re
import sys
import tempfile

# The layers, lowest first. A folder may include its own files and those
# of any folder of a lower rank; folders of one rank never include each
# other. Worker programs are apart: see WORKERS.
LAYERS = [
    ["base"],
    ["protocol"],
    ["cache"],
    ["engine"],
    ["fix", "report"],
    ["jobs"],
    ["app", "cli"],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}

# The worker programs, each linking its own parser, and the launcher
# that runs mkvtoolnix for a write in a sandbox of its own: they may
# include base, protocol and the sandbox, and nothing else includes them.
WORKERS = {"reader", "writer", "check", "launch"}
# The sandbox the worker programs enter: linked into them alone (it brings
# libseccomp), so it may include only base, and only workers include it.
SANDBOX = "sandbox"
# What the worker programs are built with besides base (the formats they
# speak, MP4 box headers), which the core uses too: it stands just above
# base, so it may include base alone, or a worker would pull in the engine.
PROTOCOL = "protocol"

# The front ends run the program's work through jobs: from below them
# they include only jobs, base and the types of what a scan found and a
# write is given (RECORD_TYPES), never the engine, the cache or a write
# themselves.
FRONT_ENDS = {"app", "cli"}
RECORD_TYPES = {"engine/metadata_record.h", "engine/scan_settings.h", "fix/file_identity.h", "fix/tag_values.h"}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".mm")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
DOCS = os.path.join("docs", "DEVELOPING.md")


def order_text():
    """The order as written in docs/DEVELOPING.md: "base < engine < ..."."""
    return " < ".join(", ".join(folders) for folders in LAYERS)


def broken_rule(source, target):
    """Why `source` (a path under src/) may not include `target` (the
    include's text); None when it may."""
    if target.startswith("../") or "/../" in target:
        return "names another folder by '..'; name it from src/ instead"
    if "/" not in target:
        return None  # a file of its own folder
    own, other = source.split("/")[0], target.split("/")[0]
    for folder in (own, other):
        if folder not in RANK and folder not in WORKERS and folder != SANDBOX:
            return "src/%s is in no layer; add it to tests/check_layers.py and %s" % (folder, DOCS)
    if own == other:
        return None
    if own == SANDBOX:
        if other == "base":
            return None
        return "src/sandbox is linked into the worker programs alone, so it may include only base/"
    if other == SANDBOX:
        if own in WORKERS:
            return None
        return "src/sandbox is for the worker programs alone; the rest of the program never links it"
    if other in WORKERS:
        return "src/%s belongs to a worker program; nothing else includes it" % other
    if own in WORKERS:
        if other in ("base", PROTOCOL):
            return None
        return "a worker program may include only base/, %s/ and sandbox/" % PROTOCOL
    if own == PROTOCOL and other != "base":
        return "the worker programs are built with src/%s, so it may include only base/" % PROTOCOL
    if RANK[other] == RANK[own]:
        return "%s and %s are of one rank and never include each other (%s)" % (own, other, order_text())
    if RANK[other] > RANK[own]:
        return "%s stands above %s (%s)" % (other, own, order_text())
    if own in FRONT_ENDS and other not in ("jobs", "base") and target not in RECORD_TYPES:
        return "a front end runs its work through jobs: src/%s may include only jobs/, base/ and %s" % (
            own, ", ".join(sorted(RECORD_TYPES)))
    return None


def unit_of(path):
    """The unit of a file under src/: its path without the extension, so
    that "engine/a.h" and "engine/a.cpp" are one ("engine/a")."""
    return os.path.splitext(path)[0]


def own_folder_file(source, target):
    """The file under src/ that `source` includes as `target` when it is of
    the same folder; None otherwise."""
    if "/" not in target:
        folder = os.path.dirname(source)
        return folder + "/" + target if folder else None
    if target.split("/")[0] == source.split("/")[0] and "/" in source:
        return target
    return None


def circular_includes(includes):
    """The includes, of (source, line, target) under src/, that run between
    two units of one folder that also reach each other the other way
    (directly or through other units of the folder), each with the unit
    it comes back from."""
    graph = {}
    edges = []
    for source, number, target in includes:
        included = own_folder_file(source, target)
        if included is None or unit_of(included) == unit_of(source):
            continue
        graph.setdefault(unit_of(source), set()).add(unit_of(included))
        edges.append((source, number, target, unit_of(source), unit_of(included)))

    def reaches(start, goal):
        seen, todo = {start}, [start]
        while todo:
            unit = todo.pop()
            if unit == goal:
                return True
            for other in graph.get(unit, ()):
                if other not in seen:
                    seen.add(other)
                    todo.append(other)
        return False

    return [(source, number, target, back)
            for source, number, target, own, back in edges if reaches(back, own)]


def source_files(src):
    for folder, subfolders, names in os.walk(src):
        subfolders.sort()
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def check_tree(root):
    """The lines to print for every include under root/src that breaks the
    order, and for a document that states another one."""
    src = os.path.join(root, "src")
    problems = []
    includes = []
    files = list(source_files(src))
    if not files:
        return ["%s: no source files found" % src]
    for path in files:
        source = os.path.relpath(path, src).replace(os.sep, "/")
        with open(path, encoding="utf-8", errors="surrogateescape") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                includes.append((source, number, match.group(1)))
                reason = broken_rule(source, match.group(1))
                if reason:
                    problems.append('src/%s:%d: #include "%s": %s' % (source, number, match.group(1), reason))
    for source, number, target, back in circular_includes(includes):
        problems.append('src/%s:%d: #include "%s": %s includes %s too (directly or through others of its '
                        'folder); inside a folder, files include each other one way only: move what both '
                        'need into a header of its own' % (source, number, target, back, unit_of(source)))
    docs = os.path.join(root, DOCS)
    try:
        with open(docs, encoding="utf-8") as text:
            stated = order_text() in text.read()
    except OSError as failure:
        problems.append("%s: cannot be read (%s)" % (DOCS, failure.strerror))
    else:
        if not stated:
            problems.append('%s: does not state the order "%s"' % (DOCS, order_text()))
    return problems


def self_test():
    """Checks broken_rule on a table of cases and check_tree on a small
    tree; prints what differs. Returns the exit status."""
    # (including file, included text, a word of the reason or None)
    cases = [
        ("engine/media_scan.cpp", "engine/reader_pool.h", None),
        ("engine/media_scan.h", "base/cancel_token.h", None),
        ("report/csv_report.h", "engine/media_scan.h", None),
        ("app/main_window.h", "jobs/apply_job.h", None),
        ("app/table_model.h", "engine/metadata_record.h", None),
        ("cli/clipvane_scan.cpp", "engine/scan_settings.h", None),
        ("app/main_window.h", "fix/write_back.h", "runs its work through jobs"),
        ("app/main_window.cpp", "fix/side_files.h", "runs its work through jobs"),
        ("cli/clipvane_scan.cpp", "cache/read_cache.h", "runs its work through jobs"),
        ("cli/clipvane_scan.cpp", "engine/media_scan.h", "runs its work through jobs"),
        ("app/main_window.cpp", "protocol/reader_protocol.h", "runs its work through jobs"),
        ("app/main_window.cpp", "base/system_text.h", None),
        ("cli/clipvane_scan.cpp", "jobs/apply_edits.h", None),
        ("jobs/apply_edits.cpp", "report/csv_report.h", None),
        ("app/main_window.cpp", "main_window.h", None),
        ("base/system_text.h", "engine/media_scan.h", "stands above"),
        ("engine/reader_pool.h", "fix/write_back.h", "stands above"),
        ("report/csv_report.cpp", "jobs/apply_edits.h", "stands above"),
        ("jobs/apply_edits.cpp", "cli/options.h", "stands above"),
        ("fix/write_back.cpp", "report/csv_report.h", "one rank"),
        ("report/csv_report.cpp", "fix/write_back.h", "one rank"),
        ("app/main_window.cpp", "cli/options.h", "one rank"),
        ("reader/clipvane_reader.cpp", "protocol/reader_protocol.h", None),
        ("writer/clipvane_writer.cpp", "protocol/mp4_box.h", None),
        ("check/clipvane_check.cpp", "protocol/writer_protocol.h", None),
        ("reader/clipvane_reader.cpp", "engine/metadata_record.h", "worker program may include only"),
        ("writer/clipvane_writer.cpp", "base/unique_fd.h", None),
        ("writer/clipvane_writer.cpp", "writer/seek_index.h", None),
        ("check/clipvane_check.cpp", "engine/media_scan.h", "worker program may include only"),
        ("writer/clipvane_writer.cpp", "fix/write_back.h", "worker program may include only"),
        ("reader/clipvane_reader.cpp", "writer/fd_stream.h", "belongs to a worker program"),
        ("fix/write_back.cpp", "check/mp4_structure.h", "belongs to a worker program"),
        ("protocol/reader_protocol.cpp", "protocol/reader_protocol.h", None),
        ("protocol/reader_protocol.h", "base/unique_fd.h", None),
        ("engine/reader_pool.cpp", "protocol/reader_protocol.h", None),
        ("fix/write_back.cpp", "protocol/field_dump.h", None),
        ("protocol/reader_protocol.h", "engine/metadata_record.h", "built with"),
        ("protocol/field_dump.cpp", "cache/read_cache.h", "built with"),
        ("protocol/mp4_box.cpp", "sandbox/sandbox.h", "worker programs alone"),
        ("reader/clipvane_reader.cpp", "sandbox/sandbox.h", None),
        ("check/clipvane_check.cpp", "sandbox/sandbox.h", None),
        ("sandbox/sandbox.cpp", "base/sandbox_status.h", None),
        ("sandbox/sandbox.cpp", "protocol/reader_protocol.h", "only base"),
        ("engine/reader_pool.cpp", "sandbox/sandbox.h", "worker programs alone"),
        ("app/branding.cpp", "sandbox/sandbox.h", "worker programs alone"),
        ("media/old.cpp", "base/system_text.h", "in no layer"),
        ("engine/media_scan.cpp", "gadgets/x.h", "in no layer"),
        ("engine/media_scan.cpp", "../app/main_window.h", "'..'"),
    ]
    failures = []
    for source, target, expected in cases:
        reason = broken_rule(source, target)
        if (reason is None) != (expected is None) or (expected and expected not in reason):
            failures.append('%s includes "%s": expected %s, got %s' % (source, target, expected, reason))

    with tempfile.TemporaryDirectory() as root:
        files = {
            "src/base/a.h": '#pragma once\n#include <string>\n',
            "src/engine/b.h": '#include "base/a.h"\n#include "engine/c.h"\n',
            "src/engine/c.h": '#include "base/a.h"\n  #  include "app/w.h"\n// #include "app/w.h"\n',
            "src/app/w.h": '#include "engine/metadata_record.h"\n#include "jobs/j.h"\n',
            "docs/DEVELOPING.md": "Layers, lowest first: %s.\n" % order_text(),
        }
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as out:
                out.write(text)
        got = [line.split(": ")[0] for line in check_tree(root)]
        if got != ["src/engine/c.h:2"]:
            failures.append("tree: expected src/engine/c.h:2 alone, got %s" % check_tree(root))
        with open(os.path.join(root, "docs/DEVELOPING.md"), "w", encoding="utf-8") as out:
            out.write("Layers: base < engine < app.\n")
        if not any(line.startswith(DOCS + ": does not state") for line in check_tree(root)):
            failures.append("tree: a document with another order was not noticed")

    # Circles inside a folder: a header and its .cpp are one unit; x, y
    # and z go round through three files; w only looks on, and v names
    # a file of its own folder without the folder.
    includes = [
        ("engine/x.h", 3, "engine/y.h"),
        ("engine/y.cpp", 4, "engine/z.h"),
        ("engine/z.h", 5, "engine/x.h"),
        ("engine/x.cpp", 1, "engine/x.h"),
        ("engine/w.cpp", 2, "engine/x.h"),
        ("engine/v.cpp", 2, "w.h"),
        ("fix/a.cpp", 2, "engine/w.h"),
        ("engine/w.h", 2, "fix/a.h"),
    ]
    got = sorted((source, number) for source, number, _, _ in circular_includes(includes))
    if got != [("engine/x.h", 3), ("engine/y.cpp", 4), ("engine/z.h", 5)]:
        failures.append("circles: expected engine/x.h:3, engine/y.cpp:4 and engine/z.h:5, got %s" % got)

    for failure in failures:
        print("self-test: " + failure)
    print("self-test: %d of %d cases as expected" % (len(cases) + 3 - len(failures), len(cases) + 3))
    return 1 if failures else 0


def main(arguments):
    if arguments == ["--self-test"]:
        return self_test()
    if len(arguments) != 1 or arguments[0].startswith("-"):
        print("usage: tests/check_layers.py ROOT | --self-test", file=sys.stderr)
        return 2
    problems = check_tree(arguments[0])
    for problem in problems:
        print(problem)
    if problems:
        print("%d problem(s); the layers, lowest first: %s" % (len(problems), order_text()))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
