#!/usr/bin/env python3
"""Checks and sizes of a linked image for the board (the application, the boot loader).

- The undefined symbols of the image are what the board's OS provides: each must be declared by
  the board side of the platform layer (platforms/nuttx/include, platforms/common/include/vyr), or
  be a function of the C library or the C++ run time (a symbol the cross compiler's own libraries
  define, standing for the OS's). Any other undefined symbol is firmware code that is missing from
  the image: the check fails unless the list of what is not in the image yet names it (and fails
  on a name of that list that the image no longer lacks).
- No file of the host stand-in (platforms/posix) and no host header went into any object of the
  build: every header a source read (the compilers' dependency lists) is the project's or the
  cross compiler's own.
- Flash (text + data) and RAM (data + bss) of the image; the check fails when the image leaves
  less than the required share of its flash area free (the application must keep a quarter of
  its area free, the boot loader must fit its own).
- The ten largest contributors to flash, by library and source folder, from the link map.
"""

import argparse
import collections
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from size_report import component  # noqa: E402

# The processor ABI's thread-pointer read: the OS provides it for per-task variables.
ABI_HELPERS = {'__aeabi_read_tp'}

DECLARATION = re.compile(r'\b([A-Za-z_][A-Za-z0-9_]*)\s*\(')


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def declared_names(folders):
    names = set()
    for folder in folders:
        for root, _dirs, files in os.walk(folder):
            for name in files:
                if name.endswith('.h'):
                    with open(os.path.join(root, name), encoding='utf-8') as f:
                        names.update(DECLARATION.findall(f.read()))
    return names


def listed_names(path):
    with open(path, encoding='utf-8') as f:
        return {l.strip() for l in f if l.strip() and not l.startswith('#')}


def library_symbols(nm, libraries):
    names = set()
    for lib in libraries:
        for line in run([nm, '--defined-only', '-g', lib]).splitlines():
            fields = line.split()
            if len(fields) == 3:
                names.add(fields[2])
    return names


def undefined(nm, image):
    """(mangled, demangled) of every undefined symbol of the image."""
    raw = [l.split()[-1] for l in run([nm, '-u', image]).splitlines() if l.strip()]
    demangled = [l.split(None, 1)[-1].strip() for l in run([nm, '-u', '-C', image]).splitlines() if l.strip()]
    return list(zip(raw, demangled))


def base_name(demangled):
    """vyr_sem_wait of 'vyr_sem_wait(vyr_sem_t*)'."""
    return demangled.split('(')[0].split('::')[-1].strip()


def dependency_paths(build_dir, ninja):
    """Every file a compiled object of the build read: Ninja keeps the compilers' dependency lists
    itself (and deletes their files); another generator leaves the .d files in place."""
    if ninja:
        out = run([ninja, '-C', build_dir, '-t', 'deps'])
        return [l.strip() for l in out.splitlines() if l.startswith(' ')]
    paths = []
    for root, _dirs, files in os.walk(build_dir):
        for name in files:
            if name.endswith('.d'):
                with open(os.path.join(root, name), encoding='utf-8') as f:
                    paths.extend(p for p in f.read().replace('\\\n', ' ').split() if not p.endswith(':'))
    return paths


def host_headers(build_dir, source_dir, ninja, toolchain_dirs):
    """Files that an object of the build read and that belong neither to the project (its sources
    outside the host stand-in, platforms/posix, and what the build generated) nor to the cross
    compiler's own include folders, and the number of dependencies looked at."""
    def under(path, folder):
        return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)

    source = os.path.realpath(source_dir)
    posix = os.path.join(source, 'platforms', 'posix')
    own = [os.path.realpath(d) for d in toolchain_dirs] + [os.path.realpath(build_dir)]
    paths = dependency_paths(build_dir, ninja)
    bad = set()
    for path in paths:
        full = os.path.realpath(os.path.join(build_dir, path))
        if under(full, posix) or not (under(full, source) or any(under(full, d) for d in own)):
            bad.add(full)
    return sorted(bad), len(paths)


def map_contributors(map_path, build_dir):
    """Bytes of flash (code, constants, initialised data) by component, from the link map's input
    sections (constant strings counted before the linker merges equal ones)."""
    sums = collections.Counter()
    section = None
    pending = None
    flash_out = ('.vectors', '.text', '.ARM.exidx', '.init_array', '.data')
    entry = re.compile(r'^\s+(\S+)?\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S+\.(?:obj|o)\)?)$')
    with open(map_path, encoding='utf-8') as f:
        for line in f:
            out = re.match(r'^(\.[A-Za-z_.]+)\s', line) or re.match(r'^(\.[A-Za-z_.]+)$', line.rstrip())
            if out:
                section = out.group(1)
                continue
            if section not in flash_out or line.startswith(' *'):
                continue
            m = entry.match(line.rstrip())
            if not m:
                pending = line.strip() if line.startswith(' .') else None
                continue
            size = int(m.group(3), 16)
            path = m.group(4)
            if size == 0:
                continue
            member = re.match(r'(.+)\((.+)\)$', path)
            obj = member.group(2) if member else path
            lib = member.group(1) if member else ''
            located = [obj if os.path.isabs(obj) else os.path.join(os.path.abspath(build_dir), obj)]
            if member:
                # An archive member: the archive's folder and the member's name find the object.
                candidates = _object_index(build_dir).get(obj, [])
                located = [c for c in candidates if '.dir' in c and os.path.basename(os.path.dirname(lib)) in c] or candidates
            if located and located[0].startswith(os.path.abspath(build_dir)):
                sums[component(build_dir, located[0])] += size
            else:
                sums['run time: ' + os.path.basename(lib or obj)] += size
    return sums


