#!/usr/bin/env python3
"""Generates the event catalogue /etc/extras/all_events.json.xz from the sources that send events.

    generate_events.py --output all_events.json.xz [--root DIR] SOURCE...

Reads every source file given (test sources, *_test.cpp, are passed over), collects the events
sent with the typed events::send and the enumerations marked EVENT ENUM (events_catalogue.py
says how they are written), and writes the catalogue as xz-compressed JSON, only when it changes.
A fault in an event (a message that refers to a missing argument, an argument without its type,
an id used outside a send, two names with one key, ...) stops the build with its place.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'common'))

import events_catalogue  # noqa: E402
from generated_files import compress, json_text, write_if_changed  # noqa: E402


def load(paths, root=None):
    sources = []
    for path in sorted(paths):
        if path.endswith('_test.cpp'):
            continue
        with open(path, encoding='utf-8') as f:
            name = os.path.relpath(path, root) if root else path
            sources.append(events_catalogue.Source(name, f.read()))
    return events_catalogue.build(sources)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--output', required=True, help='the catalogue file (.json.xz)')
    parser.add_argument('--root', help='source tree root, for file names in messages')
    parser.add_argument('sources', nargs='*')
    args = parser.parse_args(argv)
    try:
        document = load(args.sources, args.root)
    except events_catalogue.CatalogueError as e:
        print(f'error: {e}', file=sys.stderr)
        return 1
    write_if_changed(args.output, compress(json_text(document)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
