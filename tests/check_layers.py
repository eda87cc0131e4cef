#!/usr/bin/env python3
"""The module's sources stack in layers: each folder of src/ includes only
its own files and the folders below it, and no file includes itself back
through others. Prints every include that breaks this and exits 1.

    python3 tests/check_layers.py [SRC]
"""
import os
import re
import sys

# Bottom first (docs/architecture.md).
LAYERS = ["base", "requests", "report", "iptrack", "agent", "halt", "intercept", "rasp", "module"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([a-z_]+\.h)"', re.M)


def includes(src):
    graph = {}
    for folder in sorted(os.listdir(src)):
        for name in sorted(os.listdir(os.path.join(src, folder))):
            path = f"{folder}/{name}"
            with open(os.path.join(src, path)) as f:
                graph[path] = [f"{d}/{h}" for d, h in INCLUDE.findall(f.read())]
    return graph


def cycles(graph):
    """The include cycles among headers and their sources, each once."""
    # A source and its header are one node: what the header promises, the
    # source keeps.
    node = lambda p: p.rsplit(".", 1)[0]
    edges = {}
    for path, targets in graph.items():
        edges.setdefault(node(path), set()).update(node(t) for t in targets if node(t) != node(path))
    found, state, stack = [], {}, []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(edges.get(n, ())):
            if state.get(m) == 1:
                found.append(stack[stack.index(m):] + [m])
            elif m not in state:
                visit(m)
        stack.pop()
        state[n] = 2

    for n in sorted(edges):
        if n not in state:
            visit(n)
    return found


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    graph = includes(src)
    problems = []
    folders = {p.split("/")[0] for p in graph}
    for folder in sorted(folders - set(LAYERS)):
        problems.append(f"src/{folder}/ is in no layer")
    for path, targets in graph.items():
        here = path.split("/")[0]
        for target in targets:
            there = target.split("/")[0]
            if there not in LAYERS or here not in LAYERS:
                continue
            if LAYERS.index(there) > LAYERS.index(here):
                problems.append(f"{path} includes {target}: {there} lies above {here}")
            if target not in graph:
                problems.append(f"{path} includes {target}, which does not exist")
    for cycle in cycles(graph):
        problems.append("include cycle: " + " -> ".join(cycle))
    for p in problems:
        print(p)
    print(f"{len(graph)} files in {len(folders)} layers: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
