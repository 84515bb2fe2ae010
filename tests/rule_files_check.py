#!/usr/bin/env python3
"""An independent reading of a folder of rule files, written from the rule
engine's description: which rules a load keeps, in which order, and for
each pattern rule the pattern and flags it compiles with (the C++ side
drops those its regular-expression library refuses).

Files: "1*.cf" .. "9*.cf" (masks regardless of letter case, names in byte
order), then every file of "custom/" unless --no-custom, then "local.cf".
A pattern is "/.../flags" or "m" with any delimiter as Perl reads it; a
rule defined again is its new definition (an invalid one leaves the old),
and a URI list line for a rule that exists leaves its definition.
Lines: trimmed; a first "#" makes a comment; otherwise the line ends before
the first "#" without a backslash in front, "\\#" becoming "#"; TABs are
blanks; words are separated by runs of blanks.

usage: rule_files_check.py FOLDER [--no-custom]
prints one line per kept rule, in definition order:
  NAME<TAB>KIND<TAB>FLAGS<TAB>PATTERN    (FLAGS and PATTERN empty unless a pattern rule)"""
import os
import re
import sys

RULE_KEYWORDS = {'full': 0, 'body': 2, 'rawbody': 4, 'uri': 3, 'uridnsbl': 5, 'urirhsbl': 5, 'urirhssub': 5,
                 'header': 1, 'meta': 5}
SUB = {'uridnsbl', 'urirhsbl', 'urirhssub'}


def strip_comment(line):
    if '#' not in line:
        return line
    if line.startswith('#'):
        return ''
    out = []
    i = 0
    while i < len(line):
        if line[i] == '\\' and i + 1 < len(line) and line[i + 1] == '#':
            out.append('#')
            i += 2
            continue
        if line[i] == '#':
            break
        out.append(line[i])
        i += 1
    return ''.join(out)


def words_and_rest(line, n):
    words = line.split()
    if len(words) <= n:
        return words, ''
    # the rest from word n on, as written
    pos = 0
    for k in range(n):
        pos = line.index(words[k], pos) + len(words[k])
    return words, line[pos:].strip()


def delimiter(c):
    """The closing delimiter of a pattern opened by "m" + c, as Perl reads a
    match operator; '' when c cannot open one."""
    pairs = {'{': '}', '(': ')', '[': ']', '<': '>'}
    if c in pairs:
        return pairs[c]
    if ord(c) <= 32 or ord(c) >= 127 or c.isalnum() or c == '\\':
        return ''
    return c


def files_of(folder, match):
    try:
        names = sorted(os.listdir(folder), key=lambda s: s.encode('utf-8', 'surrogateescape'))
    except OSError:
        return []
    return [os.path.join(folder, n) for n in names
            if os.path.isfile(os.path.join(folder, n)) and match(n.lower())]


class Rule:
    def __init__(self, name):
        self.name, self.kind, self.flags, self.pattern = name, 0, '', ''


def main():
    folder = sys.argv[1]
    no_custom = '--no-custom' in sys.argv
    files = []
    for n in '123456789':
        files += files_of(folder, lambda s, n=n: len(s) >= 4 and s[0] == n and s.endswith('.cf'))
    if not no_custom:
        files += files_of(os.path.join(folder, 'custom'), lambda s: True)
    files += files_of(folder, lambda s: s == 'local.cf')
    rules, order = {}, []
    for f in files:
        text = open(f, 'rb').read().decode('utf-8', 'surrogateescape')
        for raw in text.split('\n'):
            line = strip_comment(raw.strip(' \t\r\n\x0b\x0c')).replace('\t', ' ')
            words, rest = words_and_rest(line, 2)
            if len(words) < 2 or words[0] not in RULE_KEYWORDS:
                continue
            keyword, name = words[0], words[1]
            kind = RULE_KEYWORDS[keyword]
            is_new = name not in rules
            if not is_new and keyword in SUB:
                continue  # a URI list line for a rule that exists changes only its list
            rule = Rule(name)
            rule.kind = kind
            multi = kind == 3
            body = rest
            if kind == 1 and not body.startswith('exists:') and not body.startswith('eval:'):
                hw, hrest = words_and_rest(body, 2)
                target = hw[0] if hw else ''
                marker = hrest.find('[if-unset: ')
                if marker >= 0:
                    hrest = hrest[:marker].strip()
                body = hrest
                multi = multi or target == 'MESSAGEID'
            valid, pattern_rule = True, False
            if keyword in SUB:
                pass
            elif body == '':
                valid = False
            elif body.startswith('exists:') or body.startswith('eval:'):
                pass
            elif body.startswith('/') or (body.startswith('m') and len(body) >= 2 and delimiter(body[1])):
                close = '/' if body[0] == '/' else delimiter(body[1])
                end = body.rfind(close)
                start = 1 if body[0] == '/' else 2
                if end < start:
                    valid = False
                else:
                    flags = body[end + 1:]
                    value = 256 + (1 if 'i' in flags else 0) + (8 if 's' in flags else 0) + \
                        (4 if ('m' in flags or multi) else 0)
                    rule.pattern, rule.flags, pattern_rule = body[start:end].strip(), str(value), True
            else:
                valid = False
            if not pattern_rule and valid:
                rule.pattern, rule.flags = '', ''
            if not valid and (kind != 5 or not is_new):
                continue  # a new rule is dropped, a rule defined before keeps its definition
            if is_new:
                order.append(name)
            rules[name] = rule
    out = sys.stdout.buffer
    for name in order:
        r = rules[name]
        out.write(('%s\t%d\t%s\t%s\n' % (r.name, r.kind, r.flags, r.pattern)).encode('utf-8', 'surrogateescape'))


main()
