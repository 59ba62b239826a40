#!/usr/bin/env python3
"""Fails when a co_await sits inside a condition, naming each file and line.

g++ 12 can miscompile an await in the condition of an if, while, for or switch, behind && or ||,
or in a ?: operand, so the tree awaits into a named variable first and tests that variable
(docs/DEVELOPING.md, "g++ 12 and co_await temporaries"). Comments, string and character literals
are blanked before the scan, so conditions spanning lines are found as well as one-line ones.
"""
import re
import subprocess
import sys


def blank(text):
    """The text with comments and literals replaced by spaces, newlines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and _raw_string(text, i):
            delim = RAW.match(text, i).group(1)
            end = text.find(")" + delim + '"', i)
            j = n if end < 0 else end + len(delim) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'" and not (c == "'" and _digit_separator(text, i)):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


RAW = re.compile(r'R"([^()\\\s]{0,16})\(')


def _raw_string(text, i):
    """Whether a raw string literal (R"x(...)x", perhaps u8R, uR, UR or LR) starts at i."""
    if not RAW.match(text, i):
        return False
    start = i
    while start > 0 and _ident(text, start - 1):
        start -= 1
    return text[start:i] in ("", "u8", "u", "U", "L")


def _ident(text, i):
    return i >= 0 and (text[i].isalnum() or text[i] == "_")


def _digit_separator(text, i):
    """Whether the quote at i separates the digits of a number (1'000), not a character literal."""
    start = i
    while start > 0 and (text[start - 1] in "0123456789abcdefABCDEFxX'"):
        start -= 1
    return start < i and text[start].isdigit() and not _ident(text, start - 1)


def closing(text, start):
    """The index of the parenthesis that closes the one at start."""
    depth = 0
    for j in range(start, len(text)):
        if text[j] == "(":
            depth += 1
        elif text[j] == ")":
            depth -= 1
            if depth == 0:
                return j
    return len(text)


AWAIT = re.compile(r"\bco_await\b")
CONDITION = re.compile(r"\b(if|while|for|switch)\s*(?:constexpr\s*)?\(")
# An await whose evaluation depends on an operand before it: behind && or ||, or a ?: branch.
GUARDED = re.compile(r"(&&|\|\||\?|(?<!:):(?!:))[\s!(]*co_await\b")


def findings(text):
    code = blank(text)
    spots = set()
    for m in CONDITION.finditer(code):
        start = m.end() - 1
        end = closing(code, start)
        head = code[start:end]
        if m.group(1) == "for" and _range_for(head):
            continue
        for a in AWAIT.finditer(head):
            spots.add(start + a.start())
    for m in GUARDED.finditer(code):
        if m.group(1) != ":" or _ternary_colon(code, m):
            spots.add(m.end() - len("co_await"))
    return sorted({code.count("\n", 0, s) + 1 for s in spots})


def _range_for(head):
    """Whether a for's parentheses hold a range-for (a colon outside nested parentheses)."""
    depth = 0
    for k, c in enumerate(head):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == ";" and depth == 1:
            return False
        elif c == ":" and depth == 1 and head[k - 1] != ":" and head[k + 1:k + 2] != ":":
            return True
    return False


def _ternary_colon(code, m):
    """Whether a colon before an await closes the middle of a ?: in the same statement."""
    stmt_start = max(code.rfind(";", 0, m.start()), code.rfind("{", 0, m.start()),
                     code.rfind("}", 0, m.start()))
    return "?" in code[stmt_start + 1:m.start()]


def main(paths):
    if not paths:
        listed = subprocess.run(["git", "ls-files", "--", "src/*.cpp", "src/*.h", "tests/*.cpp", "tests/*.h",
                                 "bench/*.cpp", "bench/*.h", "tools/*.cpp", "tools/*.h"],
                                check=True, capture_output=True, text=True).stdout.split()
        paths = [path for path in listed if not path.startswith("tests/fixtures/")]
    found = []
    for path in paths:
        with open(path, encoding="utf-8") as source:
            text = source.read()
        if "co_await" in text:
            found += [f"{path}:{line}" for line in findings(text)]
    if found:
        print("These awaits sit inside a condition; await into a named variable first "
              "(docs/DEVELOPING.md, \"g++ 12 and co_await temporaries\"):")
        print("\n".join(found))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
