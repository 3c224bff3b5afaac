#!/usr/bin/env python3
"""Writes the C blocks of a Markdown file, in order, as one C file. Each block starts with
a #line directive, so the compiler names the guide's own lines."""
import sys

source, target = sys.argv[1], sys.argv[2]
out, inside = [], False
with open(source, encoding="utf-8") as guide:
    for number, line in enumerate(guide, start=1):
        if not inside and line.rstrip() == "```c":
            inside = True
            out.append(f'#line {number + 1} "{source}"\n')
        elif inside and line.rstrip() == "```":
            inside = False
        elif inside:
            out.append(line)
if inside or not out:
    sys.exit(f"{source}: no C blocks, or one without its end")
with open(target, "w", encoding="utf-8") as program:
    program.writelines(out)
