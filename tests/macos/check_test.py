"""The macOS compile check's own cases: a file compiled with the compile line the check gives a
macOS source (build/macos/compile_commands.json) fails where a Mac's compiler fails and passes
where it passes. They hold that Linux's own headers never stand in for macOS's, that library
features newer than macOS 13 are refused, and that what the helper relies on is there."""
import json
import os
import shlex
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VANTRY_MACOS_BUILD", ROOT / "build" / "macos"))
SOURCE = "src/paths/platform_darwin.cpp"

# (what, source, compiles, text the error must show)
CASES = [
    ("a glibc header", "#include <sys/epoll.h>\n", False, "'sys/epoll.h' file not found"),
    ("a Linux kernel header", "#include <linux/limits.h>\n", False, "'linux/limits.h' file not found"),
    ("a call only glibc has", "#include <unistd.h>\nint f(int* p) { return pipe2(p, 0); }\n", False,
     "pipe2"),
    ("a library feature newer than macOS 13",
     "#include <charconv>\nvoid f(char* b) { std::to_chars(b, b + 32, 1.5); }\n", False, "unavailable"),
    ("the stop tokens and joining threads",
     "#include <stop_token>\n#include <thread>\n"
     "void f() { std::jthread t([](std::stop_token s) { std::stop_callback c(s, [] {}); }); }\n", True, ""),
    ("macOS's own calls", "#include <sys/event.h>\n#include <fcntl.h>\n"
     "int f() { return kqueue() + F_FULLFSYNC; }\n", True, ""),
    ("the libraries' headers",
     "#include <curl/curl.h>\n#include <fmt/format.h>\n#include <sodium.h>\n#include <utf8proc.h>\n",
     True, ""),
]


def compile_line(fixture: str) -> list[str]:
    """The check's compile line for SOURCE, made to check fixture's syntax and meaning only."""
    entries = json.loads((BUILD / "compile_commands.json").read_text())
    entry = next(e for e in entries if e["file"].endswith(SOURCE))
    words = shlex.split(entry["command"])
    words = words[words.index(next(w for w in words if "clang++" in w)):]
    out, skip = [], False
    for w in words:
        if skip:
            skip = False
        elif w in ("-o", "-c", "-MT", "-MF"):
            skip = True
        elif w != "-MD":
            out.append(w)
    return out + ["-fsyntax-only", fixture]


class MacosCompileTest(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as tmp:
            for what, source, compiles, shown in CASES:
                with self.subTest(what):
                    fixture = Path(tmp) / "case.cpp"
                    fixture.write_text(source)
                    run = subprocess.run(compile_line(str(fixture)), cwd=BUILD, capture_output=True, text=True)
                    self.assertEqual(run.returncode == 0, compiles, run.stderr)
                    self.assertIn(shown, run.stderr)


if __name__ == "__main__":
    unittest.main()
