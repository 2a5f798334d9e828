#!/usr/bin/python3
"""Checks unity batches for file-local names that two files share.

A batch (Unity/unity_N_cxx.cxx, written by CMake) includes several files
into one translation unit, where their anonymous namespaces become one. A
name that two of its files define is then either an error of the compiler
(the same declaration twice) or, worse, an overload: a call in one file may
bind to the other file's helper of the same name without a word. So every
name declared at file scope (global or in an anonymous namespace) by more
than one file of a batch is reported, with the files, and the check fails;
one of the names then takes a name of its file's own (or a helper that two
files hold becomes one shared routine).

usage: checkUnityBatches.py STAMP [--whole] [--headers INCLUDE_DIR... --] UNITY_FILE...

With --headers, the names that the project's headers included by a batch
declare at file scope count too (found beside the including file or in the
include folders given).
With --whole, all the batches' files are checked as one batch: a file added
or removed shifts the batches, and then any two files of the target may meet
in one, so no two may share a file-local name.
"""

import os
import re
import sys
from collections import defaultdict

# Names that several files declare on purpose, each for its own types.
SHARED_ON_PURPOSE = {"PrintTo", "main"}

_TOKEN = re.compile(
    r'R"(?P<delim>[^(\s]{0,16})\((?:.|\n)*?\)(?P=delim)"'  # raw string
    r'|"(?:\\.|[^"\\\n])*"'                                 # string
    r"|'(?:\\.|[^'\\\n])*'"                                 # character
    r"|//[^\n]*"                                            # line comment
    r"|/\*(?:.|\n)*?\*/"                                    # block comment
    r"|^[ \t]*#[^\n]*(?:\\\n[^\n]*)*"                       # preprocessor line
    , re.MULTILINE)


def plain(text):
    """The text without comments, literals and preprocessor lines."""
    return _TOKEN.sub(lambda m: '""' if m.group(0)[:1] in "R\"'" else " ", text)


_MACRO = re.compile(r"^[A-Z_][A-Z0-9_]*\s*\(")
_TYPE = re.compile(r"\b(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+([A-Za-z_]\w*)\s*(?:final\b)?\s*(?::[^{]*)?$")
_ALIAS = re.compile(r"^\s*(?:template\s*<[^;]*>\s*)?using\s+([A-Za-z_]\w*)\s*=")


def declared_name(head, opens_block):
    """The name a file-scope declaration head declares, or None."""
    head = " ".join(head.split())
    head = re.sub(r"^template\s*<.*?>\s*", "", head)
    if not head or _MACRO.match(head) or head.startswith(("extern ", "friend ", "static_assert")):
        return None
    alias = _ALIAS.match(head)
    if alias:
        # The same alias of the same type twice is one declaration.
        return alias.group(1) + " = " + head[alias.end():].strip()
    if head.startswith("using "):
        # A using-directive or using-declaration names what a header declares.
        return None
    kind = _TYPE.search(head)
    if kind and "(" not in head and "=" not in head:
        # A forward declaration names a type defined elsewhere.
        return kind.group(1) if opens_block else None
    # A variable: the name before its initializer.
    equals = head.find("=")
    paren = head.find("(")
    if equals >= 0 and (paren < 0 or equals < paren):
        before = re.sub(r"\[[^\]]*\]\s*$", "", head[:equals].strip())
        match = re.search(r"(?<![:\w])([A-Za-z_]\w*)$", before)
        return match.group(1) if match and not before[:match.start(1)].rstrip().endswith("::") else None
    # A function: the name before its parameter list.
    if paren > 0:
        match = re.search(r"(?<![:\w])([A-Za-z_]\w*)\s*$", head[:paren])
        if match and not re.search(r"::\s*$", head[:match.start(1)]) and match.group(1) != "operator":
            return match.group(1)
        return None
    # A variable with a braced initializer or none.
    match = re.search(r"\s([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?$", head)
    return match.group(1) if match and not kind and not head[:match.start(1)].rstrip().endswith("::") else None


# By file: the names it declares in named namespaces, by namespace; the
# namespaces its using-directives name.
NAMESPACE_NAMES = {}
USING_DIRECTIVES = {}