_INDEX = None


def _object_index(build_dir):
    """Paths of the build's files by file name (looked up for every archive member of the map)."""
    global _INDEX
    if _INDEX is None:
        _INDEX = collections.defaultdict(list)
        for r, _d, fs in os.walk(os.path.abspath(build_dir)):
            for name in fs:
                _INDEX[name].append(os.path.join(r, name))
    return _INDEX


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--image', required=True)
    parser.add_argument('--map', required=True)
    parser.add_argument('--nm', required=True)
    parser.add_argument('--size', required=True)
    parser.add_argument('--build-dir', required=True)
    parser.add_argument('--source-dir', required=True)
    parser.add_argument('--flash-bytes', required=True, type=lambda v: int(v, 0))
    parser.add_argument('--min-free-percent', type=float, default=25.0)
    parser.add_argument('--declarations', nargs='+', required=True, help='folders of the OS declarations')
    parser.add_argument('--libraries', nargs='+', required=True, help="the cross compiler's C and C++ run-time archives")
    parser.add_argument('--toolchain-includes', nargs='+', required=True,
                        help="the cross compiler's own include folders")
    parser.add_argument('--ninja', help='the Ninja program of the build (its dependency lists)')
    parser.add_argument('--not-yet', help='firmware symbols not in the image yet (none when absent)')
    parser.add_argument('--defined', nargs='*', default=[],
                        help='functions the image must define (what the OS calls into)')
    parser.add_argument('--label', default='application image', help='what the image is, for the messages')
    args = parser.parse_args()
    ok = True

    declared = declared_names(args.declarations)
    runtime = library_symbols(args.nm, args.libraries)
    not_yet = listed_names(args.not_yet) if args.not_yet else set()
    os_calls, libc_calls, missing, absent = [], [], [], set()
    for raw, demangled in undefined(args.nm, args.image):
        if base_name(demangled) in declared:
            os_calls.append(demangled)
        elif raw in runtime or raw in ABI_HELPERS:
            libc_calls.append(demangled)
        elif base_name(demangled) in not_yet:
            absent.add(base_name(demangled))
        else:
            missing.append(demangled)
    print('The %s: undefined symbols, provided by the board\'s OS:' % args.label)
    print('  platform calls (%d): %s' % (len(os_calls), ', '.join(sorted(set(base_name(n) for n in os_calls)))))
    print('  C library and C++ run time (%d): %s' % (len(libc_calls), ', '.join(sorted(libc_calls))))
    if args.not_yet:
        print('  firmware not in the image yet (%d, %s)' % (len(absent), os.path.basename(args.not_yet)))
    if missing:
        ok = False
        print('Undefined symbols that no OS declaration covers (firmware missing from the image):')
        for name in sorted(missing):
            print('  ' + name)
    if not_yet - absent:
        ok = False
        print('Listed as not in the image yet, but no longer missing: %s' % ', '.join(sorted(not_yet - absent)))

    defined = {base_name(l.split(None, 2)[-1]) for l in run([args.nm, '-C', '--defined-only', args.image]).splitlines()
               if len(l.split(None, 2)) == 3}
    lacking = sorted(set(args.defined) - defined)
    if lacking:
        ok = False
        print('Not defined in the %s, though the OS calls it: %s' % (args.label, ', '.join(lacking)))

    bad, looked_at = host_headers(args.build_dir, args.source_dir, args.ninja, args.toolchain_includes)
    if looked_at == 0:
        ok = False
        print('No dependency of any object found: the host-header check saw nothing')
    elif bad:
        ok = False
        print('Host headers reached the board build:')
        for path in bad:
            print('  ' + path)
    else:
        print('No file of platforms/posix and no host header in the board build (%d dependencies).' % looked_at)

    out = run([args.size, '-A', args.image])
    sections = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[0].startswith('.') and fields[1].isdigit():
            sections[fields[0]] = int(fields[1])
    flash = sum(v for k, v in sections.items() if k in ('.vectors', '.text', '.ARM.exidx', '.init_array', '.data'))
    ram = sections.get('.data', 0) + sections.get('.bss', 0)
    free = 100.0 * (args.flash_bytes - flash) / args.flash_bytes
    print('%s: flash %d bytes (text+data) of %d = %.1f %%, %.1f %% free; RAM %d bytes (data %d, bss %d)' % (
        args.label[0].upper() + args.label[1:], flash, args.flash_bytes, 100.0 * flash / args.flash_bytes, free, ram, sections.get('.data', 0),
        sections.get('.bss', 0)))
    if free < args.min_free_percent:
        ok = False
        if args.min_free_percent > 0:
            print('The %s leaves less than %.0f %% of its flash area free' % (args.label, args.min_free_percent))
        else:
            print('The %s does not fit its flash area (%d bytes over)' % (args.label, flash - args.flash_bytes))

    print('Ten largest contributors to flash (link map):')
    for name, size in map_contributors(args.map, args.build_dir).most_common(10):
        print('  %9d  %s' % (size, name))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
