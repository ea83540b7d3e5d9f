#!/usr/bin/env python3
"""Writes a C++ source that lets an executable link against shared libraries
without loading them at start.

    lazy_libraries.py --nm NM --objdump OBJDUMP --output FILE.cpp \
        --archive A.a ... --library X.so ...

Every function of the libraries that the archives call gets a stand-in that
loads its library on the first call (dlopen by soname) and from then on jumps
straight to the real function. Linked with --as-needed, a library whose every
used symbol has a stand-in is then not loaded at start. The stand-ins are
x86-64 code.

A library stays an ordinary dependency when the archives use a symbol of it
that cannot be stood in for: data, apart from vtables. A vtable is copied
from the library when it loads (as the dynamic linker's copy relocation would
do at start), which covers the uses compiled code makes of the vtable of a
class that the library itself creates: speculative devirtualisation compares
against it, and the class's inline destructor stores it.
"""

import argparse
import re
import subprocess
import sys

NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def symbols(nm, *args):
    """(name, type, size) per symbol of nm's POSIX output; archive member
    headers ("archive[member.o]:") are skipped."""
    out = subprocess.run([nm, "--format=posix", *args], check=True, capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(":"):
            continue
        rows.append((fields[0].split("@")[0], fields[1], fields[3] if len(fields) > 3 else ""))
    return rows


def soname(objdump, library):
    out = subprocess.run([objdump, "-p", library], check=True, capture_output=True, text=True).stdout
    match = re.search(r"^\s*SONAME\s+(\S+)", out, re.MULTILINE)
    return match.group(1) if match else None


def library_code(index, functions, copies):
    """The stand-ins, their slots and the vtable copies of one library."""
    lib, slots, load = f"ostrel_lazy_library_{index}", f"ostrel_lazy_slots_{index}", f".Lostrel_lazy_load_{index}"
    code, slot_rows = [], []
    for slot, name in enumerate(functions):
        init = f".Lostrel_lazy_init_{index}_{slot}"
        slot_rows.append(f"  .quad {init}")
        code += [
            "  .text", "  .p2align 4", f"  .globl {name}", f"  .hidden {name}", f"  .type {name}, @function",
            f"{name}:", f"  jmp *{slots}+{slot * 8}(%rip)", f"  .size {name}, .-{name}",
            f"{init}:", f"  pushq ${slot}", f"  jmp {load}",
        ]
    # The first call of any of the functions: keep the caller's argument
    # registers, load the library, then go on to the function with the stack
    # as the caller left it.
    arguments = ["%rdi", "%rsi", "%rdx", "%rcx", "%r8", "%r9", "%rax"]
    code += ["  .text", "  .p2align 4", f"{load}:"]
    code += [f"  pushq {r}" for r in arguments]
    code += ["  subq $136, %rsp"]
    code += [f"  movdqu %xmm{i}, {i * 16}(%rsp)" for i in range(8)]
    code += [f"  leaq {lib}(%rip), %rdi", "  call ostrel_lazy_load"]
    code += [f"  movdqu {i * 16}(%rsp), %xmm{i}" for i in range(8)]
    code += ["  addq $136, %rsp"]
    code += [f"  popq {r}" for r in reversed(arguments)]
    code += ["  popq %r11", f"  leaq {slots}(%rip), %r10", "  jmp *(%r10,%r11,8)"]
    code += ["  .data", "  .p2align 3", f"  .globl {slots}", f"  .hidden {slots}", f"{slots}:", *slot_rows]
    for name, size in copies:
        code += [
            "  .bss", "  .p2align 4", f"  .globl {name}", f"  .hidden {name}", f"  .type {name}, @object",
            f"  .size {name}, {size}", f"{name}:", f"  .zero {size}",
        ]
    return code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--archive", action="append", default=[])
    parser.add_argument("--library", action="append", default=[])
    args = parser.parse_args()

    used, defined = set(), set()
    for archive in args.archive:
        for name, kind, _ in symbols(args.nm, archive):
            if kind == "U":
                used.add(name)
            elif kind not in ("w", "v"):
                defined.add(name)
    used -= defined

    declarations, tables, libraries, code = [], [], [], []
    taken = set()
    index = 0
    for library in args.library:
        if not re.search(r"\.so(\.[0-9.]+)?$", library):
            continue
        name_of_library = soname(args.objdump, library)
        if name_of_library is None:
            continue
        functions, copies, kept_because = [], [], None
        for name, kind, size in symbols(args.nm, "-D", "--defined-only", library):
            if name not in used or name in taken:
                continue
            if NAME.match(name) and kind in ("T", "i"):
                functions.append(name)
            elif NAME.match(name) and kind in ("V", "D", "R") and name.startswith("_ZTV") and size:
                copies.append((name, int(size, 16)))
            else:
                kept_because = name
        functions = sorted(set(functions))
        copies = sorted(set(copies))
        if kept_because is not None:
            print(f"{name_of_library} is loaded at start: the code uses {kept_because} of it", file=sys.stderr)
            continue
        if not functions:
            continue
        taken.update(functions)
        taken.update(name for name, _ in copies)

        slots = f"ostrel_lazy_slots_{index}"
        declarations.append(f"extern void* {slots}[];")
        copy_rows = []
        for n, (name, size) in enumerate(copies):
            place = f"ostrel_lazy_copy_{index}_{n}"
            declarations.append(f'extern char {place}[] __asm__("{name}");')
            copy_rows.append(f'    {{"{name}", {place}, {size}}},')
        if copy_rows:
            tables.append(f"const LazyCopy kCopies{index}[] = {{\n" + "\n".join(copy_rows) + "\n};")
        names = "\n".join(f'    "{name}",' for name in functions)
        tables.append(f"const char* const kNames{index}[] = {{\n{names}\n}};")
        copy_table = f"kCopies{index}" if copy_rows else "nullptr"
        libraries.append(f'LazyLibrary ostrel_lazy_library_{index}{{"{name_of_library}", kNames{index}, '
                         f"{len(functions)}, {slots}, {copy_table}, {len(copies)}, {{}}}};")
        code += library_code(index, functions, copies)
        index += 1

    asm = "\n".join(code + ["  .text"])
    content = (
        "// Generated by cmake/lazy_libraries.py; do not edit.\n"
        '#include "main/lazy_library.h"\n\n'
        'extern "C" {\n' + "\n".join(declarations) + "\n}\n\n"
        "namespace {\n\nusing ostrel::LazyCopy;\n\n" + "\n".join(tables) + "\n\n}  // namespace\n\n"
        'extern "C" {\nusing ostrel::LazyLibrary;\n' + "\n".join(libraries) + "\n}\n\n"
        '__asm__(R"(\n' + asm + '\n)");\n')

    # Rewritten only when it changes, so that a rebuild of the archives that
    # uses the same symbols recompiles nothing.
    try:
        with open(args.output, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(content)


if __name__ == "__main__":
    main()
