#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target: the string literals of the unit tests of its
reader, one file each, into corpus/<target>/. Run again after the unit tables change."""
import hashlib
import os
import re
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = os.path.join(HERE, '..', 'unit')

SOURCES = {
    'json_strict': ['platform/base/json_strict_test.cpp'],
    'shell_json': ['config/shell_config_test.cpp'],
    'grants_json': ['files/grants_test.cpp'],
    'places_json': ['suite/places_file_test.cpp'],
    'updates_json': ['updates/update_settings_test.cpp', 'config/shell_config_test.cpp'],
    'window_state': ['platform/webview/window_state_file_test.cpp'],
    'site_path': ['protocol/site_files_test.cpp', 'protocol/site_answer_test.cpp'],
    'obx_path': ['files/file_commands_test.cpp'],
    'url': ['platform/base/url_test.cpp', 'protocol/app_url_policy_test.cpp'],
    'page_args': ['files/dialog_opts_test.cpp', 'windows/open_window_test.cpp',
                  'windows/window_commands_test.cpp'],
}

RAW = re.compile(r'R"([^(\s]{0,16})\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {'n': b'\n', 't': b'\t', 'r': b'\r', '0': b'\0', '\\': b'\\', '"': b'"', "'": b"'",
           'a': b'\a', 'b': b'\b', 'f': b'\f', 'v': b'\v', '?': b'?'}


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != '\\':
            out += c.encode('utf-8')
            i += 1
            continue
        n = body[i + 1]
        if n == 'x':
            m = re.match(r'[0-9a-fA-F]+', body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif n == 'u':
            out += chr(int(body[i + 2:i + 6], 16)).encode('utf-8', 'surrogatepass')
            i += 6
        elif n in '01234567' and re.match(r'[0-7]{1,3}', body[i + 1:]):
            m = re.match(r'[0-7]{1,3}', body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += ESCAPES.get(n, n.encode())
            i += 2
    return bytes(out)


def literals(text):
    found = [m.group(2).encode('utf-8') for m in RAW.finditer(text)]
    rest = RAW.sub('', text)
    rest = re.sub(r'^\s*#include.*$', '', rest, flags=re.M)
    found += [unescape(m.group(1)) for m in PLAIN.finditer(rest)]
    return found


def main():
    for target, files in SOURCES.items():
        seeds = []
        for f in files:
            with open(os.path.join(UNIT, f), encoding='utf-8') as src:
                seeds += literals(src.read())
        if target == 'url':
            # The target reads "base\nreference": pair each address with the literals after it.
            seeds += [a + b'\n' + b for a, b in zip(seeds, seeds[1:])]
        folder = os.path.join(HERE, 'corpus', target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for seed in set(seeds):
            if not seed:
                continue
            name = hashlib.sha1(seed).hexdigest()[:16]
            with open(os.path.join(folder, name), 'wb') as out:
                out.write(seed)


if __name__ == '__main__':
    main()
