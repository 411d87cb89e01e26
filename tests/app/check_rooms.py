#!/usr/bin/env python3
"""The rooms of src/ and their order, lowest first: a file may include the
headers of its own room and of the rooms below it, never of one above.
Prints every include that runs back up and fails when there is one."""
import os
import re
import sys

# Lowest first; the areas share one level and may use one another.
ORDER = ['protocol', 'database', 'access', 'streams', 'road', 'stationsql', 'frame', 'areas', 'server', 'app']
AREAS = {'orders', 'payments', 'menu', 'staff', 'sync', 'reports', 'messaging', 'floor', 'timekeeping',
         'stored_value'}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def room(path):
    top = path.split('/')[0]
    return 'areas' if top in AREAS else top


def main(src):
    unknown, ups = set(), []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            rel = os.path.relpath(os.path.join(folder, name), src)
            own = room(rel)
            if own not in ORDER:
                unknown.add(own)
                continue
            with open(os.path.join(folder, name), encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or not os.path.exists(os.path.join(src, m.group(1))):
                        continue
                    other = room(m.group(1))
                    if other in ORDER and ORDER.index(other) > ORDER.index(own):
                        ups.append(f'{rel}:{number}: {own}/ includes {m.group(1)} of {other}/, a room above it')
    for folder in sorted(unknown):
        print(f'src/{folder}/ is in no room: add it to the order')
    for up in ups:
        print(up)
    print(f'{len(ups)} includes run back up')
    return 1 if ups or unknown else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '../../src')))
