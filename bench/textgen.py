"""Deterministic text for the filter benchmarks: words from a fixed vocabulary, lines of 1 to 24
words, from a seeded generator, so every run and every machine gets the same bytes.

As a command: bench/textgen.py SIZE_BYTES OUTPUT
"""
import os
import random
import subprocess
import sys

VOCABULARY = ("the of and to in is was for on that with as by at from his an were are which this be "
              "or have had not but one all their there been has when who more will would no if out so "
              "said what up its about into than them can only other new some could time these two may "
              "first then do any like my now over such our man me even most made after also did many "
              "before must through back years where much your way well down should because each just "
              "those people how too little state good very make world still own see men work long get "
              "here between both life being under never day same another know while last might us "
              "great old year off come since against go came right used take three abc xyzzy quux "
              "dabcd kernel initramfs mount device eth0 192.168.1.1 /etc/fstab PATH=/bin:/usr/bin").split()


def generate(size, path, seed=1):
    rng = random.Random(seed)
    written = 0
    with open(path, "w") as out:
        while written < size:
            lines = []
            for _ in range(4096):
                lines.append(" ".join(rng.choices(VOCABULARY, k=rng.randint(1, 24))))
            block = "\n".join(lines) + "\n"
            if written + len(block) > size:
                block = block[:size - written]
                block = block[:block.rfind("\n") + 1] or block
            out.write(block)
            written += len(block)
    return path


def real_text(size, path):
    """size bytes of real text: the machine's manual pages and /usr/share/doc files, decompressed,
    in name order (the same bytes on machines with the same packages)."""
    with open(path, "wb") as out:
        subprocess.run("find /usr/share/man /usr/share/doc -name '*.gz' | sort | xargs zcat 2>/dev/null | "
                       f"head -c {int(size)}", shell=True, stdout=out)
    got = os.path.getsize(path)
    if got < size:
        sys.exit(f"only {got} bytes of manual pages and documentation on this machine")
    return path


if __name__ == "__main__":
    generate(int(sys.argv[1]), sys.argv[2])
