"""Cases for scripts/portability: what it must flag, and what it must leave alone, in the small
sources where a scanner goes wrong (comments, strings, preprocessor branches, call arities)."""
import importlib.machinery
import importlib.util
import sys
import unittest
from pathlib import Path

_script = Path(__file__).resolve().parents[2] / "scripts" / "portability"
_loader = importlib.machinery.SourceFileLoader("portability", str(_script))
_spec = importlib.util.spec_from_loader("portability", _loader)
portability = importlib.util.module_from_spec(_spec)
_loader.exec_module(portability)


class Findings(unittest.TestCase):
    def test_flagged(self):
        # (source, [(line, name)])
        cases = [
            ("int p[2];\n::pipe2(p, O_CLOEXEC);\n", [(2, "pipe2")]),
            ("int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);", [(1, "accept4")]),
            ("openat(d, n, O_PATH | O_CLOEXEC);", [(1, "O_PATH")]),
            ("renameat2(a, b, c, d, RENAME_EXCHANGE);", [(1, "renameat2")]),
            ("copy_file_range(in, nullptr, out, nullptr, n, 0);", [(1, "copy_file_range")]),
            ("close_range(3, ~0U, 0);", [(1, "close_range")]),
            ("struct statx sx;", [(1, "statx")]),
            ("#include <sys/epoll.h>\nepoll_wait(e, ev, 8, -1);", [(1, "epoll"), (2, "epoll")]),
            ("int w = inotify_init1(IN_CLOEXEC);", [(1, "inotify")]),
            ("int m = memfd_create(\"x\", 0);", [(1, "memfd_create")]),
            ('readlink("/proc/self/exe", b, n);', [(1, "/proc")]),
            ('opendir("/proc");', [(1, "/proc")]),
            ("#include <sys/sendfile.h>", [(1, "sendfile")]),
            ("::sendfile(sock, fd, &off,\n           count);", [(1, "sendfile")]),
            # a URL in a string is not the start of a comment
            ('get("http://127.0.0.1/"); pipe2(p, 0);', [(1, "pipe2")]),
            # nor is one in a raw string, whose quotes do not end it
            ('auto s = R"x(say "hi" // here)x"; pipe2(p, 0);', [(1, "pipe2")]),
            # line numbers hold after a comment of several lines
            ("/* one\n two\n three */\npipe2(p, 0);", [(4, "pipe2")]),
            # the branch that is not Linux's, and a condition with an alternative
            ("#ifdef __linux__\nx();\n#else\npipe2(p, 0);\n#endif", [(4, "pipe2")]),
            ("#if defined(__linux__) || defined(__APPLE__)\npipe2(p, 0);\n#endif", [(2, "pipe2")]),
            ("#ifdef __APPLE__\nx();\n#else\npipe2(p, 0);\n#endif", [(4, "pipe2")]),
            ("#ifdef __linux__\n#endif\npipe2(p, 0);", [(3, "pipe2")]),
        ]
        for source, want in cases:
            with self.subTest(source=source):
                self.assertEqual(portability.findings("src/a/unit.cpp", source), want)

    def test_left_alone(self):
        cases = [
            "// pipe2(p, O_CLOEXEC) would be shorter\n",
            "/* epoll_wait(\n memfd_create( */",
            'fail("sendfile: the client stopped reading");',
            "::sendfile(fd, sock, off, &len, nullptr, 0);",  # the BSD form
            'open("/processes", O_RDONLY);',
            "#ifdef __linux__\nclose_range(3, ~0U, 0);\n#endif",
            "#if defined(__linux__)\n#if X\nstatx(d, n, 0, m, &s);\n#endif\n#endif",
            "#ifndef __linux__\nx();\n#else\npipe2(p, 0);\n#endif",
            "#if !defined(__linux__)\nx();\n#else\npipe2(p, 0);\n#endif",
            "#ifdef __APPLE__\nx();\n#elif defined(__linux__)\npipe2(p, 0);\n#endif",
            "int pipe2_count = 0; my_pipe2(p);",
        ]
        for source in cases:
            with self.subTest(source=source):
                self.assertEqual(portability.findings("src/a/unit.cpp", source), [])

    def test_files(self):
        linux = "::pipe2(p, O_CLOEXEC);"
        cases = [
            ("src/desktop/pipe_linux.cpp", []),
            ("src/desktop/pipe_test.cpp", []),
            ("src/desktop/notes.txt", []),
            ("src/desktop/pipe_darwin.cpp", [(1, "pipe2")]),
            ("src/desktop/pipe.h", [(1, "pipe2")]),
        ]
        for path, want in cases:
            with self.subTest(path=path):
                self.assertEqual(portability.findings(path, linux), want)

    def test_allowed_place(self):
        portability.ALLOWED.append(("src/a/unit.cpp", "accept4", "kept for the test"))
        try:
            self.assertEqual(portability.findings("src/a/unit.cpp", "accept4(l, 0, 0, 0); pipe2(p, 0);"),
                             [(1, "pipe2")])
            self.assertEqual(portability.findings("src/a/other.cpp", "accept4(l, 0, 0, 0);"), [(1, "accept4")])
        finally:
            portability.ALLOWED.pop()


if __name__ == "__main__":
    sys.exit(unittest.main())
