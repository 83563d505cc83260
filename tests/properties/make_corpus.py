#!/usr/bin/env python3
"""Writes a corpus of hand-edited server.properties files into a folder: NAME.properties, one per case.

The cases are the shapes people and tools leave the file in: every separator, leading white space, comments,
every escape, valid and broken \\u escapes, lines continued into comments, blank lines and the end of the file,
CR, LF, CR LF and mixed line ends, repeated keys, a byte-order mark, ISO 8859-1 and broken UTF-8, very long
lines. A fixed list of named cases comes first, then files put together at random from the same pieces with a
fixed seed, so the same corpus comes out every time.

    make_corpus.py FOLDER
"""
import random
import sys
from pathlib import Path

SEED = 20261215
RANDOM_FILES = 260

# Keys the settings and the editor set, so that writes replace lines in every shape as well as append.
KEYS = ["motd", "difficulty", "gamemode", "max-players", "white-list", "pvp", "spawn-protection", "level-seed",
        "level-name", "server-port", "enable-rcon", "rcon.password", "view-distance", "my-plugin.key"]

NAMED = {
    # Continued lines that start afresh: a line holding only a backslash gathers nothing.
    "continued-into-comment": b"white-list=true\n\\\n#\\\nwhite-list=false\n",
    "lone-backslash-then-comment": b"\\\n#c\n",
    "lone-backslash-then-blank": b"\\\n\nk=v\n",
    "lone-backslash-at-end": b"motd=A\n\\",
    "lone-backslash-lf-at-end": b"motd=A\n\\\n",
    "lone-backslash-cr-at-end": b"motd=A\r\\\r",
    "lone-backslash-crlf-at-end": b"motd=A\r\n\\\r\n",
    "lone-backslashes-chained": b"\\\n  \\\n\t!white-list=true\ndifficulty=hard\n\\\n\\",
    "lone-backslash-then-key": b"\\\n   difficulty=hard\n",
    "lone-backslash-then-white-space-line": b"\\\n   \nwhite-list=true\n",
    "indented-lone-backslash-at-end": b"white-list=true\n   \\",
    "continued-value-into-comment": b"motd=a\\\n#not a comment\nwhite-list=true\n",
    "continued-value-into-blank": b"motd=a\\\n\nwhite-list=true\n",
    "continued-value-at-end": b"white-list=true\nmotd=x\\",
    "continued-value-lf-at-end": b"white-list=true\nmotd=x\\\n",
    "continued-value-cr-at-end": b"white-list=true\rmotd=x\\\r",
    "continued-value-crlf-at-end": b"white-list=true\r\nmotd=x\\\r\n",
    "continued-value-white-space-at-end": b"motd=x\\\n  ",
    "comment-ending-in-backslash": b"# no end\\\nwhite-list=true\n# tail\\",
    "even-and-odd-backslashes": b"a=odd\\\\\\\nb=even\\\\\nc=1",
    # Separators and white space.
    "separators": b"difficulty = hard\n  max-players   =  50  \ngamemode:creative\nlevel-seed\t:\t42\npvp\n"
                  b"white-list true\nmotd\f=\fx\na==b\nc=:d\ne :=f\n=empty key\n:colon key\n",
    "spaces-around-separator": b"difficulty = hard\nmax-players = 50\nwhite-list = true\n",
    "comments": b"# c=1\n  ! d=2\n\t\f\n#tail\\\nkey=v\n#Minecraft server properties\n# white-list=true\n",
    "line-ends-mixed": b"a=1\rb=2\r\nc=3\n\rd=4\n\n\r\r\ne=5",
    "line-ends-cr": b"#Minecraft server properties\rdifficulty=hard\rwhite-list=true\rmax-players=50\r",
    "line-ends-crlf": b"#Minecraft server properties\r\ndifficulty=peaceful\r\nwhite-list=true\r\n",
    "continued-motd": b"motd=Hello \\\n    World\\\r\n\t!\\\r  #x\nnext=1\n",
    "continued-key": b"white\\\n  -list\\\n=true\nmotd=A long \\\n    message \\\r\n  =not a key\n",
    "escapes": b"k\\ e\\=y\\:=v\\ \\t\\n\\r\\f\\u00e9\\uD83D\\uDE00\\q\\\\\n"
               b"motd=\\u00e9t\\u00e9\\ \nlevel-seed=a\\=b\\:c\nwhite\\-list=true\n\\ gamemode=2\n\\#hash=\\!bang\n",
    "escape-surrogates": b"lone=\\uD83D\nlow=\\uDE00x\nswapped=\\uDE00\\uD83D\npair=\\ud83d\\ude00\n",
    "escape-upper-and-lower": b"a=\\u00E9\\u00e9\\uAbCd\nb=\\u0000\\u000a\\u0020\n",
    "broken-u-short": b"a=1\nb=\\u41\n",
    "broken-u-not-hex": b"a=1\nb=\\uZZZZ\n",
    "broken-u-plus": b"a=1\nb=\\u+041\n",
    "broken-u-in-key": b"a=1\n\\u12=b\n",
    "broken-u-at-end": b"white-list=true\nmotd=\\u",
    "broken-u-continued": b"motd=\\u00\\\n  41\n",
    "u-across-continuation": b"motd=\\u00\\\n  e9 ok\n",
    "repeated-keys": b"white-list=false\nmotd=Alpha\ndifficulty=peaceful\nwhite-list=TRUE\nwhite-list = true  \n",
    "bom": b"\xef\xbb\xbfbom=1\n  \xe3\x80\x80wide=2\n",
    "bom-first-key": b"\xef\xbb\xbfwhite-list=true\nwhite-list=false\n",
    "bom-latin1": b"\xef\xbb\xbfmotd=Caf\xe9\n",
    "latin1": b"#Minecraft server properties\nmotd=Caf\xe9 \xab" b"1\xbb\ndifficulty=hard\nwhite-list=true\n",
    "latin1-one-broken-line": b"level-seed=\xc3\xa9t\xc3\xa9\nmotd=Caf\xe9\nwhite-list=true\n",
    "latin1-other-lines": b"keep=me\nbad=\xff\xfe\r\nmotd=Caf\xe9\n",
    "latin1-no-end": b"note=\xab-\xbb",
    "utf8-hangul": "motd=새 서버\n# 주석\nlevel-seed=한글 값\n".encode(),
    "utf8-overlong": b"motd=\xc0\x80\nwhite-list=true\n",
    "utf8-encoded-surrogate": b"motd=\xed\xa0\x80\nwhite-list=true\n",
    "utf8-above-range": b"motd=\xf4\x90\x80\x80\n",
    "utf8-truncated-at-end": b"white-list=true\nmotd=\xe3\x80",
    "unicode-spaces-are-not-white-space": "\u3000difficulty=hard\nwhite-list\u00a0=true\n".encode(),
    "vt-and-nul": b"\x0bdifficulty=hard\nwhite-list=true\x00\n",
    "settings-values": b"difficulty=Hard\ngamemode=CREATIVE\nwhite-list=TRUE\nmax-players=+12\n",
    "settings-numbers": b"difficulty=2\ngamemode=3\nmax-players=-5\nwhite-list=yes\n",
    "trailing-spaces": b"white-list=true \ndifficulty=hard \nmax-players=12 \n",
    "plain-vanilla": b"#Minecraft server properties\n#Tue Dec 15 14:50:46 UTC 2026\nallow-flight=false\n"
                     b"difficulty=easy\nenable-rcon=false\ngamemode=survival\nlevel-name=world\nmax-players=20\n"
                     b"motd=A Minecraft Server\npvp=true\nserver-port=25565\nwhite-list=false\n",
    "empty": b"",
    "only-line-ends": b"\n\r\n  \n",
    "only-comment-no-end": b"#comment",
    "no-final-line-end": b"difficulty=hard\nwhite-list=true",
    "key-without-value-at-end": b"white-list",
    # The reader fills a buffer of 8192 characters at a time: line ends and continuations at its edge.
    "long-value": b"motd=" + b"x" * 20000 + b"\nwhite-list=true\n",
    "continuation-at-buffer-edge": b"a=" + b"y" * 8188 + b"\\\n#c\nwhite-list=true\n",
    "lone-backslash-at-buffer-edge": b"#" + b"z" * 8189 + b"\n\\\n#c\nwhite-list=true\n",
    "crlf-at-buffer-edge": b"a=" + b"y" * 8188 + b"\\\r\nwhite-list=true\n",
    "long-continued": b"motd=" + b"".join(b"part%d \\\n    " % i for i in range(1500)) + b"end\n",
}


