#!/usr/bin/env python3
"""Code and data size of the firmware built for the board, against the application's flash area.

Sums `size` over every object file of the cross build folder, by library and source folder, and
prints flash (text + data) and RAM (data + bss). The objects are not linked yet: a function of a
header (inline, template) compiled into several objects counts once per object, and nothing
unused is dropped, so the sum is an upper bound of what these parts take in the image.
Exits 1 when the flash sum is over the area.
"""

import argparse
import collections
import functools
import os
import subprocess
import sys


def object_files(build_dir):
    for root, _dirs, files in os.walk(build_dir):
        for name in files:
            if name.endswith(('.o', '.obj')) and '.dir' in root:
                yield os.path.join(root, name)


@functools.lru_cache(maxsize=None)
def source_dir(build_dir):
    """The source tree of a CMake build folder (its cache's CMAKE_HOME_DIRECTORY)."""
    with open(os.path.join(build_dir, 'CMakeCache.txt'), encoding='utf-8') as cache:
        for line in cache:
            if line.startswith('CMAKE_HOME_DIRECTORY:'):
                return line.split('=', 1)[1].strip()
    raise ValueError('no CMAKE_HOME_DIRECTORY in %s' % os.path.join(build_dir, 'CMakeCache.txt'))


def batch_source(build_dir, object_rel):
    """The first source file a batch of the unity build includes, relative to the source tree, for
    the batch's object (<library>.dir/Unity/unity_<group>_cxx.cxx.obj); None for any other object.
    The cross build batches the files of one folder only."""
    if os.path.basename(os.path.dirname(object_rel)) != 'Unity':
        return None
    batch = os.path.join(build_dir, os.path.splitext(object_rel)[0])
    with open(batch, encoding='utf-8') as text:
        for line in text:
            if line.startswith('#include "'):
                return os.path.relpath(line.split('"')[1], source_dir(build_dir))
    raise ValueError('no source in the batch %s' % batch)


def component(build_dir, path):
    """'<library>: <source folder>' of an object file of CMake's layout
    <folder>/CMakeFiles/<library>.dir/<source path>.obj, or of a batch of the unity build."""
    rel = os.path.relpath(path, build_dir)
    head, _, tail = rel.partition('CMakeFiles' + os.sep)
    library, _, source = tail.partition('.dir' + os.sep)
    source = batch_source(build_dir, rel) or os.path.normpath(os.path.join(head, source.replace('__', '..')))
    # A source the generators wrote into the build folder.
    generated = os.path.isfile(os.path.join(build_dir, os.path.splitext(source)[0]))
    folder = os.path.dirname(source)
    return '%s: %s%s' % (library, folder or '.', ' (generated)' if generated else '')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--size', required=True, help='the cross size tool')
    parser.add_argument('--build-dir', required=True)
    parser.add_argument('--flash-bytes', required=True, type=lambda v: int(v, 0))
    parser.add_argument('--exclude', nargs='*', default=[],
                        help='libraries that are not the application (the boot loader image)')
    args = parser.parse_args()

    objects = sorted(object_files(args.build_dir))
    if not objects:
        print('size_report: no object file in %s' % args.build_dir, file=sys.stderr)
        return 1
    out = subprocess.run([args.size, '-B'] + objects, check=True, capture_output=True, text=True).stdout
    sums = collections.defaultdict(lambda: [0, 0, 0])
    counted = 0
    for line in out.splitlines()[1:]:
        fields = line.split()
        text, data, bss = (int(v) for v in fields[:3])
        path = line.split('\t')[-1].strip() if '\t' in line else fields[-1]
        name = component(args.build_dir, path)
        if name.split(':')[0] in args.exclude:
            continue
        counted += 1
        entry = sums[name]
        entry[0] += text
        entry[1] += data
        entry[2] += bss

    total = [sum(v[i] for v in sums.values()) for i in range(3)]
    print('%-60s %9s %7s %7s' % ('library: folder', 'text', 'data', 'bss'))
    for name, (text, data, bss) in sorted(sums.items(), key=lambda kv: -(kv[1][0] + kv[1][1])):
        print('%-60s %9d %7d %7d' % (name, text, data, bss))
    flash = total[0] + total[1]
    ram = total[1] + total[2]
    print('%-60s %9d %7d %7d' % ('total (%d objects, before linking)' % counted, *total))
    print('flash (text + data): %d bytes of the application area\'s %d (%.1f %%)'
          % (flash, args.flash_bytes, 100.0 * flash / args.flash_bytes))
    print('RAM (data + bss): %d bytes' % ram)
    if flash > args.flash_bytes:
        print('size_report: over the application area by %d bytes' % (flash - args.flash_bytes),
              file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
