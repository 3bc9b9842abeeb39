#!/usr/bin/env python3
"""Checks the shape of the source tree.

  check_tree.py ROOT os-calls   no file outside platform/<os>/ names a call,
                                header or name of POSIX, Win32 or X11
  check_tree.py ROOT includes   each layer includes only what is below it
  check_tree.py ROOT paths      program code turns paths into text through
                                files::path_to_utf8, never .string()

Prints one line per finding (path:line: what) and exits 1 when there is any.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
SKIPPED_DIRS = {".git", "node_modules", "models"}

# The operating-system layers: the only places that may speak to the OS.
OS_LAYERS = ("platform/linux/", "platform/windows/")

# Test harness code that drives processes, sockets and X servers of the Linux
# machine the suite runs on; its own OS layer, so to speak. A Windows build
# of the tests gives these their own versions.
OS_BOUND_TESTS = (
    "tests/integration/",  # tests of the Linux layer and of the built program on Linux
    "tests/windows/",  # tests of the Windows layer against real Win32 (windows of the test, the tray area)
    "tests/support/desktop.", "tests/support/program.", "tests/support/fake_server.",
    "tests/support/silent_listener.", "tests/support/sockets.", "tests/support/host.",
    "tests/support/raw_http.",  # raw connections to the built program on Linux
    "bench/",  # benchmarks run their peers (nginx, Tesseract) on Linux
)

OS_HEADER = re.compile(
    r"#\s*include\s*<(?:"
    r"(?:unistd|fcntl|dlfcn|poll|pthread|signal|termios|pwd|grp|spawn|syslog|dirent|netdb|"
    r"ifaddrs|libgen|glob|wordexp|utime|sched|semaphore|strings)\.h"
    r"|(?:sys|arpa|netinet|net|X11|linux)/"
    r"|(?i:windows|winsock2|ws2tcpip|shlobj|shellapi|wincrypt|dpapi|winhttp|io|direct|process|"
    r"shlwapi|objbase|wincodec|tlhelp32|shcore|winuser)\.h)")

OS_CALL = re.compile(
    r"\b(?:getenv|secure_getenv|setenv|unsetenv|putenv|_putenv|_wgetenv|_wputenv|localtime_r|"
    r"localtime_s|gmtime_r|gmtime_s|localtime|tzset|_tzset|fsync|fdatasync|unlink|getpid|getuid|"
    r"geteuid|readlink|realpath|fork|vfork|execv|execve|execvp|execl|execlp|waitpid|_exit|dlopen|"
    r"dlsym|dlclose|dlerror|popen|pclose|mkdtemp|mkstemp|umask|chmod|inotify_\w+|gethostname|"
    r"strerror)\s*\(")

# POSIX calls written the house's way, at global scope (::open(...)); a
# qualified name such as fs::rename is something else.
GLOBAL_CALL = re.compile(
    r"(?<![\w:])::(?:open|close|read|write|stat|lstat|fstat|rename|access|mkdir|rmdir|pipe2?|dup2?|"
    r"socket|bind|listen|setsockopt|getsockopt|getsockname|connect|accept4?|send|recv|sendto|"
    r"recvfrom|shutdown|select|poll|ioctl|fcntl|mmap|munmap|sleep|usleep|nanosleep|kill|signal|"
    r"sigaction)\s*\(")

OS_NAME = re.compile(
    r"\b(?:O_CLOEXEC|O_CREAT|O_RDONLY|O_WRONLY|O_RDWR|O_EXCL|O_DIRECTORY|S_IRUSR|S_IWUSR|S_IRWXG|"
    r"S_IRWXO|S_ISREG|S_ISDIR|EINTR|EAGAIN|errno|_WIN32|_WIN64|__linux__|__unix__|__APPLE__|"
    r"WSA[A-Z]\w*|GetLastError|FormatMessage\w*|MultiByteToWideChar|WideCharToMultiByte|"
    r"GetModuleFileName\w*|LoadLibrary\w*|GetProcAddress|CreateFile\w*|MoveFileEx\w*|"
    r"FlushFileBuffers|ShellExecute\w*|SendInput|CryptProtectData|CryptUnprotectData|"
    r"RegOpenKeyEx\w*|RegQueryValueEx\w*|XOpenDisplay)\b")

OS_STRING = re.compile(r'"(?:/proc/self[^"]*|DISPLAY|WAYLAND_DISPLAY)"')

PATH_TO_TEXT = re.compile(r"\.(?:generic_)?string\(\)")

INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')

# Where a file's own-project includes may point, by the file's place.
def allowed_includes(rel):
    contract = ("platform/platform.h",)
    if rel.startswith("lib/"):
        return ("lib/",)
    if rel == "platform/platform.h":
        return ("lib/",)
    if rel.startswith("platform/common/"):
        return ("lib/", "platform/common/") + contract
    if rel.startswith("platform/"):
        own = "/".join(rel.split("/")[:2]) + "/"
        return ("lib/", "platform/common/", own) + contract
    if rel.startswith("core/"):
        return ("lib/", "core/") + contract
    if rel.startswith("tray/"):
        return ("lib/", "core/", "tray/") + contract
    if rel.startswith("tools/"):
        return ("lib/", "core/", "tools/") + contract
    return None  # tests and benchmarks may include anything


PROGRAM_CODE = ("lib/", "core/", "tray/", "tools/", "platform/common/", "platform/fake/",
                "platform/platform.h")


def sources(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
        dirnames[:] = [d for d in dirnames
                       if d not in SKIPPED_DIRS and not (rel_dir == "." and d.startswith("build"))]
        for f in filenames:
            if f.endswith(SOURCE_SUFFIXES):
                rel = os.path.normpath(os.path.join(rel_dir, f)).replace(os.sep, "/")
                yield rel, os.path.join(dirpath, f)


def without_comments(text):
    """The text with comments blanked out (strings kept), lines kept in place."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            # A raw string literal R"delim( ... )delim"
            if c == '"' and i > 0 and text[i - 1] == "R":
                m = re.match(r'"([^()\\ ]{0,16})\(', text[i:])
                if m:
                    end = text.find(")" + m.group(1) + '"', i)
                    end = n if end < 0 else end + len(m.group(1)) + 2
                    out.append(text[i:end])
                    i = end
                    continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def findings_os_calls(rel, lines):
    if rel.startswith(OS_LAYERS) or rel.startswith(OS_BOUND_TESTS) or rel.startswith("tests/tree/"):
        return
    for no, line in enumerate(lines, 1):
        for pattern, what in ((OS_HEADER, "an OS header"), (OS_CALL, "an OS call"),
                              (GLOBAL_CALL, "a POSIX call"), (OS_NAME, "an OS name"),
                              (OS_STRING, "an OS-specific text")):
            m = pattern.search(line)
            if m:
                yield no, "%s (%s) outside platform/<os>/" % (what, m.group(0).strip())


