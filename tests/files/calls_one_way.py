#!/usr/bin/env python3
"""Shows that the file layer's files call one way: no file of the layer calls
a function defined in a file that calls it, directly or round a longer loop.

    calls_one_way.py [--nm NM] <libquorvel_files.a>

Reads the library with nm: a file calls another when its object refers to a
symbol (a function or a variable) that the other's object defines, strongly:
inline functions of the headers and template copies, which every object that
uses them holds, do not count. Prints each file's calls, with one symbol that
makes each, then every loop; exits 1 when there is one."""
import collections
import subprocess
import sys

args = sys.argv[1:]
nm = 'nm'
if args and args[0] == '--nm':
    nm, args = args[1], args[2:]
if len(args) != 1:
    sys.exit(__doc__)
listing = subprocess.run([nm, '-A', '-C', args[0]], capture_output=True, text=True, check=True).stdout


def source_of(member):
    for suffix in ('.cpp.obj', '.cpp.o'):
        if member.endswith(suffix):
            return member[: -len(suffix) + 4]
    return member


defined, used = {}, collections.defaultdict(set)
for line in listing.splitlines():
    parts = line.split(':', 2)
    if len(parts) < 3:
        continue
    source, rest = source_of(parts[1]), parts[2].strip()
    if rest.startswith('U '):
        used[source].add(rest[2:].strip())
        continue
    fields = rest.split(' ', 2)
    if len(fields) == 3 and fields[1] in 'TDBR':
        defined[fields[2]] = source

calls, example = collections.defaultdict(set), {}
for source, symbols in used.items():
    for symbol in sorted(symbols):
        callee = defined.get(symbol)
        if callee and callee != source:
            calls[source].add(callee)
            example.setdefault((source, callee), symbol)
for source in sorted(calls):
    for callee in sorted(calls[source]):
        print(f'{source} -> {callee}   ({example[(source, callee)][:80]})')

# Loops: the strongly connected components of more than one file.
index, low, stack, on_stack, loops = {}, {}, [], set(), []


def visit(node):
    index[node] = low[node] = len(index)
    stack.append(node)
    on_stack.add(node)
    for callee in sorted(calls.get(node, ())):
        if callee not in index:
            visit(callee)
            low[node] = min(low[node], low[callee])
        elif callee in on_stack:
            low[node] = min(low[node], index[callee])
    if low[node] == index[node]:
        component = []
        while True:
            member = stack.pop()
            on_stack.discard(member)
            component.append(member)
            if member == node:
                break
        if len(component) > 1:
            loops.append(sorted(component))


for node in sorted(set(calls) | {c for callees in calls.values() for c in callees}):
    if node not in index:
        visit(node)
for loop in loops:
    print('LOOP: ' + ' <-> '.join(loop))
print(f'{len(calls)} files call others; {len(loops)} loops')
sys.exit(1 if loops else 0)
