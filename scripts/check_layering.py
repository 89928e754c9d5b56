#!/usr/bin/env python3
"""Checks the module layering and the allocation rule of the production code.

Modules may use only the modules listed for them in ALLOWED below (the
layers of the system: a module never reaches up). A use is either
  - an #include of another module's header ("<module>/..." paths), or
  - a dependency named in the module's CMakeLists.txt (DEPS of
    norvex_add_library, target_link_libraries, or an include directory
    under another module's folder).

Production code allocates through the runtime heap (tvk_malloc and its
typed helpers, TvkArray): std::vector, std::string, new, delete and the C
library's malloc family are refused outside ALLOC_ALLOWED.

  check_layering.py [ROOT]     check the tree at ROOT (default: the clone)
  check_layering.py --self-test
                               show that a forbidden edge, a forbidden
                               dependency and a forbidden allocation fail

Exit status 0 when clean, 1 with one line per fault otherwise.
"""
import os
import re
import sys
import tempfile

# Module folder -> the modules it may use. radio/ops is the radio's console
# and remote-API part (library radio_ops), the only part of the radio that
# knows the console and the remote API.
ALLOWED = {
    "libcutils": set(),
    "common": {"libcutils"},
    "api": {"common", "libcutils"},
    "razovi": {"common", "libcutils"},
    "radio": {"razovi", "common", "libcutils"},
    "radio/ops": {"radio", "api", "razovi", "common", "libcutils"},
    # The physical layer feeds and reads the radio's sample streams.
    "libltephy": {"radio", "razovi", "common", "libcutils"},
    "librohc": {"libcutils"},
    "l2": {"librohc", "common", "libcutils"},
    # NAS security runs the 3GPP algorithms of layer 2.
    "nas": {"l2", "common", "libcutils"},
    # The S1AP/NGAP trace prints the NAS messages it carries.
    "network": {"nas", "api", "common", "libcutils"},
    "enb": {"libltephy", "radio", "radio/ops", "razovi", "librohc", "l2", "api", "nas",
            "network", "common", "libcutils"},
    "launcher": {"libcutils"},
    "plugins/fecoffload": set(),
}

# Include prefix ("<prefix>/file.h") -> module.
INCLUDE_PREFIX = {
    "libcutils": "libcutils", "common": "common", "api": "api", "razovi": "razovi",
    "radio": "radio", "radio_ops": "radio/ops", "libltephy": "libltephy",
    "librohc": "librohc", "l2": "l2", "nas": "nas", "network": "network", "enb": "enb",
    # The vector-helper headers (target norvex_simd) are part of razovi.
    "simd": "razovi",
}

# CMake target -> module (the generated ASN.1 tables belong to common).
def target_module(name):
    if name.startswith("asn1_"):
        return "common"
    name = re.sub(r"_(sse4_1|avx2|kernels.*)$", "", name)
    return {"radio_ops": "radio/ops", "fecoffload": "plugins/fecoffload",
            "norvex_simd": "razovi"}.get(
        name, name if name in ALLOWED else None)

# Files (or folders, ending in /) where an allocation outside the runtime
# heap is the job, with the reason.
ALLOC_ALLOWED = {
    "libcutils/src/alloc/": "the runtime heap itself and its C-library mode",
    "radio/drivers/": "radio-driver plug-ins: built alone against the plug-in ABI",
    "radio/src/host/trx_host.cpp": "the driver ABI hands the driver strdup'ed text it frees",
    "enb/src/engine/enb_console.cpp": "open_memstream's buffer is freed with free()",
}

ALLOC_PATTERNS = [
    ("std::vector", re.compile(r"\bstd::vector\b")),
    ("std::string", re.compile(r"\bstd::(w?string|basic_string)\b")),
    ("new", re.compile(r"\bnew\b\s*(\(|[A-Za-z_:])")),
    ("delete", re.compile(r"(?<![=\w])\s*\bdelete\b\s*(\[\s*\])?\s*[A-Za-z_(*]")),
    ("malloc", re.compile(
        r"(?<![\w.>:])(malloc|calloc|realloc|free|strdup|strndup|aligned_alloc|"
        r"posix_memalign)\s*\(")),
]

SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")


def module_of(path):
    """The module folder of a path relative to the root, or None."""
    for m in sorted(ALLOWED, key=len, reverse=True):
        if path == m or path.startswith(m + "/"):
            return m
    return None


def strip_comments_and_strings(src):
    """The source with comments and string/char literals blanked (newlines kept)."""
    out = []
    i, n = 0, len(src)
    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * src.count("\n", i, j))
            i = j
        elif src[i] in "\"'":
            q = src[i]
            j = i + 1
            while j < n and src[j] != q and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            out.append(q + q)
            i = j + 1
        else:
            out.append(src[i])
            i += 1
    return "".join(out)


def source_files(root, module):
    base = os.path.join(root, module)
    for d, dirs, files in os.walk(base):
        rel_d = os.path.relpath(d, root)
        # A nested module is checked as itself.
        dirs[:] = [x for x in dirs if module_of(os.path.join(rel_d, x)) == module]
        for f in sorted(files):
            if f.endswith(SOURCE_EXT):
                yield os.path.join(rel_d, f)


