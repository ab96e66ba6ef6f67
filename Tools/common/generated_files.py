"""Writing generated files: only when their content changes, and metadata as xz-compressed JSON."""

import json
import lzma
import os


def write_if_changed(path, content):
    """Writes text or bytes to path unless it already holds exactly that (an unchanged output
    then rebuilds nothing); the file is replaced in one step."""
    data = content.encode('utf-8') if isinstance(content, str) else content
    try:
        with open(path, 'rb') as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path) or '.', exist_ok=True)
    tmp = path + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(data)
    os.replace(tmp, path)


def json_text(document):
    return json.dumps(document, indent=1, ensure_ascii=False, sort_keys=False) + '\n'


def compress(text):
    """xz container; CRC-32 as the integrity check, the most widely supported one among small xz
    decoders."""
    return lzma.compress(text.encode('utf-8'), format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)