def findings_includes(rel, lines):
    allowed = allowed_includes(rel)
    if allowed is None:
        return
    for no, line in enumerate(lines, 1):
        m = INCLUDE.search(line)
        if not m:
            continue
        target = m.group(1)
        if not target.startswith(allowed):
            yield no, 'includes "%s", which is not below it (allowed: %s)' % (target, ", ".join(allowed))


def findings_paths(rel, lines):
    if not rel.startswith(PROGRAM_CODE):
        return
    for no, line in enumerate(lines, 1):
        m = PATH_TO_TEXT.search(line)
        if m:
            yield no, "%s turns a path into text in the system's code page; use files::path_to_utf8" % m.group(0)


CHECKS = {"os-calls": findings_os_calls, "includes": findings_includes, "paths": findings_paths}


def main(argv):
    if len(argv) != 3 or argv[2] not in CHECKS:
        sys.stderr.write(__doc__)
        return 2
    root, check = argv[1], CHECKS[argv[2]]
    found = 0
    seen = 0
    for rel, path in sorted(sources(root)):
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = without_comments(f.read()).split("\n")
        seen += 1
        for no, what in check(rel, lines):
            print("%s:%d: %s" % (rel, no, what))
            found += 1
    if seen == 0:
        print("no source files under %s" % root)
        return 1
    print("%s: %d files, %d findings" % (argv[2], seen, found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
