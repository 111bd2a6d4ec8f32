#!/usr/bin/env python3
# Prints the range table of src/base/windows_case.cpp: every code point of the
# Basic Multilingual Plane whose upper case (Python's unicodedata) is one other
# code point of that plane, as runs {first, last, delta, step}: every step-th
# code point from first to last maps to itself + delta. Targets in ASCII
# (dotless i, long s) are left out: ASCII letters keep their own rule.
import unicodedata
import sys

upper = {}
for c in range(0x80, 0x10000):
    if 0xD800 <= c <= 0xDFFF:
        continue
    u = chr(c).upper()
    if len(u) == 1 and ord(u) != c and ord(u) >= 0x80 and ord(u) < 0x10000:
        upper[c] = ord(u) - c

runs = []
keys = sorted(upper)
i = 0
while i < len(keys):
    first, delta = keys[i], upper[keys[i]]
    j = i
    while j + 1 < len(keys) and keys[j + 1] == keys[j] + 1 and upper[keys[j + 1]] == delta:
        j += 1
    last2, count2 = first, 1
    while upper.get(last2 + 2) == delta and (last2 + 1) not in upper:
        last2, count2 = last2 + 2, count2 + 1
    if count2 > j - i + 1:
        runs.append((first, last2, delta, 2))
        i = keys.index(last2) + 1
    else:
        runs.append((first, keys[j], delta, 1))
        i = j + 1
print(f"// Unicode {unicodedata.unidata_version}: {len(upper)} code points in {len(runs)} runs.")
for run in runs:
    print("    {0x%04X, 0x%04X, %d, %d}," % run)
