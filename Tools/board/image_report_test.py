#!/usr/bin/env python3
"""The board image checks (image_report.py) on a tiny image linked with the cross compiler: each
check passes on a sound image and fails (exit 1, with its message) on the fault it guards."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from size_report import component

HERE = os.path.dirname(os.path.abspath(__file__))
GCC = 'arm-none-eabi-gcc'
CPU = ['-mcpu=cortex-m7', '-mthumb', '-mfpu=fpv5-d16', '-mfloat-abi=hard']

SOURCE = r'''
#include "decl.h"
#include <string.h>
extern void firmware_missing(void);
char buffer[64];
void os_hook(void) { os_call(); firmware_missing(); memset(buffer, 1, sizeof(buffer)); }
__attribute__((used, section(".vectors"))) void (*const vectors[])(void) = {os_hook};
'''

# Stands for the C library: the symbols the OS's C library provides.
LIBC_SOURCE = 'void *memset(void *s, int c, unsigned n) { return s; }\n'

SCRIPT = '''MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1M
         RAM (rwx) : ORIGIN = 0x24000000, LENGTH = 64K }
SECTIONS { .vectors : { KEEP(*(.vectors)) } > FLASH
           .text : { *(.text .text.*) *(.rodata .rodata.*) } > FLASH
           .data : { *(.data .data.*) } > RAM AT > FLASH
           .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > RAM }
'''


@unittest.skipIf(shutil.which(GCC) is None, 'the cross compiler is not installed (make deps)')
class ImageReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix='image_report_test_')
        cls.src = os.path.join(cls.dir, 'src')
        cls.decl = os.path.join(cls.src, 'include')
        cls.build = os.path.join(cls.dir, 'build')
        for d in (cls.decl, cls.build):
            os.makedirs(d)
        with open(os.path.join(cls.decl, 'decl.h'), 'w') as f:
            f.write('void os_call(void);\n')
        with open(os.path.join(cls.src, 'image.c'), 'w') as f:
            f.write(SOURCE)
        with open(os.path.join(cls.src, 'image.ld'), 'w') as f:
            f.write(SCRIPT)
        cls.obj = os.path.join(cls.build, 'image.dir', 'image.c.obj')
        os.makedirs(os.path.dirname(cls.obj))
        subprocess.run([GCC] + CPU + ['-Os', '-I', cls.decl, '-MD', '-c', os.path.join(cls.src, 'image.c'),
                                      '-o', cls.obj], check=True)
        cls.elf = os.path.join(cls.build, 'image.elf')
        cls.map = os.path.join(cls.build, 'image.map')
        subprocess.run([GCC] + CPU + ['-nostdlib', '-T', os.path.join(cls.src, 'image.ld'), cls.obj, '-o', cls.elf,
                                      '-Wl,--gc-sections', '-Wl,--unresolved-symbols=ignore-all', '-Wl,-Map=' + cls.map,
                                      '-Wl,--no-warn-rwx-segments'], check=True)
        libc_src = os.path.join(cls.dir, 'libc.c')
        with open(libc_src, 'w') as f:
            f.write(LIBC_SOURCE)
        libc_obj = os.path.join(cls.dir, 'libc.o')
        subprocess.run([GCC] + CPU + ['-c', libc_src, '-o', libc_obj], check=True)
        cls.libc = os.path.join(cls.dir, 'libc.a')
        subprocess.run(['arm-none-eabi-ar', 'rcs', cls.libc, libc_obj], check=True)
        cls.toolchain_includes = subprocess.run([GCC] + CPU + ['-print-file-name=include'], check=True,
                                                capture_output=True, text=True).stdout.strip()
        cls.not_yet = os.path.join(cls.dir, 'not_yet.txt')
        with open(cls.not_yet, 'w') as f:
            f.write('# comment\nfirmware_missing\n')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def report(self, *extra, flash_bytes='0x100000', not_yet=True):
        args = [sys.executable, '-B', os.path.join(HERE, 'image_report.py'), '--image', self.elf, '--map', self.map,
                '--nm', 'arm-none-eabi-nm', '--size', 'arm-none-eabi-size', '--build-dir', self.build,
                '--source-dir', self.src, '--flash-bytes', flash_bytes, '--declarations', self.decl,
                '--libraries', self.libc, '--toolchain-includes', self.toolchain_includes,
                '/usr/lib/arm-none-eabi/include']
        if not_yet:
            args += ['--not-yet', self.not_yet]
        done = subprocess.run(args + list(extra), capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_sound_image_passes_with_its_figures(self):
        code, out = self.report('--defined', 'os_hook')
        self.assertEqual(code, 0, out)
        self.assertIn('platform calls (1): os_call', out)
        self.assertIn('C library and C++ run time (1): memset', out)
        self.assertIn('firmware not in the image yet (1, not_yet.txt)', out)
        self.assertRegex(out, r'Application image: flash \d+ bytes \(text\+data\) of 1048576')
        self.assertRegex(out, r'RAM 64 bytes \(data 0, bss 64\)')

    def test_each_fault_fails_with_its_message(self):
        cases = [
            ('undeclared undefined symbol', dict(not_yet=False), (),
             'Undefined symbols that no OS declaration covers'),
            ('hook the OS calls is missing', {}, ('--defined', 'os_hook', 'board_reset'),
             'though the OS calls it: board_reset'),
            ('image over three quarters of its area', dict(flash_bytes='40'), (),
             'leaves less than 25 % of its flash area free'),
            ('boot loader over its area', dict(flash_bytes='8'), ('--min-free-percent', '0', '--label', 'boot loader image'),
             'The boot loader image does not fit its flash area'),
        ]
        for name, kwargs, extra, message in cases:
            with self.subTest(name):
                code, out = self.report(*extra, **kwargs)
                self.assertEqual(code, 1, out)
                self.assertIn(message, out)

    def test_listed_symbol_no_longer_missing_fails(self):
        listed = os.path.join(self.dir, 'stale.txt')
        with open(listed, 'w') as f:
            f.write('firmware_missing\nos_hook\n')
        saved, type(self).not_yet = self.not_yet, listed
        try:
            code, out = self.report()
        finally:
            type(self).not_yet = saved
        self.assertEqual(code, 1, out)
        self.assertIn('no longer missing: os_hook', out)

    def test_host_header_in_a_dependency_list_fails(self):
        posix = os.path.join(self.src, 'platforms', 'posix', 'include')
        os.makedirs(posix, exist_ok=True)
        header = os.path.join(posix, 'host.h')
        with open(header, 'w') as f:
            f.write('\n')
        dep = os.path.join(self.build, 'image.dir', 'extra.d')
        with open(dep, 'w') as f:
            f.write('extra.o: %s\n' % header)
        try:
            code, out = self.report()
        finally:
            os.remove(dep)
        self.assertEqual(code, 1, out)
        self.assertIn('Host headers reached the board build', out)
        self.assertIn(header, out)


class ComponentTest(unittest.TestCase):
    """Which library and source folder an object's size is counted for, whether the object is one
    source's or a batch of the unity build's."""

    def test_objects_and_batches_are_counted_for_their_folder(self):
        with tempfile.TemporaryDirectory(prefix='component_test_') as top:
            src = os.path.join(top, 'src')
            build = os.path.join(top, 'build')
            batches = os.path.join(build, 'CMakeFiles', 'vyr_platform.dir', 'Unity')
            os.makedirs(batches)
            with open(os.path.join(build, 'CMakeCache.txt'), 'w') as f:
                f.write('CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' % src)
            with open(os.path.join(batches, 'unity_m_param_0_cxx.cxx'), 'w') as f:
                f.write('/* generated */\n#include "%s/src/systemcmds/param/param.cpp"\n'
                        '#include "%s/src/systemcmds/param/param_show.cpp"\n' % (src, src))
            cases = [
                ('a source of its library\'s own folder',
                 'src/lib/rc/CMakeFiles/vyr_rc_decoders.dir/sbus.cpp.obj', 'vyr_rc_decoders: src/lib/rc'),
                ('a source of another folder',
                 'CMakeFiles/vyr_platform.dir/platforms/common/vEDO/vEDO.cpp.obj', 'vyr_platform: platforms/common/vEDO'),
                ('a batch, by the folder of its sources',
                 'CMakeFiles/vyr_platform.dir/Unity/unity_m_param_0_cxx.cxx.obj', 'vyr_platform: src/systemcmds/param'),
            ]
            for name, rel, expected in cases:
                with self.subTest(name):
                    self.assertEqual(component(build, os.path.join(build, rel)), expected)


if __name__ == '__main__':
    unittest.main()