def key(rng):
    k = rng.choice(KEYS)
    r = rng.random()
    if r < 0.05:
        return k.upper()
    if r < 0.10:
        return k.replace("-", "\\-")
    if r < 0.13:
        return k + "\\ x"
    if r < 0.15:
        return ""
    return k


VALUES = ["true", "false", "TRUE", "hard", "creative", "20", "+7", "-1", "", "A Minecraft Server", "a=b:c",
          "#not comment", "!x", "c:\\\\path", "tab\\there", "\\u00e9t\\u00e9", "\\uD83D\\uDE00", "\\uC0C8 \\uC11C\\uBC84",
          "\\ lead", "trail\\ ", "\\n\\r\\f\\t", "\\q\\\\", "x\\=y", "https\\://example.test/p.zip"]
BROKEN = ["\\u", "\\u1", "\\u12", "\\u123", "\\uXYZW", "\\u+123", "\\u-123", "\\u 123"]
SEPARATORS = ["=", ":", " ", "\t", "\f", " = ", " : ", "\t=\t", "=:", " :=", "  ", "= ", " ="]
WHITE = ["", "", "", " ", "  ", "\t", "\f", " \t\f "]
LINE_ENDS = ["\n", "\n", "\n", "\r\n", "\r\n", "\r"]


def piece(rng):
    """One or more natural lines (without their final line end) of a hand-edited file."""
    r = rng.random()
    if r < 0.45:
        value = rng.choice(VALUES)
        if rng.random() < 0.01:
            value += rng.choice(BROKEN)
        return [rng.choice(WHITE) + key(rng) + rng.choice(SEPARATORS) + value + rng.choice(["", "", " ", "\t"])]
    if r < 0.55:
        return [rng.choice(WHITE) + rng.choice("#!") + rng.choice(["", " ", "white-list=true", "x\\", "\\\\"])]
    if r < 0.62:
        return [rng.choice(WHITE)]
    if r < 0.70:
        return [rng.choice(WHITE) + "\\"]
    if r < 0.90:
        # A value continued over several lines; each later line may be indented, empty, or start like a comment.
        first = rng.choice(WHITE) + key(rng) + rng.choice(SEPARATORS) + rng.choice(VALUES) + "\\"
        lines = [first]
        for _ in range(rng.randint(1, 3)):
            nxt = rng.choice(WHITE) + rng.choice(["more", "#c", "!c", "", "=x", "\\", "a\\\\", key(rng) + "=v"])
            lines.append(nxt + ("\\" if rng.random() < 0.5 else ""))
        return lines
    return [rng.choice(WHITE) + key(rng)]


def random_file(rng):
    lines = []
    for _ in range(rng.randint(1, 14)):
        lines.extend(piece(rng))
    mixed = rng.random() < 0.3
    fixed = rng.choice(LINE_ENDS)
    out = ""
    for i, line in enumerate(lines):
        out += line
        if i + 1 < len(lines) or rng.random() < 0.7:
            out += rng.choice(LINE_ENDS) if mixed else fixed
    data = out.encode()
    r = rng.random()
    if r < 0.06:
        data = b"\xef\xbb\xbf" + data
    elif r < 0.14:
        data = data.replace(b"true", b"tr\xfce", 1) if b"true" in data else data + b"note=\xe9\n"
    elif r < 0.20:
        data = data.replace(b"e", "é".encode(), 2)
    return data


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in NAMED.items():
        (folder / f"{name}.properties").write_bytes(data)
    rng = random.Random(SEED)
    for i in range(RANDOM_FILES):
        (folder / f"random-{i:03d}.properties").write_bytes(random_file(rng))


if __name__ == "__main__":
    main()