def file_scope_names(path):
    """The names a file declares at file scope: {name: local}, where local
    tells a name of the file's own (in an anonymous namespace, or static)."""
    text = plain(open(path, encoding="utf-8").read())
    names = {}
    in_namespaces = NAMESPACE_NAMES.setdefault(path, defaultdict(set))
    using = USING_DIRECTIVES.setdefault(path, set())
    # Each open brace: "anon" for an anonymous namespace, "named" for
    # another namespace, "block" for anything else.
    stack = []
    head = ""

    def note(name):
        if not name or name.partition(" = ")[0] in SHARED_ON_PURPOSE:
            return
        named = [entry[1] for entry in stack if isinstance(entry, tuple)]
        local = "anon" in stack or head.lstrip().startswith("static ")
        if named:
            namespace = "::".join(named)
            if local:
                # A file-local name inside a named namespace: the batch's
                # files share that namespace's anonymous one too.
                names[namespace + "::" + name] = True
            else:
                # A name of a named namespace, for a batch whose files use it.
                in_namespaces[namespace].add(name.partition(" = ")[0])
            return
        names[name] = names.get(name, False) or local

    for token in re.finditer(r"[{};]|[^{};]+", text):
        piece = token.group(0)
        at_namespace_scope = all(entry != "block" for entry in stack)
        if piece == "{":
            namespace = re.search(r"\bnamespace\s*([A-Za-z_][\w:]*)?\s*$", head)
            if namespace:
                stack.append(("named", namespace.group(1)) if namespace.group(1) else "anon")
            else:
                if at_namespace_scope:
                    note(declared_name(head, True))
                stack.append("block")
            head = ""
        elif piece == "}":
            if stack:
                stack.pop()
            head = ""
        elif piece == ";":
            if at_namespace_scope:
                used = re.match(r"\s*using\s+namespace\s+([A-Za-z_][\w:]*)\s*$", head)
                if used:
                    using.add(used.group(1).lstrip(":"))
                else:
                    note(declared_name(head, False))
            head = ""
        else:
            head += piece
    return names


def included_headers(path, roots):
    """The project's headers that a file includes, by path: looked for beside
    the file first, as the compiler does, then in the include folders."""
    found = []
    for name in re.findall(r'^\s*#include\s+"([^"]+)"', open(path, encoding="utf-8").read(), re.MULTILINE):
        for root in [os.path.dirname(path)] + roots:
            candidate = os.path.join(root, name)
            if os.path.isfile(candidate):
                found.append(candidate)
                break
    return found


def main(argv):
    # STAMP [--whole] [--headers DIR...] -- UNITY_FILE...
    stamp = argv[1]
    rest = argv[2:]
    whole = bool(rest) and rest[0] == "--whole"
    if whole:
        rest = rest[1:]
    roots = []
    if rest and rest[0] == "--headers":
        end = rest.index("--")
        roots, rest = rest[1:end], rest[end + 1:]
    batches = [re.findall(r'#include\s+"([^"]+)"', open(batch, encoding="utf-8").read()) for batch in rest]
    if whole:
        batches = [[path for files in batches for path in files]]
    problems = []
    for files in batches:
        owners = defaultdict(lambda: defaultdict(list))
        # A header's name that a file of the batch declares again for itself
        # is an overload of it in every file after that one.
        headers = {header for path in files for header in included_headers(path, roots)}
        header_names = defaultdict(list)
        declared = {path: file_scope_names(path) for path in files}
        for header in sorted(headers):
            for declaration, local in file_scope_names(header).items():
                if not local:
                    header_names[declaration.partition(" = ")[0]].append(header)
            # A file-local name inside a named namespace overloads that
            # namespace's names of the header.
            for namespace, spelled in NAMESPACE_NAMES.get(header, {}).items():
                for name in spelled:
                    header_names[namespace + "::" + name].append(header)
        # A using-directive of one file reaches the files after it in the
        # batch, and a file-local name of any of them hides the namespace's
        # name of the same spelling from the directive's own file.
        used = {namespace for path in files for namespace in USING_DIRECTIVES.get(path, ())}
        for source in sorted(headers) + files:
            for namespace, spelled in NAMESPACE_NAMES.get(source, {}).items():
                if namespace in used:
                    for name in spelled:
                        header_names[name].append("%s (%s::)" % (source, namespace))
        for path in files:
            for declaration, local in declared[path].items():
                name, _, alias_of = declaration.partition(" = ")
                if local:
                    owners[name][alias_of].append(path)
                    for header in header_names.get(name, []):
                        owners[name]["(declared by a header)"].append(header)
        for name, kinds in sorted(owners.items()):
            paths = sorted({path for group in kinds.values() for path in group})
            same_alias = len(kinds) == 1 and next(iter(kinds)) != ""
            if len(paths) > 1 and not same_alias:
                problems.append("  %s: %s" % (name, ", ".join(paths)))
    if problems:
        print("Files of one %s declare the same file-local names:"
              % ("target (any two may meet in one unity batch)" if whole else "unity batch"), file=sys.stderr)
        print("\n".join(problems), file=sys.stderr)
        print("Give one of each pair a name of its file's own, or make a helper that two files hold one shared",
              "routine; or list the file ALONE (in kestrova_test_program or kestrova_unity_library) with its reason.",
              file=sys.stderr)
        return 1
    open(stamp, "w").close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