def check_includes(root, faults):
    inc = re.compile(r'^\s*#\s*include\s*[<"]([A-Za-z0-9_]+)/')
    for m in ALLOWED:
        if not os.path.isdir(os.path.join(root, m)):
            continue
        for rel in source_files(root, m):
            with open(os.path.join(root, rel), errors="replace") as fh:
                for ln, line in enumerate(fh, 1):
                    hit = inc.match(line)
                    if not hit or hit.group(1) not in INCLUDE_PREFIX:
                        continue
                    used = INCLUDE_PREFIX[hit.group(1)]
                    if used != m and used not in ALLOWED[m]:
                        faults.append(f"{rel}:{ln}: module {m} includes {used} "
                                      f"({line.strip()})")


def cmake_files(root, module):
    for d, dirs, files in os.walk(os.path.join(root, module)):
        if "CMakeLists.txt" in files:
            yield os.path.join(d, "CMakeLists.txt")


def check_cmake(root, faults):
    dep_block = re.compile(r"norvex_add_library\s*\((.*?)\)", re.S)
    link = re.compile(r"target_link_libraries\s*\((.*?)\)", re.S)
    incdir = re.compile(r"\$\{CMAKE_SOURCE_DIR\}/([A-Za-z0-9_/]+?)/include")
    for m in ALLOWED:
        top = os.path.join(root, m, "CMakeLists.txt")
        if not os.path.exists(top) or m == "radio/ops":
            continue
        for f in cmake_files(root, m):
            rel = os.path.relpath(f, root)
            text = re.sub(r"#[^\n]*", "", open(f).read())
            for block in dep_block.findall(text):
                words = block.split()
                name = target_module(words[0]) if words else None
                owner = name if name in ALLOWED else m
                take = False
                for w in words[1:]:
                    if w in ("DEPS", "PRIVATE_DEPS"):
                        take = True
                        continue
                    if w.isupper():
                        take = False
                        continue
                    used = target_module(w) if take else None
                    if used and used != owner and used not in ALLOWED[owner]:
                        faults.append(f"{rel}: {owner} depends on {used} ({words[0]} DEPS {w})")
            for block in link.findall(text):
                words = block.split()
                owner = target_module(words[0].replace("${t}", m)) or m
                if owner not in ALLOWED:
                    owner = m
                for w in words[1:]:
                    used = target_module(w)
                    if used and used != owner and used not in ALLOWED[owner]:
                        faults.append(f"{rel}: {owner} links {used} ({w})")
            for used_dir in incdir.findall(text):
                used = module_of(used_dir)
                if used and used != m and used not in ALLOWED[m]:
                    faults.append(f"{rel}: {m} reaches the headers of {used}")


def alloc_allowed(rel):
    return any(rel == a or (a.endswith("/") and rel.startswith(a)) for a in ALLOC_ALLOWED)


def check_alloc(root, faults):
    for m in ALLOWED:
        if not os.path.isdir(os.path.join(root, m)):
            continue
        for rel in source_files(root, m):
            if alloc_allowed(rel) or "/gen/" in rel or rel.startswith("common/asn1/"):
                continue
            text = strip_comments_and_strings(open(os.path.join(root, rel),
                                                   errors="replace").read())
            for what, pat in ALLOC_PATTERNS:
                for hit in pat.finditer(text):
                    ln = text.count("\n", 0, hit.start()) + 1
                    line = text.splitlines()[ln - 1].strip()
                    if what == "delete" and re.search(r"=\s*delete\b", line):
                        continue
                    faults.append(f"{rel}:{ln}: {what} outside the runtime heap ({line[:90]})")


def check(root):
    faults = []
    check_includes(root, faults)
    check_cmake(root, faults)
    check_alloc(root, faults)
    return faults


def self_test():
    """A tree with one fault of each kind must fail, and name each fault."""
    with tempfile.TemporaryDirectory() as tmp:
        def write(rel, text):
            p = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as fh:
                fh.write(text)
        write("radio/CMakeLists.txt",
              "norvex_add_library(radio SOURCES a.cpp DEPS razovi libltephy common)\n")
        write("radio/src/a.cpp", '#include "libltephy/lte_dci.h"\n// new Foo in a comment\n'
                                 'int f() { return 0; }\n')
        write("l2/src/b.cpp", '#include <vector>\nstatic std::vector<int> v;\n'
                              'const char *s = "new X";\nvoid g(int *p) { delete p; }\n')
        write("common/src/c.cpp", 'struct A { A(const A &) = delete; };\n'
                                  'void *h() { return malloc(4); }\n')
        faults = check(tmp)
        want = [
            "radio/src/a.cpp:1: module radio includes libltephy",
            "radio/CMakeLists.txt: radio depends on libltephy",
            "l2/src/b.cpp:2: std::vector",
            "l2/src/b.cpp:4: delete",
            "common/src/c.cpp:2: malloc",
        ]
        missing = [w for w in want if not any(f.startswith(w) for f in faults)]
        extra = [f for f in faults if not any(f.startswith(w) for w in want)]
        for f in faults:
            print("found:", f)
        if missing or extra:
            for w in missing:
                print("self-test: not found:", w)
            for f in extra:
                print("self-test: unexpected:", f)
            return 1
        print("self-test: every planted fault was found, nothing else")
        return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--self-test":
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(os.path.abspath(root))
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} layering or allocation fault(s)")
        return 1
    print("layering and allocation: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
